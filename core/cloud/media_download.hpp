#pragma once
// The download of one remote media item's original: its sealed chunks fetched from the sync server
// several blocks ahead of the one being kept, each opened as it arrives, then kept in order: the
// SHA-256 (and an image's pixel digest) computed and the bytes written as they come, an image
// through a temporary into a cached blob, a file set through a staging folder into "files/<id>". Progress is published per chunk in the run's transfer table. The automatic downloader runs it
// one item at a time; a user's request runs it through download_original, and joins the automatic
// download when that one is fetching the same item.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/cloud/apply.hpp"
#include "core/cloud/engine.hpp"
#include "proto/media_manifest.hpp"

namespace zorvane::cloud {

// An image's declared plaintext length must lie within 1 to 32 MiB.
inline constexpr std::uint64_t kMaxDownloadImageBytes = 33'554'432;

// Fetches one sealed block of the item's remote copy `remote_id`, keeping the copy's expired flag
// in line with the answer. A copy that is gone, or a session that is, answers "original
// unavailable" without a request; a blob id that is not a valid id is an integrity failure.
// Cancelled when a blocking step of it never ran (the run-time is shutting down), as for the download.
[[nodiscard]] Task<OrCancelled<tl::expected<std::vector<std::uint8_t>, SyncDownloadError>>> fetch_media_block(
    std::shared_ptr<EngineRun> run, std::string item_id, std::string remote_id, proto::MediaChunk chunk,
    base::CancelToken cancel);

// Downloads the item's original. Success also when it already had it; Cancelled, the download
// dropped where it stood, when a blocking step of it never ran (the run-time is shutting down).
[[nodiscard]] Task<OrCancelled<DownloadResult>> download_remote_media(std::shared_ptr<EngineRun> run, std::string item_id,
                                                         base::CancelToken cancel, bool automatic);

// Whether a received file-set path may be laid out under the set's folder: relative, "/" between
// parts, no empty, "." or ".." part, no NUL or backslash, no drive prefix.
[[nodiscard]] bool is_safe_received_path(std::string_view path);

}  // namespace zorvane::cloud
