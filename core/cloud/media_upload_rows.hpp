#pragma once
// The store side of the media upload queue and of the remote media rows: which upload job runs
// next and when to look again, the add operation a stored plan becomes, and the small look-ups the
// media download makes of an item's remote copy and local bytes. Blocking; run them on the
// blocking pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cloud/session.hpp"
#include "core/store/media/cloud_records.hpp"
#include "core/store/store.hpp"
#include "proto/op_wire.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::cloud {

inline constexpr std::string_view kInvalidImageText = "invalid image for media sync";

// Failure texts kept in media_upload.failure.
inline constexpr std::string_view kFailureLocal = "local";
inline constexpr std::string_view kFailureQuota = "quota";
// The server refused media sync.
inline constexpr std::string_view kFailureServerRefused = "\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\xE6\x8B\x92\xE7\xBB\x9D"
                                                          "\xE5\xAA\x92\xE4\xBD\x93\xE5\x90\x8C\xE6\xAD\xA5";
// The local original image is unavailable.
inline constexpr std::string_view kFailureOriginalMissing = "\xE6\x9C\xAC\xE6\x9C\xBA\xE5\x8E\x9F\xE5\x9B\xBE\xE4\xB8\x8D"
                                                            "\xE5\x8F\xAF\xE7\x94\xA8";
// The original cannot be encoded or exceeds the sync limits.
inline constexpr std::string_view kFailureCannotEncode = "\xE5\x8E\x9F\xE5\x9B\xBE\xE6\x97\xA0\xE6\xB3\x95\xE7\xBC\x96"
                                                         "\xE7\xA0\x81\xE6\x88\x96\xE8\xB6\x85\xE5\x87\xBA\xE5\x90\x8C"
                                                         "\xE6\xAD\xA5\xE9\x99\x90\xE5\x88\xB6";

// StoreError InvalidArgument "invalid image for media sync".
[[nodiscard]] store::StoreError invalid_image_error();

// One media_upload row as the upload works it.
struct MediaUploadJob {
  std::string item_id;
  std::string op_id;
  std::string state;  // 'queued', 'uploading', 'reset', 'ready', 'posting', 'cleanup', 'replan', 'failed'
  std::vector<std::array<std::uint8_t, 32>> checks;  // a file set's per-chunk digests; empty for images
  std::optional<proto::SyncItem> plan;               // none while the row has no plan
  std::uint32_t changes = 0;
  bool repair = false;
  bool is_file_set = false;  // kind 3
};

// The next due row: 'cleanup' and 'replan' first, then the oldest. A 'failed' row only for a due
// quota retry of a kind still synced; while `hold_images` and wifiOnlyImages hold, images only in
// 'cleanup'. A row whose plan does not read (by its kind) is made 'failed' with its plan dropped
// and a failure text, and the pick goes on, so one bad row cannot stop the queue; that write is
// made only while `session` is current (otherwise the answer is none).
[[nodiscard]] store::StoreResult<std::optional<MediaUploadJob>> next_media_upload(store::Store& store,
                                                                                 const CloudSession& session,
                                                                                 bool hold_images);

// What the loop's blocking step finds: a job, or when nothing is due the earliest retry time and
// whether file sets are synced at all (syncFiles and recordFiles).
struct MediaIdle {
  std::optional<std::int64_t> retry_at;
  bool files_synced = false;
};
using MediaPick = std::variant<MediaUploadJob, MediaIdle>;
[[nodiscard]] store::StoreResult<MediaPick> next_media_retry_blocking(store::Store& store, const CloudSession& session,
                                                                     bool restricted_network);

// The add operation of a planned job: the plan's item with this device's id, ts its created_at.
// A job without a plan: invalid_image_error().
[[nodiscard]] store::StoreResult<store::OpWire> build_wire_item(const MediaUploadJob& job, std::string_view device_id);

// The number of blocks of a stored plan (media_upload.plan: an image's SyncItem, a file set's
// FilePlan); none when it does not read as the row's kind says.
[[nodiscard]] std::optional<std::uint32_t> plan_block_count(std::span<const std::uint8_t> plan, bool is_file_set);

}  // namespace zorvane::cloud
