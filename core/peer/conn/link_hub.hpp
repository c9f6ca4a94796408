// The connection layer's shared core: the link configuration, the stop and shutdown tokens, the
// connection counters and the limiter of admitted connections.
//
// One LinkHub serves one peer node and is shared (std::shared_ptr) by every listener, dial, link
// and session of it. All members are thread-safe. The session mutex guards the limiters only for
// in-memory work and is never held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "core/peer/conn/session_table.hpp"
#include "core/peer/wire/frame.hpp"
#include "core/peer/wire/peer_error.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "proto/secret.hpp"

namespace zorvane::store {
class Store;
}

namespace zorvane::peer {

using Clock = std::chrono::steady_clock;
class RosterChain;
class TlsConfig;
struct FrameLink;

// What the desktop configures for LAN links; tests shorten the durations.
struct LinkConfig {
  // The age below which a session is young; also the step of framed links and the bound of every dial.
  std::chrono::steady_clock::duration grace_window = std::chrono::seconds(5);
  std::chrono::steady_clock::duration session_period = std::chrono::seconds(30);
  // How long a session may go without receiving before it times out.
  std::chrono::steady_clock::duration activity_window = std::chrono::seconds(90);
  std::uint64_t pending_limit_total = 16;   // accepted connections before their handshake
  std::uint64_t pending_limit_per_ip = 4;
  std::uint64_t session_limit_total = 32;   // sessions past their handshake that hold a slot
  std::uint64_t session_limit_per_ip = 4;
  boost::asio::ip::address bind_address = boost::asio::ip::address_v4::any();
};

enum class SlotKind : std::uint8_t { Pending, Session };

class LinkHub;
class BlobService;

// One admitted connection counted against the limits; dropping it gives the place back (once).
class ConnSlot {
 public:
  ConnSlot(ConnSlot&& o) noexcept : hub_(std::move(o.hub_)), addr_(o.addr_), kind_(o.kind_) {}
  ConnSlot& operator=(ConnSlot&& o) noexcept;
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
  ~ConnSlot() { release(); }

  [[nodiscard]] const boost::asio::ip::address& addr() const noexcept { return addr_; }
  [[nodiscard]] SlotKind kind() const noexcept { return kind_; }
  void release() noexcept;

 private:
  friend class LinkHub;
  ConnSlot(std::shared_ptr<LinkHub> hub, boost::asio::ip::address addr, SlotKind kind)
      : hub_(std::move(hub)), addr_(addr), kind_(kind) {}
  std::shared_ptr<LinkHub> hub_;
  boost::asio::ip::address addr_;
  SlotKind kind_;
};

// One open link counted in the hub; the count goes down when it is dropped.
class OpenLinkHandle {
 public:
  OpenLinkHandle() = default;
  explicit OpenLinkHandle(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  OpenLinkHandle(OpenLinkHandle&& o) noexcept = default;
  OpenLinkHandle& operator=(OpenLinkHandle&& o) noexcept {
    if (this != &o) {
      reset();
      count_ = std::move(o.count_);
    }
    return *this;
  }
  OpenLinkHandle(const OpenLinkHandle&) = delete;
  OpenLinkHandle& operator=(const OpenLinkHandle&) = delete;
  ~OpenLinkHandle() { reset(); }
  void reset() noexcept {
    if (auto c = std::exchange(count_, nullptr)) c->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

// The certificate and key this device presents on the links it dials.
struct LinkIdentity {
  std::vector<std::uint8_t> cert;  // X.509 DER
  SecretBytes key;                 // PKCS#8 DER
};

// How the connection layer hands pairing and join connections to the node. The node's
// implementation holds the node weakly: once the node is gone it answers false and drops what it
// is handed (the connection closes).
class NodeHook {
 public:
  virtual ~NodeHook() = default;
  // Whether connections that open with a pairing or join frame are wanted now.
  [[nodiscard]] virtual bool accepts_pairing_links() = 0;
  // Takes an accepted connection and the first frame read on it.
  virtual void take_pairing_link(FrameLink link, Frame first) = 0;
};

// A hasher of device ids keyed at random per table.
struct DeviceIdHash {
  DeviceIdHash();
  std::size_t operator()(const Digest& d) const noexcept;
  std::uint64_t key;
};

class LinkHub : public std::enable_shared_from_this<LinkHub> {
 public:
  struct Made {
    std::shared_ptr<LinkHub> hub;
    std::shared_ptr<SessionMessageChannel> messages;  // the receiving side, for the node's message task
  };
  // The node's hub: the roster chain's identity (`self_id` its fingerprint), the TLS setup of
  // accepted connections built from it (ConnError Tls when it cannot be), the session message
  // channel on `ex`.
  [[nodiscard]] static tl::expected<Made, ConnError> create(const boost::asio::any_io_executor& ex,
                                                           std::shared_ptr<store::Store> store,
                                                           std::shared_ptr<RosterChain> roster, LinkIdentity identity,
                                                           const Digest& self_id, LinkConfig config);
  struct Counts {
    std::uint64_t total = 0;
    std::uint64_t at_addr = 0;
  };

  [[nodiscard]] static std::shared_ptr<LinkHub> make(LinkConfig config, LinkIdentity identity);

  [[nodiscard]] const LinkConfig& config() const noexcept { return config_; }
  [[nodiscard]] const LinkIdentity& identity() const noexcept { return identity_; }

  // The stop token ends everything of the node; the shutdown token, its child, is what listeners,
  // dials, links and sessions watch. A clone shares the cancellation.
  [[nodiscard]] base::CancelToken stop_token() const { return stop_; }
  [[nodiscard]] base::CancelToken shutdown_token() const;

  // While set, LAN work is refused before it starts. Starts clear.
  [[nodiscard]] bool sync_paused() const noexcept { return paused_.load(std::memory_order_acquire); }
  void set_sync_paused(bool paused) noexcept { paused_.store(paused, std::memory_order_release); }

  // Bytes received by every tracked stream of the node.
  [[nodiscard]] const std::shared_ptr<std::atomic<std::uint64_t>>& received_bytes() const noexcept { return received_; }
  [[nodiscard]] OpenLinkHandle open_link() const { return OpenLinkHandle(open_links_); }
  [[nodiscard]] std::uint64_t open_links() const noexcept { return open_links_->load(std::memory_order_relaxed); }
  // TCP connects started by dials (one per dial; dials never retry).
  [[nodiscard]] std::atomic<std::uint64_t>& connect_attempts() noexcept { return connect_attempts_; }

  // A place for one connection from `addr` (an IPv4-mapped address counts as its IPv4 address)
  // when fewer than the total and the per-address limit of the kind are taken; none otherwise,
  // and nothing changes.
  [[nodiscard]] std::optional<ConnSlot> acquire_conn_slot(const boost::asio::ip::address& addr, SlotKind kind);
  // The limiter's counts of a kind: its total and the count of `addr`.
  [[nodiscard]] Counts conn_counts(SlotKind kind, const boost::asio::ip::address& addr) const;

  // ---- what the node's hub holds (empty for a bare hub made with `make`) ----
  [[nodiscard]] const Digest& self_id() const noexcept { return self_id_; }
  [[nodiscard]] const std::shared_ptr<store::Store>& store() const noexcept { return store_; }
  [[nodiscard]] const std::shared_ptr<RosterChain>& roster() const noexcept { return roster_; }
  [[nodiscard]] const std::shared_ptr<TlsConfig>& host_tls() const noexcept { return host_tls_; }
  // The four permits of serving blobs to peers.
  [[nodiscard]] base::AsyncSemaphore& blob_permits() noexcept { return blob_permits_; }
  // What blob links serve; none (the start) serves nothing.
  void set_blob_service(std::shared_ptr<BlobService> service);
  [[nodiscard]] std::shared_ptr<BlobService> blob_service() const;

  // Operations too large for a frame even without their content, by op id: sent once without it,
  // and not picked again to fill the peer's gap (kept in memory, at most 4,096).
  void mark_op_unsendable(const std::string& op_id);
  [[nodiscard]] bool op_unsendable(const std::string& op_id) const;

  // Sends without waiting; dropped when the node's message task is gone (or there is none).
  // Messages that carry an address are stamped with the next address order.
  void post_session_message(SessionMessage message) const;
  // Increasing numbers that put the address-book records in the order they were made, whenever
  // they are applied.
  [[nodiscard]] std::uint64_t next_address_order() const noexcept { return address_order_.fetch_add(1) + 1; }

  // Replaces the hook; the previous one is dropped after the swap, outside the mutex.
  void set_node_hook(std::shared_ptr<NodeHook> hook);
  [[nodiscard]] std::shared_ptr<NodeHook> node_hook() const;

  // The address record: a later address of a device replaces the earlier one.
  void remember_address(const Digest& device, const boost::asio::ip::tcp::endpoint& address);
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> remembered_address(const Digest& device) const;

  // ---- the session table (session_table.cpp) ----
  // Enters a session after its handshake and returns its generation, or none when it loses the
  // tie-break against an entry of the other direction younger than grace_window (the dialled
  // connection of the device with the smaller id survives); `control` is then closed. An entry
  // that is replaced is told Duplicate (lost the tie-break) or Superseded, then its channel closed.
  [[nodiscard]] std::optional<std::uint64_t> register_session(const Digest& device, bool outbound,
                                                              std::shared_ptr<ActivityTracker> activity,
                                                              std::shared_ptr<ControlChannel> control);
  // Removes the device's entry only while it is the one of `generation`.
  void unregister_session(const Digest& device, std::uint64_t generation);
  // Whether the device's session counts as live when deciding to dial it: a young entry only when
  // this device dialled it, an older one while it received within activity_window.
  [[nodiscard]] bool session_is_fresh(const Digest& device) const;
  // Queues the frames, then the end, for the device; false, with nothing queued, without an entry.
  bool send_to_device(const Digest& device, const std::vector<Frame>& frames, const std::optional<SessionEnd>& end);
  // Queues copies of the frames, then the end, for every entry.
  void broadcast_frame(const std::vector<Frame>& frames, const std::optional<SessionEnd>& end);
  // At most one report per (address, device) in 60 s, and none while 1024 pairs are recorded.
  [[nodiscard]] bool should_report_failure(const boost::asio::ip::address& addr, const Digest& device);
  [[nodiscard]] std::size_t session_count() const;

  // The same with the instant given (the table's rules are about ages; tests pass their own).
  [[nodiscard]] std::optional<std::uint64_t> register_session_at(Clock::time_point now, const Digest& device,
                                                                 bool outbound, std::shared_ptr<ActivityTracker> activity,
                                                                 std::shared_ptr<ControlChannel> control);
  [[nodiscard]] bool session_is_fresh_at(Clock::time_point now, const Digest& device) const;
  [[nodiscard]] bool should_report_failure_at(Clock::time_point now, const boost::asio::ip::address& addr,
                                              const Digest& device);

  // The port this device announces in its `listening` frame; 0 while it does not listen.
  [[nodiscard]] std::uint16_t listen_port() const noexcept { return listen_port_.load(std::memory_order_relaxed); }
  void set_listen_port(std::uint16_t port) noexcept { listen_port_.store(port, std::memory_order_relaxed); }

  // The session message channel of a bare hub (made with `make`, as in tests); `create` makes the
  // node's. Later calls give the same channel.
  [[nodiscard]] std::shared_ptr<SessionMessageChannel> open_session_messages(const boost::asio::any_io_executor& ex);

  // ---- the session table (entries are made by the session registry) ----
  [[nodiscard]] bool is_connected(const Digest& device) const;
  // (device, outbound) of every entry, by device id and then the flag.
  [[nodiscard]] std::vector<std::pair<Digest, bool>> live_sessions() const;
  [[nodiscard]] bool has_sessions() const;

 private:
  friend class ConnSlot;
  struct Limiter {
    std::map<boost::asio::ip::address, std::uint64_t> per_addr;
    std::uint64_t total = 0;
  };
  LinkHub(LinkConfig config, LinkIdentity identity);
  void release_slot(const boost::asio::ip::address& addr, SlotKind kind) noexcept;
  Limiter& limiter(SlotKind kind) { return kind == SlotKind::Pending ? pending_ : sessions_; }
  const Limiter& limiter(SlotKind kind) const { return kind == SlotKind::Pending ? pending_ : sessions_; }

  const LinkConfig config_;
  const LinkIdentity identity_;
  base::CancelToken stop_;
  mutable base::Mutex shutdown_mu_;
  base::CancelToken shutdown_ GUARDED_BY(shutdown_mu_);
  std::atomic<bool> paused_{false};
  std::shared_ptr<std::atomic<std::uint64_t>> received_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> open_links_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> connect_attempts_{0};
  mutable std::atomic<std::uint64_t> address_order_{0};
  std::atomic<std::uint16_t> listen_port_{0};
  mutable base::Mutex session_mu_;
  Limiter pending_ GUARDED_BY(session_mu_);
  Limiter sessions_ GUARDED_BY(session_mu_);
  std::unordered_map<Digest, SessionEntry, DeviceIdHash> table_ GUARDED_BY(session_mu_);
  std::uint64_t generation_ GUARDED_BY(session_mu_) = 0;
  std::map<std::pair<boost::asio::ip::address, Digest>, Clock::time_point> failures_ GUARDED_BY(session_mu_);

  Digest self_id_{};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<RosterChain> roster_;
  std::shared_ptr<TlsConfig> host_tls_;
  mutable base::Mutex messages_mu_;
  std::shared_ptr<SessionMessageChannel> messages_ GUARDED_BY(messages_mu_);
  base::AsyncSemaphore blob_permits_{4};
  mutable base::Mutex unsendable_mu_;
  std::set<std::string> unsendable_ GUARDED_BY(unsendable_mu_);
  mutable base::Mutex blob_service_mu_;
  std::shared_ptr<BlobService> blob_service_ GUARDED_BY(blob_service_mu_);
  mutable base::Mutex hook_mu_;
  std::shared_ptr<NodeHook> hook_ GUARDED_BY(hook_mu_);
  mutable base::Mutex address_mu_;
  std::unordered_map<Digest, boost::asio::ip::tcp::endpoint, DeviceIdHash> addresses_ GUARDED_BY(address_mu_);
};

// Records where a session's peer listens: its remote IP (an IPv4-mapped address as IPv4) with the
// announced port, then posts Listening. Port 0 records nothing. A link-local IPv6 address keeps
// the session's own scope id (one of 0 could not be dialled); no peer ever sees it.
void remember_listen_address(LinkHub& hub, const boost::asio::ip::tcp::endpoint& remote, const Digest& device,
                             std::uint16_t port);

}  // namespace zorvane::peer
