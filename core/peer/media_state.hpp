#pragma once
// The small shared tables of moving media between the devices of a group: where each peer can be
// reached for blob links, the state of the downloads asked for, the fetches running now and the
// items whose fetch was cancelled; and the lookup of where an item's media can come from.
//
// Each table has its own mutex, held only for in-memory work. Nested locking always goes download
// states → address book, then (released) the hub's session mutex; running fetches → cancelled
// items. The address book and the session mutex are never held together.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/peer/wire/frame.hpp"
#include "core/store/store.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "base/signal.hpp"

namespace zorvane::peer {

class LinkHub;

// A peer blob download of an item's media, as the desktop shows it.
struct MediaDownload {
  struct Started {
    bool automatic = false;
    std::uint64_t size = 0;
  };
  struct Done {
    std::uint64_t size = 0;
    std::optional<Digest> device;  // the last device asked; none when the original was already whole here
    std::chrono::milliseconds duration{};
    bool automatic = false;
  };
  struct Failed {
    std::optional<Digest> device;  // the last device asked
    std::string error;
    bool automatic = false;
  };
  std::string item_id;
  std::variant<Started, Done, Failed> what;
};

struct DownloadState {
  struct InProgress {
    std::uint64_t received = 0;
    std::uint64_t expected = 0;
  };
  struct Unavailable {};
  struct Failed {
    std::string text;
  };
  std::variant<InProgress, Unavailable, Failed> v;
};

struct ItemMediaSource {
  enum class Kind : std::uint8_t { Local, FromPeers, Downloading, Unavailable, Broken, Failed };
  Kind kind = Kind::Local;
  std::uint64_t received = 0;  // Downloading
  std::uint64_t expected = 0;  // Downloading
  std::string text;            // Failed
  friend bool operator==(const ItemMediaSource&, const ItemMediaSource&) = default;
};

struct RunningFetch {
  base::CancelToken cancel;
};

class PeerMediaState {
 public:
  // `hub` is held weakly (the hub outlives no node); `events` sends a MediaDownload event.
  PeerMediaState(std::shared_ptr<store::Store> store, std::weak_ptr<LinkHub> hub,
                 std::function<void(MediaDownload)> events);

  [[nodiscard]] const std::shared_ptr<store::Store>& store() const noexcept { return store_; }
  // Cancelled by the node's stop; the blob download service watches it.
  [[nodiscard]] const base::CancelToken& cancel() const noexcept { return cancel_; }
  // One wake-up for the waiter of the download service (kept when nobody waits).
  [[nodiscard]] base::Signal& changed() noexcept { return changed_; }

  // Records the device's address now, replacing an older one.
  void locked_map_insert(const Digest& device, const boost::asio::ip::tcp::endpoint& address);
  // Records an address taken at `order` (LinkHub::next_address_order; 0 counts as now): it
  // replaces the device's address unless that was recorded later.
  void locked_map_insert(const Digest& device, const boost::asio::ip::tcp::endpoint& address, std::uint64_t order);
  [[nodiscard]] std::unique_lock<base::Mutex> lock_peer_state() { return std::unique_lock(states_mu_); }
  // Only with the guard of lock_peer_state.
  [[nodiscard]] std::unordered_map<std::string, DownloadState>& download_states(const std::unique_lock<base::Mutex>&) {
    return states_;
  }
  [[nodiscard]] std::unique_lock<base::Mutex> lock_fetches() { return std::unique_lock(fetches_mu_); }
  [[nodiscard]] std::unordered_map<std::string, RunningFetch>& fetches(const std::unique_lock<base::Mutex>&) {
    return fetches_;
  }
  // Whether the item's fetch was cancelled (and forgets it).
  [[nodiscard]] bool take_cancelled(std::string_view item_id);
  // The items whose fetch the user cancelled (a copy).
  [[nodiscard]] std::set<std::string> cancelled_items();

  // (address, device) of every device that has a live session and an address, by device id.
  [[nodiscard]] std::vector<std::pair<boost::asio::ip::tcp::endpoint, Digest>> snapshot_locked_map() const;
  void cancel_item_fetch(std::string_view item_id);
  void forget_unavailable_downloads();
  void broadcast_peer_event(MediaDownload event) const;
  // Blocks on a pooled read connection.
  [[nodiscard]] store::StoreResult<std::optional<ItemMediaSource>> peer_blob_source(std::string_view item_id) const;

 private:
  const std::shared_ptr<store::Store> store_;
  const std::weak_ptr<LinkHub> hub_;
  const std::function<void(MediaDownload)> events_;
  base::CancelToken cancel_;
  base::Signal changed_;
  mutable base::Mutex address_mu_;
  struct BookEntry {
    boost::asio::ip::tcp::endpoint address;
    std::uint64_t order = 0;
  };
  std::map<Digest, BookEntry> addresses_ GUARDED_BY(address_mu_);
  mutable base::Mutex states_mu_;
  std::unordered_map<std::string, DownloadState> states_ GUARDED_BY(states_mu_);
  base::Mutex fetches_mu_;
  std::unordered_map<std::string, RunningFetch> fetches_ GUARDED_BY(fetches_mu_);
  base::Mutex cancelled_mu_;
  std::set<std::string> cancelled_ GUARDED_BY(cancelled_mu_);
};

// Returns once the hub's session table is empty or `limit` has passed (polling every 5 ms).
[[nodiscard]] base::Task<void> wait_peer_streams_drained(std::shared_ptr<LinkHub> hub, std::chrono::milliseconds limit);

}  // namespace zorvane::peer
