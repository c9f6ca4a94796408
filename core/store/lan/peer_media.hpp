#pragma once
// Media that LAN peers describe: storing an image or file set a peer added (its description kept
// in `peer_media` with remote = 1, the original fetched later), finding the files to serve when a
// peer asks for an item's media by digest, and the two reads of the blob download: which remote
// item to fetch next by itself and where an item's original stands.
//
// Item ids reach paths here ("files/<id>/…", "thumbs/<id>.png"): every join goes through
// `item_path_under`, which checks the id again and that the result stays in its folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/peer_records.hpp"
#include "core/store/store_error.hpp"
#include "proto/media_manifest.hpp"

namespace zorvane::store {

class Store;

// Bounds on a description received from a peer.
inline constexpr std::size_t kPeerThumbMaxBytes = 524'288;
inline constexpr std::size_t kPeerMediaMaxEntries = 1'000;
inline constexpr std::uint64_t kPeerMediaMaxSize = 4'294'967'296;
// How far back the automatic download looks, and how many rows it examines.
inline constexpr std::int64_t kAutoDownloadWindowMs = 86'400'000;
inline constexpr std::int64_t kAutoDownloadRows = 256;

// `folder`/<id><suffix>, or none when the id is not a valid item id or the joined path would not be
// a direct child of `folder`.
[[nodiscard]] std::optional<std::filesystem::path> item_path_under(const std::filesystem::path& folder,
                                                                   std::string_view item_id,
                                                                   std::string_view suffix = {});

// The entries of a description as the file-set code spells them.
[[nodiscard]] std::vector<proto::MediaFileEntry> to_file_entries(const std::vector<MediaFileEntry>& entries);

// How many bytes of media one announcement reads and hashes at most.
inline constexpr std::uint64_t kAnnounceBudgetBytes = 268'435'456;

// Writes the descriptions (remote = 0) of this device's shareable images and file sets that have
// none, newest first, within the byte budget; an item that cannot be described is skipped for the
// rest of the call. One announcement per data directory at a time. The number written.
[[nodiscard]] StoreResult<std::uint64_t> announce_peer_media(Store& store);

// What a blob server sends for an item: its files in order with their sizes, and the total.
struct PeerMediaFiles {
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;
  std::uint64_t size = 0;
};

// The files to serve for `item_id` when a peer names `digest`; none for anything missing, changed
// or out of place (a tombstoned or local-only item, another digest, an image path that is not a
// managed blob, a file of another size, a link). Only the pooled connection can fail.
[[nodiscard]] StoreResult<std::optional<PeerMediaFiles>> peer_media_for_item(Store& store, std::string_view item_id,
                                                                             std::span<const std::uint8_t, 32> digest);

// The newest remote item of the last 24 hours without its original that the automatic download
// may take: within `autoDownloadMb`, not in `exclude`, no file set on an "ios" device, with a
// usable digest. None when the limit is not set.
[[nodiscard]] StoreResult<std::optional<std::string>> next_peer_media_download(Store& store,
                                                                               const std::set<std::string>& exclude,
                                                                               std::int64_t now_ms);

// Where an item's original stands.
struct BlobState {
  enum class Kind : std::uint8_t { Local, Remote, Unavailable };
  Kind kind = Kind::Unavailable;
  std::optional<MediaDesc> desc;  // Remote only
};

// Local when this device holds (or owns) the original, Remote with the description when peers must
// be asked, Unavailable for no such media item, no description, or a stored file set whose folder
// is gone (it cannot be served nor fetched again).
[[nodiscard]] StoreResult<BlobState> load_item_blob_state(Store& store, std::string_view item_id);

}  // namespace zorvane::store
