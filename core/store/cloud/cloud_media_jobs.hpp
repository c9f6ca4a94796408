#pragma once
// The store side of the cloud engine's media jobs: the upload queue's rows, the remote copies of
// received media and what a download or the media status reads of them. The writes tied to an
// engine run are made only while its session is current (sync_session_is_current inside the
// transaction); they answer whether they wrote, or none. Blocking; run them on the blocking pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/media/media_remote.hpp"
#include "core/store/media/media_uploads.hpp"
#include "core/store/settings.hpp"
#include "core/store/store_error.hpp"
#include "core/store/cloud/sync_session.hpp"

namespace zorvane::store {

class Store;

// Whether the settings sync the kind: file sets with syncFiles and recordFiles, images with syncImages.
[[nodiscard]] bool upload_kind_synced(const Settings& s, bool is_file_set) noexcept;

// The next due upload row (next_upload_row at `now_ms` with the stored settings); while
// `hold_images` and wifiOnlyImages hold, images only in 'cleanup'.
[[nodiscard]] StoreResult<std::optional<UploadRow>> next_due_upload_row(Store& store, bool hold_images,
                                                                        std::int64_t now_ms);
// Marks the row 'failed' with its plan dropped and the failure text; false when not current.
[[nodiscard]] StoreResult<bool> fail_upload_plan_in_session(Store& store, const SyncSession& session,
                                                            std::string_view op_id, std::string_view failure);
// When nothing is due: the earliest retry time (images left out while `restricted_network` and
// wifiOnlyImages hold) and whether file sets are synced at all (syncFiles and recordFiles).
struct UploadIdle {
  std::optional<std::int64_t> retry_at;
  bool files_synced = false;
};
[[nodiscard]] StoreResult<UploadIdle> upload_idle_state(Store& store, bool restricted_network);

// The upload's row changes, each in one transaction after the session check (none: not current).
// To 'posting' while the kind is still synced; whether it moved.
[[nodiscard]] StoreResult<std::optional<bool>> mark_upload_posting_in_session(Store& store, const SyncSession& session,
                                                                              std::string_view op_id,
                                                                              std::string_view item_id,
                                                                              bool is_file_set);
// park_upload; false when not current.
[[nodiscard]] StoreResult<bool> park_upload_in_session(Store& store, const SyncSession& session, std::string_view op_id,
                                                       std::string_view item_id, std::string_view reason,
                                                       std::optional<std::int64_t> retry_at);
// update_upload_row; false when not current.
[[nodiscard]] StoreResult<bool> update_upload_row_in_session(Store& store, const SyncSession& session,
                                                             UploadRowChange change, std::string_view op_id,
                                                             const UploadRowValue& value);
// drop_upload_requeue_add.
[[nodiscard]] StoreResult<std::optional<bool>> drop_upload_requeue_add_in_session(Store& store,
                                                                                  const SyncSession& session,
                                                                                  std::string_view op_id,
                                                                                  std::string_view item_id);
// fail_media_upload; false when not current.
[[nodiscard]] StoreResult<bool> fail_media_upload_in_session(Store& store, const SyncSession& session,
                                                             std::string_view op_id);
// enqueue_media_add while the item exists and its kind is synced; whether it was queued.
[[nodiscard]] StoreResult<std::optional<bool>> enqueue_media_add_in_session(Store& store, const SyncSession& session,
                                                                            std::string_view op_id,
                                                                            std::string_view item_id, bool is_file_set,
                                                                            const std::string& body,
                                                                            std::int64_t now_ms);
// On a pooled read connection: whether the item exists with its kind still synced (none: not current).
[[nodiscard]] StoreResult<std::optional<bool>> media_item_synced_in_session(Store& store, const SyncSession& session,
                                                                            std::string_view item_id, bool is_file_set);

// Whether the row (item id, remote id) exists (media_remote_exists) on a pooled read connection,
// false as well when the session is no longer current.
[[nodiscard]] StoreResult<bool> remote_media_exists_in_session(Store& store, const SyncSession& session,
                                                               std::string_view item_id, std::string_view remote_id);
// Sets `expired` (the server lost the media); a change is announced after the writer is released.
// Whether a row changed. Nothing is written for a session that is gone.
[[nodiscard]] StoreResult<bool> mark_remote_media_expired_in_session(Store& store, const SyncSession& session,
                                                                     std::string_view item_id,
                                                                     std::string_view remote_id);
// Clears it again (a block arrived); announces nothing.
[[nodiscard]] StoreResult<void> clear_remote_media_expired_in_session(Store& store, const SyncSession& session,
                                                                      std::string_view item_id,
                                                                      std::string_view remote_id);

// What a download of an item finds, read on one connection.
struct DownloadSource {
  enum class State : std::uint8_t { NotCurrent, NoItem, HasBlob, NoRemote, Ready };
  State state = State::NoItem;
  std::string remote_id;
  std::string wire;
};
// `automatic`: live remote copies only (media_remote_copy).
[[nodiscard]] StoreResult<DownloadSource> read_download_source(Store& store, const SyncSession& session,
                                                               std::string_view item_id, bool automatic);

// The check a received original's commit makes inside its transaction: the session is current
// (against `generation`, read when the download started) and the remote copy is still there.
[[nodiscard]] std::function<StoreResult<bool>(sql::Connection&)> remote_copy_still_there(
    std::shared_ptr<const ResetGeneration> generation, SyncSession session, std::string item_id,
    std::string remote_id);

// What the media status of an item is made from, read on one connection: whether its text add is
// held for a full cloud (then nothing else is read), its sync row, and for a file set only this
// device has and that is queued, whether the stored session is known to sync media (its server said
// so) and the settings sync file sets.
struct MediaSyncFacts {
  bool add_held = false;
  std::optional<MediaSyncRow> row;
  bool local_set_synced = false;
};
[[nodiscard]] StoreResult<MediaSyncFacts> read_media_sync_facts(Store& store, std::string_view item_id);

// Whether any item with that id has its bytes, read now; none for an unknown id.
[[nodiscard]] StoreResult<std::optional<bool>> read_item_blob_present(Store& store, std::string_view item_id);

// The automatic download limit in bytes, read now; none when automatic downloads are off or the
// settings cannot be read.
[[nodiscard]] std::optional<std::int64_t> read_download_limit(Store& store);

// Any item's kind and whether it has its bytes, read now; none for an unknown id.
[[nodiscard]] StoreResult<std::optional<ItemKindBlob>> read_item_kind_and_blob(Store& store, std::string_view item_id);

}  // namespace zorvane::store
