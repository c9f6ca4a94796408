/*
 * Answers the media commands from the LAN group: it downloads an item's original, cancels such a
 * download and turns media states into JSON. A download first puts a cancel token into the
 * runtime's table under the item's id, then repeats the peer download until it ends with something
 * other than "in progress". The cancel finds that token through the same table, so the two
 * commands meet by item id alone. The table's mutex is held just for the lookup or change, not
 * across a wait or a cancel.
 */
#include "desktop/ipc/media_lan.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/expected_macros.hpp"
#include "core/peer/conn/frame_link.hpp"
#include "core/peer/media/blob_fetch.hpp"
#include "base/cancel.hpp"
#include "base/flight.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop::ipc {

namespace {

using DK = peer::PeerDownloadError::Kind;

constexpr auto kBusyItemPoll = std::chrono::milliseconds(100);

CommandError not_in_group() { return CommandError::direct("not_logged_in", "not in a group"); }

// The command's entry in the runtime's table, removed on every way out. Removing it only drops
// the token; it cancels nothing.
class ManualDownloadEntry {
 public:
  ManualDownloadEntry(PeerLan::ManualDownloads& table, std::string item) : table_(&table), item_(std::move(item)) {}
  ManualDownloadEntry(const ManualDownloadEntry&) = delete;
  ManualDownloadEntry& operator=(const ManualDownloadEntry&) = delete;
  // Erases by id, so an entry may be built only after the emplace succeeded: a refused second
  // request would otherwise remove the first one's token.
  ~ManualDownloadEntry() {
    base::MutexLock g(table_->mu);
    table_->running.erase(item_);
  }

 private:
  PeerLan::ManualDownloads* table_;
  std::string item_;
};

// A failed read and a missing source both count as not downloading; the caller then leaves its
// wait and lets the next attempt give the answer.
bool being_downloaded(const store::StoreResult<std::optional<peer::ItemMediaSource>>& source) {
  return source && *source && (*source)->kind == peer::ItemMediaSource::Kind::Downloading;
}

// Runs on a strand of the node's executor: the blob links' readers run there.
base::Task<tl::expected<void, CommandError>> download_on_strand(std::shared_ptr<PeerLan> lan,
                                                                std::shared_ptr<peer::PeerNode> node,
                                                                std::shared_ptr<peer::BlobDownloads> record,
                                                                std::string item_id) {
  using Out = tl::expected<void, CommandError>;
  const base::CancelToken token;
  {
    auto& table = lan->manual_downloads();
    base::MutexLock g(table.mu);
    // Check and insert are one step under the lock, so of two simultaneous requests one is
    // refused. It returns before the entry below exists and leaves the first token in place.
    if (!table.running.emplace(item_id, token).second) {
      co_return Out(tl::unexpect, blob_fetch_error_code(peer::PeerDownloadError::of(DK::InProgress)));
    }
  }
  ManualDownloadEntry entry(lan->manual_downloads(), item_id);
  const auto cancelled = [] { return Out(tl::unexpect, blob_fetch_error_code(peer::PeerDownloadError::of(DK::Cancelled))); };
  for (;;) {
    auto fetching = peer::download_item_media(record, item_id, token, false);
    auto done = co_await std::move(fetching);
    if (done) co_return Out();
    if (done.error().kind != DK::InProgress) co_return Out(tl::unexpect, blob_fetch_error_code(done.error()));
    // Another download of the item runs (an automatic one): wait for it to end, then try again;
    // usually it has stored the original meanwhile.
    for (;;) {
      auto nap = base::sleep_for(kBusyItemPoll);
      // The nap ends early on a cancel, so a waiting request does not sit out its 100 ms.
      const bool slept = co_await base::until_cancelled(token, std::move(nap));
      if (!slept) co_return cancelled();
      auto ask = [node, item_id] { return node->item_media_source(item_id); };
      auto source = co_await peer::run_store_job(record->pool(), std::move(ask));
      if (!being_downloaded(source)) break;  // a failed read is no answer: try again
    }
    // Catches a cancel that arrived during the store read, after the nap had already ended
    // normally.
    if (token.is_cancelled()) co_return cancelled();
  }
}

}  // namespace

CommandError blob_fetch_error_code(const peer::PeerDownloadError& e) {
  std::string_view code = "local";
  switch (e.kind) {
    case DK::Cancelled: code = "cancelled"; break;
    case DK::Unavailable: code = "unavailable"; break;
    case DK::Offline: code = "network"; break;
    case DK::Integrity: code = "integrity"; break;
    case DK::InProgress: code = "in_progress"; break;
    case DK::Save:
    case DK::Store: code = "local"; break;
  }
  return CommandError::direct(code, e.message());
}

base::Task<tl::expected<void, CommandError>> download_original_from_peer(std::shared_ptr<PeerLan> lan,
                                                                         std::string item_id) {
  // A null runtime gives two nulls here and so the same answer as a runtime without an open group.
  auto node = lan ? lan->node() : nullptr;
  auto record = lan ? lan->blob_downloads() : nullptr;
  if (!node || !record) co_return tl::unexpected(not_in_group());
  // On a strand of the node's: a cancel of this command's drops the download there, through the
  // token, and the command ends once the download has.
  base::CancelToken stop;
  // The node is copied, not moved, because its executor is still needed on the next line.
  auto task = download_on_strand(std::move(lan), node, std::move(record), std::move(item_id));
  auto flight = base::Flight<tl::expected<void, CommandError>>::start(node->executor(), stop, std::move(task));
  auto got = co_await base::wait_to_the_end(flight, stop);
  // A flight that ended without a result is reported as a cancelled download.
  if (!got) co_return tl::unexpected(blob_fetch_error_code(peer::PeerDownloadError::of(DK::Cancelled)));
  co_return std::move(*got);
}

void cancel_peer_download(PeerLan& lan, std::string_view item_id) {
  std::optional<base::CancelToken> asked;
  {
    auto& table = lan.manual_downloads();
    base::MutexLock g(table.mu);
    const auto it = table.running.find(std::string(item_id));
    if (it != table.running.end()) asked = it->second;
  }
  // Cancelled outside the table's lock: the token's callbacks run here.
  if (asked) asked->cancel();
  // Runs without a table entry too, which is how an automatic download is reached.
  if (auto node = lan.node()) node->cancel_item_download(item_id);
}

std::optional<json::Value> peer_media_state_value(const std::optional<peer::ItemMediaSource>& source) {
  using Kind = peer::ItemMediaSource::Kind;
  // No source and a local original give the same empty result, and peer_media_states leaves such
  // ids out.
  if (!source) return std::nullopt;
  json::Value::Object o;
  switch (source->kind) {
    case Kind::Local: return std::nullopt;
    case Kind::FromPeers: o.emplace_back("state", std::string("thumbnailOnly")); break;
    case Kind::Downloading:
      o.emplace_back("state", std::string("downloading"));
      o.emplace_back("bytesDone", source->received);
      o.emplace_back("bytesTotal", source->expected);
      break;
    case Kind::Unavailable:
      o.emplace_back("state", std::string("failed"));
      o.emplace_back("reason", std::string("peers_offline"));
      break;
    // The entry's own text stays on this side.
    case Kind::Broken:
    case Kind::Failed: o.emplace_back("state", std::string("failed")); break;
  }
  return json::Value(std::move(o));
}

tl::expected<std::vector<std::pair<std::string, json::Value>>, CommandError> peer_media_states(
    const PeerLan& lan, const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, json::Value>> out;
  const auto node = lan.node();
  if (!node) return out;
  for (const auto& id : ids) {
    ZV_ASSIGN_OR_RETURN(auto source, node->item_media_source(id), CommandError::direct("local", error.message()));
    auto value = peer_media_state_value(source);
    if (!value) continue;
    // A repeated id keeps its first place and takes the later state: x, y, x gives x, y with x
    // read last.
    const auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == id; });
    if (same != out.end()) {
      same->second = std::move(*value);
    } else {
      out.emplace_back(id, std::move(*value));
    }
  }
  return out;
}

}  // namespace zorvane::desktop::ipc
