#pragma once
// The media uploads operations of the media over a connection, transaction or statement, for the
// store's own files; the records and the `Store&` functions are in
// core/store/media/media_uploads.hpp.

#include "core/store/media/media_uploads.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// 'ready' or 'posting' to 'posting' while the item exists; whether the row moved.
[[nodiscard]] StoreResult<bool> mark_upload_posting(sql::Connection& conn, std::string_view op_id,
                                                    std::string_view item_id);

// To 'cleanup' with the failure `reason` and `retry_at`; the item's queued operations go, except
// its deletes while the add is being posted (it may be on the server).
[[nodiscard]] StoreResult<void> park_upload(sql::Connection& conn, std::string_view op_id, std::string_view item_id,
                                            std::string_view reason, std::optional<std::int64_t> retry_at);

[[nodiscard]] StoreResult<void> update_upload_row(sql::Connection& conn, UploadRowChange change,
                                                  std::string_view op_id, const UploadRowValue& value);

// The add is on the server: the row and the outbox add go and the item counts as delivered.
// Whether a row was deleted.
[[nodiscard]] StoreResult<bool> drop_upload_requeue_add(sql::Connection& conn, std::string_view op_id,
                                                        std::string_view item_id);

// Deleted when its failure is "local" or the item is gone; otherwise 'failed' with no plan.
[[nodiscard]] StoreResult<void> fail_media_upload(sql::Connection& conn, std::string_view op_id);

// 'failed' with no plan, the given failure and no quota wait.
[[nodiscard]] StoreResult<void> fail_upload_plan(sql::Connection& conn, std::string_view op_id,
                                                 std::string_view failure);

// Queues the add (body: the operation's JSON) and sets the row 'ready', then a pin when the item is
// pinned and no pin or unpin is queued.
[[nodiscard]] StoreResult<void> enqueue_media_add(sql::Connection& conn, std::string_view op_id,
                                                  std::string_view item_id, std::string_view body,
                                                  std::int64_t now_ms);

[[nodiscard]] StoreResult<bool> item_exists(sql::Connection& conn, std::string_view item_id);

[[nodiscard]] StoreResult<std::optional<UploadRow>> next_upload_row(sql::Connection& conn, std::int64_t now_ms,
                                                                    bool sync_images, bool sync_files,
                                                                    bool images_allowed);

// The smallest retry_at of a row that is not 'failed' (images left out unless `images_allowed`), or
// none.
[[nodiscard]] StoreResult<std::optional<std::int64_t>> query_min_retry_at(sql::Connection& conn, bool images_allowed);

}  // namespace zorvane::store
