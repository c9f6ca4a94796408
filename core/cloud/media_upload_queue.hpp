#pragma once
// The writes that move a media_upload row through its states. Each is one blocking store call
// (run it on the blocking pool) that first checks, in the same transaction on the store's writer,
// that the engine's session is still the current one; when it is not, nothing is written and the
// answer is none (the caller stops). Every statement addresses the row by its op id.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/cloud/media_upload_rows.hpp"
#include "core/cloud/session.hpp"
#include "core/store/media/media_uploads.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"

namespace zorvane::cloud {

inline constexpr std::int64_t kQuotaParkMs = 21'600'000;  // six hours

// Whether the job's kind is still to be synced: images need syncImages, file sets syncFiles and
// recordFiles.
[[nodiscard]] bool kind_synced(const store::Settings& settings, bool is_file_set) noexcept;

// now + delay in milliseconds, both saturating at the largest i64.
[[nodiscard]] std::int64_t retry_time_ms(std::int64_t now_ms, std::chrono::nanoseconds delay) noexcept;

// none: the session is no longer current (nothing written).
template <class T>
using QueueResult = store::StoreResult<std::optional<T>>;
struct Unit {};

struct QueueContext {
  store::Store& store;
  CloudSession session;
};

// 'ready' or 'posting' to 'posting' while the item exists and its kind is synced; whether it moved.
[[nodiscard]] QueueResult<bool> mark_upload_posting(QueueContext& ctx, const MediaUploadJob& job);
// To 'cleanup' with the reason; the item's queued operations go (its deletes stay while the add may
// be on the server). "quota" waits six hours from `now_ms`, saturating; any other reason none.
[[nodiscard]] QueueResult<Unit> park_upload_for_quota(QueueContext& ctx, const MediaUploadJob& job,
                                                      std::string_view reason, std::int64_t now_ms);
using RowValue = store::UploadRowValue;
// One change of the job's row to the value.
[[nodiscard]] QueueResult<Unit> update_upload_row(QueueContext& ctx, const MediaUploadJob& job,
                                                  store::UploadRowChange change, const RowValue& value);
[[nodiscard]] QueueResult<Unit> set_upload_retry_at(QueueContext& ctx, const MediaUploadJob& job,
                                                    std::chrono::nanoseconds delay);
// The add is on the server: the row and the outbox add go and the item counts as delivered.
// Whether a row was deleted.
[[nodiscard]] QueueResult<bool> drop_upload_requeue_add(QueueContext& ctx, const MediaUploadJob& job);
// On a read connection: the item exists and its kind is still synced.
[[nodiscard]] QueueResult<bool> media_item_exists(QueueContext& ctx, const MediaUploadJob& job);
// Deleted when the failure is "local" or the item is gone; otherwise 'failed' with no plan.
[[nodiscard]] QueueResult<Unit> fail_media_upload(QueueContext& ctx, const MediaUploadJob& job);
// Queues the add (body: the operation's JSON) and sets 'ready', then a pin when the item is
// pinned and no pin or unpin is queued. False when the item is gone or its kind not synced.
[[nodiscard]] QueueResult<bool> enqueue_media_add(QueueContext& ctx, const MediaUploadJob& job,
                                                  const std::string& body, std::int64_t now_ms);

}  // namespace zorvane::cloud
