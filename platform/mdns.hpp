// The mDNS responder: advertising this device's service records and browsing for other devices'
// records on the local network, plus the machine's interface listing the advertised addresses come
// from. One Mdns per process, chosen at start-up: the avahi backend here (platform/avahi), the
// in-memory one in tests (mdns_memory.hpp).
//
// Responder calls may block: the avahi backend makes a round trip to its daemon over D-Bus in most of
// them, and a slow or hung daemon holds the caller for as long as D-Bus lets it. So they are made by
// one thread of the caller's own, never under a lock or on a thread that must answer (MdnsService
// keeps a worker for them). What the responder sees later arrives on channels (MdnsChannel) that
// plain threads read with a blocking receive, or beside other sources through a Signal. Failures are
// the backend's text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <tl/expected.hpp>

#include "base/mutex.hpp"
#include "base/signal.hpp"

namespace zorvane::platform {

using Ipv4Address = boost::asio::ip::address_v4;

// In 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or 169.254.0.0/16.
[[nodiscard]] bool is_private_ipv4(const Ipv4Address& address) noexcept;

// One address of one network interface.
struct InterfaceAddress {
  std::string name;
  unsigned index = 0;                  // the system's interface index (0 when unknown)
  std::optional<Ipv4Address> ipv4;     // none for an address of another family
  bool up = false;                     // operational status up
  bool point_to_point = false;
};

// The machine's interface addresses (getifaddrs); the system's text when the listing fails.
[[nodiscard]] tl::expected<std::vector<InterfaceAddress>, std::string> list_system_interfaces();

// TXT properties in record order. A key may have no value ("key" rather than "key=").
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const TxtProperty&, const TxtProperty&) = default;
};

class TxtProperties {
 public:
  TxtProperties() = default;
  explicit TxtProperties(std::vector<TxtProperty> entries) : entries_(std::move(entries)) {}

  // None when the key is absent; the empty text when it has no value or its value is not valid
  // UTF-8. Keys compare ignoring ASCII case (as mDNS does); the first entry of a key counts.
  [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
  [[nodiscard]] const std::vector<TxtProperty>& entries() const noexcept { return entries_; }
  friend bool operator==(const TxtProperties&, const TxtProperties&) = default;

 private:
  std::vector<TxtProperty> entries_;
};

// One TXT entry as it travels ("key=value", or "key" for a key without a value): split at the first
// "=".
[[nodiscard]] TxtProperty txt_property_from_entry(std::string_view entry);

// A service record ready to register. Made only by make_service_record.
struct ServiceRecord {
  std::string service_type;  // "_name._tcp.local."
  std::string instance;      // the instance name, one DNS label
  std::string host_name;     // "name.local."
  std::vector<Ipv4Address> addresses;
  std::uint16_t port = 0;
  TxtProperties txt;

  // Instance name, service type and domain: "instance._name._tcp.local.".
  [[nodiscard]] std::string full_name() const;
};

// Checks the parts against what an mDNS record can carry: a service type "_x._tcp.local." or
// "_x._udp.local.", an instance name of 1 to 63 bytes without control characters, a host name of
// labels of 1 to 63 letters, digits and hyphens ending in ".local.", at least one address, TXT keys
// of 1 to 9 printable ASCII characters other than "=" and entries of at most 255 bytes.
[[nodiscard]] tl::expected<ServiceRecord, std::string> make_service_record(
    std::string service_type, std::string instance, std::string host_name,
    std::vector<Ipv4Address> addresses, std::uint16_t port, TxtProperties txt);

// What the responder reports about itself.
struct MdnsEvent {
  enum class Kind {
    Announced,       // the announcement of a registered service was sent
    Error,           // text: what failed
    AddressAdded,    // an interface address appeared
    AddressRemoved,  // an interface address disappeared
    Other,           // anything else (a name changed after a conflict, ...)
  };
  Kind kind = Kind::Other;
  std::string text;
};

// What a browse reports.
struct BrowseEvent {
  enum class Kind {
    Resolved,       // full_name, port, addresses (the service's IPv4 addresses), txt
    Removed,        // service_type, full_name
    SearchStopped,  // the browse ended
    Other,
  };
  Kind kind = Kind::Other;
  std::string service_type;
  std::string full_name;
  std::uint16_t port = 0;
  std::vector<Ipv4Address> addresses;
  TxtProperties txt;
};

// An unbounded queue between the responder's threads and a reader thread. After close(), sends
// fail and the reader gets what is left, then Closed. Thread-safe.
template <class T>
class MdnsChannel {
 public:
  enum class Take { Value, Empty, Closed };

  // False when the channel is closed (the value is dropped).
  bool send(T value) {
    {
      base::MutexLock lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    sent_.notify_all();
    return true;
  }

  void close() {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    sent_.notify_all();
  }

  // For a thread that reads this channel beside other sources: notifies `signal` after every value
  // sent and at the close, for as long as the hook is kept; the thread then reads with try_receive.
  [[nodiscard]] base::SignalSet::Hook notify_on_send(std::shared_ptr<base::Signal> signal) {
    return sent_.add(std::move(signal));
  }

  // Without waiting: `out` receives the next value (Value); Empty when there is none yet, Closed
  // once the channel is closed and empty.
  [[nodiscard]] Take try_receive(std::optional<T>& out) {
    base::MutexLock lock(mu_);
    out = pop_locked();
    if (out) return Take::Value;
    return closed_ ? Take::Closed : Take::Empty;
  }

  [[nodiscard]] bool closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }

  // Waits without a time limit; none once the channel is closed and empty.
  [[nodiscard]] std::optional<T> receive() {
    base::MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return !queue_.empty() || closed_; });
    return pop_locked();
  }

 private:
  std::optional<T> pop_locked() REQUIRES(mu_) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    return v;
  }

  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  base::SignalSet sent_;
};

// True: switch the interface off.
using InterfaceFilter = std::function<bool(const InterfaceAddress&)>;

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;

  // Switches off every interface for which the filter is true (for registrations and browsing).
  [[nodiscard]] virtual tl::expected<void, std::string> disable_interfaces(InterfaceFilter filter) = 0;
  // The channel of responder events; closed when the responder shuts down.
  [[nodiscard]] virtual tl::expected<std::shared_ptr<MdnsChannel<MdnsEvent>>, std::string> monitor() = 0;
  // Registers the record; a record of the same full name replaces the earlier one.
  [[nodiscard]] virtual tl::expected<void, std::string> register_service(const ServiceRecord& record) = 0;
  virtual void unregister(std::string_view full_name) = 0;
  // Browses the service type; the channel ends with SearchStopped (or is closed) when the browse
  // is stopped or the responder shuts down.
  [[nodiscard]] virtual tl::expected<std::shared_ptr<MdnsChannel<BrowseEvent>>, std::string> browse(
      std::string_view service_type) = 0;
  virtual void stop_browse(std::string_view service_type) = 0;
  // Withdraws everything, stops every browse and closes the channels. Later calls fail.
  virtual void shutdown() = 0;
};

class Mdns {
 public:
  virtual ~Mdns() = default;
  // A responder on the given mDNS port (5353).
  [[nodiscard]] virtual tl::expected<std::unique_ptr<MdnsResponder>, std::string> create_responder(
      std::uint16_t port) = 0;
  // The interface addresses that advertising and the interface filter look at.
  [[nodiscard]] virtual tl::expected<std::vector<InterfaceAddress>, std::string> list_interfaces() = 0;
};

}  // namespace zorvane::platform
