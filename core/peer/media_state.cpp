/*
 * Keeps the tables behind moving item media between devices and answers, from them and the store,
 * where an item's media can come from. Callers reach the download states and running fetches
 * through their guards, while the address book and the cancelled items are locked inside the
 * methods. peer_blob_source reads the store first and turns to the tables only when the media is
 * not held here. A new path that takes two of the mutexes must keep the nesting order given in the
 * header.
 */
#include "core/peer/media_state.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>


#include "base/expected_macros.hpp"
#include "core/peer/conn/link_hub.hpp"
#include "core/store/lan/operations.hpp"
#include "core/store/lan/peer_reconcile.hpp"
#include "base/mutex.hpp"

namespace zorvane::peer {

PeerMediaState::PeerMediaState(std::shared_ptr<store::Store> store, std::weak_ptr<LinkHub> hub,
                               std::function<void(MediaDownload)> events)
    : store_(std::move(store)), hub_(std::move(hub)), events_(std::move(events)) {}

void PeerMediaState::locked_map_insert(const Digest& device, const boost::asio::ip::tcp::endpoint& address) {
  locked_map_insert(device, address, 0);
}

void PeerMediaState::locked_map_insert(const Digest& device, const boost::asio::ip::tcp::endpoint& address,
                                       std::uint64_t order) {
  // The hub is asked before address_mu_ is taken, so no hub call runs under the address book's
  // lock.
  if (order == 0) {
    const auto hub = hub_.lock();
    order = hub ? hub->next_address_order() : 0;
  }
  base::MutexLock lock(address_mu_);
  // A new device starts at order 0, so its first address is accepted whatever its order. With 7
  // recorded, an address of order 5 is dropped, while 7 or 9 replaces the entry.
  auto& entry = addresses_[device];
  // Without a hub there is no order to keep: the record is the latest.
  if (order != 0 && order < entry.order) return;
  entry = BookEntry{address, order};
}

bool PeerMediaState::take_cancelled(std::string_view item_id) {
  base::MutexLock lock(cancelled_mu_);
  const auto it = cancelled_.find(std::string(item_id));
  if (it == cancelled_.end()) return false;
  cancelled_.erase(it);
  return true;
}

std::set<std::string> PeerMediaState::cancelled_items() {
  base::MutexLock lock(cancelled_mu_);
  return cancelled_;
}

std::vector<std::pair<boost::asio::ip::tcp::endpoint, Digest>> PeerMediaState::snapshot_locked_map() const {
  // Working on a copy lets the hub be called with address_mu_ released.
  std::map<Digest, BookEntry> book;
  {
    base::MutexLock lock(address_mu_);
    book = addresses_;
  }
  std::vector<std::pair<boost::asio::ip::tcp::endpoint, Digest>> out;
  const auto hub = hub_.lock();
  if (!hub) return out;
  for (const auto& [device, outbound] : hub->live_sessions()) {
    const auto it = book.find(device);
    if (it == book.end()) continue;
    // Only the last row is compared, so this relies on live_sessions giving one device's sessions
    // next to each other.
    if (!out.empty() && out.back().second == device) continue;  // one row per device
    out.emplace_back(it->second.address, device);
  }
  return out;
}

void PeerMediaState::cancel_item_fetch(std::string_view item_id) {
  base::MutexLock lock(fetches_mu_);
  const auto it = fetches_.find(std::string(item_id));
  if (it == fetches_.end()) return;
  {
    // The mark goes in before the token fires, so a fetch that stops on the token already finds
    // its item here. An item with no running fetch gets no mark.
    base::MutexLock c(cancelled_mu_);
    cancelled_.insert(std::string(item_id));
  }
  it->second.cancel.cancel();
}

void PeerMediaState::forget_unavailable_downloads() {
  {
    base::MutexLock lock(states_mu_);
    std::erase_if(states_, [](const auto& kv) { return std::holds_alternative<DownloadState::Unavailable>(kv.second.v); });
  }
  // Sent after states_mu_ is released, so a woken waiter does not run into this lock.
  changed_.notify();
}

void PeerMediaState::broadcast_peer_event(MediaDownload event) const {
  if (events_) events_(std::move(event));
}

store::StoreResult<std::optional<ItemMediaSource>> PeerMediaState::peer_blob_source(std::string_view item_id) const {
  using Kind = ItemMediaSource::Kind;
  using Result = std::optional<ItemMediaSource>;
  ZV_ASSIGN_OR_RETURN(auto row, store::read_item_media_presence(*store_, item_id));
  if (!row) return Result{};
  const bool files = row->kind == 3;
  if (row->has_blob) {
    if (!files) return Result{ItemMediaSource{Kind::Local}};
    // The item id names the folder; ids are ours, but a path is only joined from a plain name.
    const std::string name(item_id);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      return Result{ItemMediaSource{Kind::Broken}};
    }
    std::error_code ec;
    // An error while checking the folder also reads as not there, which gives Broken.
    const bool here = std::filesystem::is_directory(store_->data_dir_path() / "files" / name, ec);
    return Result{ItemMediaSource{here ? Kind::Local : Kind::Broken}};
  }
  ZV_ASSIGN_OR_RETURN(auto media, store::read_peer_media_desc(*store_, item_id));
  if (!media || !media->second) {
    if (files) return Result{ItemMediaSource{Kind::Local}};
    return Result{};
  }
  if (!media->first.digest || media->first.digest->size() != 32) return Result{ItemMediaSource{Kind::Broken}};
  // Held until the return, across the address lookup below. A recorded state wins over the list of
  // reachable devices.
  base::MutexLock lock(states_mu_);
  const auto it = states_.find(std::string(item_id));
  if (it != states_.end()) {
    if (const auto* p = std::get_if<DownloadState::InProgress>(&it->second.v)) {
      return Result{ItemMediaSource{Kind::Downloading, p->received, p->expected, {}}};
    }
    if (const auto* f = std::get_if<DownloadState::Failed>(&it->second.v)) {
      return Result{ItemMediaSource{Kind::Failed, 0, 0, f->text}};
    }
    return Result{ItemMediaSource{Kind::Unavailable}};
  }
  return Result{ItemMediaSource{snapshot_locked_map().empty() ? Kind::Unavailable : Kind::FromPeers}};
}

}  // namespace zorvane::peer
