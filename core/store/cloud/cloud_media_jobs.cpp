#include "core/store/cloud/cloud_media_jobs.hpp"
#include "core/store/internal/connections.hpp"

#include "base/expected_macros.hpp"
#include "core/store/media/media_sync_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/cloud/synced_items.hpp"
#include "core/store/cloud/internal/sync_session.hpp"
#include "core/store/cloud/internal/synced_items.hpp"
#include "core/store/internal/settings.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/media/internal/media_remote.hpp"
#include "core/store/media/internal/media_uploads.hpp"

namespace zorvane::store {

namespace {

// Runs `write(conn)` in one transaction after the session check; none when the session is not current.
template <class T, class F>
StoreResult<std::optional<T>> write_if_current(Store& store, const SyncSession& session, F&& write) {
  return StoreAccess::write_in_generation(store,
      [&](sql::Transaction& tx,
          const std::shared_ptr<const ResetGeneration>& generation) -> StoreResult<std::optional<T>> {
        ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(tx.conn(), generation, session));
        if (!current) return std::optional<T>{};
        ZV_ASSIGN_OR_RETURN(T v, write(tx.conn()));
        return std::optional<T>{std::move(v)};
      });
}

// The same for a write without a value: whether it was made.
template <class F>
StoreResult<bool> write_when_current(Store& store, const SyncSession& session, F&& write) {
  return write_if_current<bool>(store, session, [&](sql::Connection& conn) -> StoreResult<bool> {
           ZV_TRY(write(conn));
           return true;
         })
      .map([](const std::optional<bool>& written) { return written.has_value(); });
}

}  // namespace

bool upload_kind_synced(const Settings& s, bool is_file_set) noexcept {
  return is_file_set ? (s.sync_files && s.record_files) : s.sync_images;
}

StoreResult<std::optional<UploadRow>> next_due_upload_row(Store& store, bool hold_images, std::int64_t now_ms) {
  auto conn = StoreAccess::read(store);
  ZV_ASSIGN_OR_RETURN(auto settings, load_settings(*conn));
  const bool not_held = !(hold_images && settings.wifi_only_images);
  return next_upload_row(*conn, now_ms, settings.sync_images, settings.sync_files && settings.record_files, not_held);
}

StoreResult<bool> fail_upload_plan_in_session(Store& store, const SyncSession& session, std::string_view op_id,
                                              std::string_view failure) {
  return write_when_current(store, session,
                            [&](sql::Connection& conn) { return fail_upload_plan(conn, op_id, failure); });
}

StoreResult<UploadIdle> upload_idle_state(Store& store, bool restricted_network) {
  auto conn = StoreAccess::read(store);
  ZV_ASSIGN_OR_RETURN(auto settings, load_settings(*conn));
  UploadIdle idle;
  ZV_ASSIGN_OR_RETURN(idle.retry_at, query_min_retry_at(*conn, !(restricted_network && settings.wifi_only_images)));
  idle.files_synced = settings.sync_files && settings.record_files;
  return idle;
}

StoreResult<std::optional<bool>> mark_upload_posting_in_session(Store& store, const SyncSession& session,
                                                                std::string_view op_id, std::string_view item_id,
                                                                bool is_file_set) {
  return write_if_current<bool>(store, session, [&](sql::Connection& conn) -> StoreResult<bool> {
    ZV_ASSIGN_OR_RETURN(auto settings, load_settings(conn));
    if (!upload_kind_synced(settings, is_file_set)) return false;
    return mark_upload_posting(conn, op_id, item_id);
  });
}

StoreResult<bool> park_upload_in_session(Store& store, const SyncSession& session, std::string_view op_id,
                                         std::string_view item_id, std::string_view reason,
                                         std::optional<std::int64_t> retry_at) {
  return write_when_current(store, session,
                            [&](sql::Connection& conn) { return park_upload(conn, op_id, item_id, reason, retry_at); });
}

StoreResult<bool> update_upload_row_in_session(Store& store, const SyncSession& session, UploadRowChange change,
                                               std::string_view op_id, const UploadRowValue& value) {
  return write_when_current(store, session,
                            [&](sql::Connection& conn) { return update_upload_row(conn, change, op_id, value); });
}

StoreResult<std::optional<bool>> drop_upload_requeue_add_in_session(Store& store, const SyncSession& session,
                                                                    std::string_view op_id, std::string_view item_id) {
  return write_if_current<bool>(store, session, [&](sql::Connection& conn) -> StoreResult<bool> {
    return drop_upload_requeue_add(conn, op_id, item_id);
  });
}

StoreResult<bool> fail_media_upload_in_session(Store& store, const SyncSession& session, std::string_view op_id) {
  return write_when_current(store, session, [&](sql::Connection& conn) { return fail_media_upload(conn, op_id); });
}

StoreResult<std::optional<bool>> enqueue_media_add_in_session(Store& store, const SyncSession& session,
                                                              std::string_view op_id, std::string_view item_id,
                                                              bool is_file_set, const std::string& body,
                                                              std::int64_t now_ms) {
  return write_if_current<bool>(store, session, [&](sql::Connection& conn) -> StoreResult<bool> {
    ZV_ASSIGN_OR_RETURN(bool exists, item_exists(conn, item_id));
    if (!exists) return false;
    ZV_ASSIGN_OR_RETURN(auto settings, load_settings(conn));
    if (!upload_kind_synced(settings, is_file_set)) return false;
    ZV_TRY(enqueue_media_add(conn, op_id, item_id, body, now_ms));
    return true;
  });
}

StoreResult<std::optional<bool>> media_item_synced_in_session(Store& store, const SyncSession& session,
                                                              std::string_view item_id, bool is_file_set) {
  const auto generation = store.reset_generation();  // the writer is released before a read is borrowed
  auto conn = StoreAccess::read(store);
  ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(*conn, generation, session));
  if (!current) return std::optional<bool>{};
  ZV_ASSIGN_OR_RETURN(bool exists, item_exists(*conn, item_id));
  if (!exists) return std::optional<bool>{false};
  ZV_ASSIGN_OR_RETURN(auto settings, load_settings(*conn));
  return std::optional<bool>{upload_kind_synced(settings, is_file_set)};
}

StoreResult<bool> remote_media_exists_in_session(Store& store, const SyncSession& session, std::string_view item_id,
                                                 std::string_view remote_id) {
  const auto generation = store.reset_generation();
  auto conn = StoreAccess::read(store);
  ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(*conn, generation, session));
  if (!current) return false;
  return media_remote_exists(*conn, item_id, remote_id);
}

StoreResult<bool> mark_remote_media_expired_in_session(Store& store, const SyncSession& session,
                                                       std::string_view item_id, std::string_view remote_id) {
  ZV_ASSIGN_OR_RETURN(
      const bool changed,
      StoreAccess::write_in_generation(store,
          [&](sql::Transaction& tx, const std::shared_ptr<const ResetGeneration>& generation) -> StoreResult<bool> {
            ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(tx.conn(), generation, session));
            if (!current) return false;
            return mark_media_remote_expired(tx.conn(), item_id, remote_id);
          }));
  if (changed) store.announce_media_state_changed();
  return changed;
}

StoreResult<void> clear_remote_media_expired_in_session(Store& store, const SyncSession& session,
                                                        std::string_view item_id, std::string_view remote_id) {
  return StoreAccess::write_in_generation(store,
      [&](sql::Transaction& tx, const std::shared_ptr<const ResetGeneration>& generation) -> StoreResult<void> {
        ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(tx.conn(), generation, session));
        if (!current) return {};
        return clear_media_remote_expired(tx.conn(), item_id, remote_id);
      });
}

StoreResult<DownloadSource> read_download_source(Store& store, const SyncSession& session, std::string_view item_id,
                                                 bool automatic) {
  const auto generation = store.reset_generation();
  auto conn = StoreAccess::read(store);
  DownloadSource p;
  ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(*conn, generation, session));
  if (!current) {
    p.state = DownloadSource::State::NotCurrent;
    return p;
  }
  ZV_ASSIGN_OR_RETURN(auto has_blob, media_item_has_blob(*conn, item_id));
  if (!has_blob) return p;
  if (*has_blob) {
    p.state = DownloadSource::State::HasBlob;
    return p;
  }
  ZV_ASSIGN_OR_RETURN(auto row, media_remote_copy(*conn, item_id, automatic));
  if (!row) {
    p.state = DownloadSource::State::NoRemote;
    return p;
  }
  p.state = DownloadSource::State::Ready;
  p.remote_id = std::move(row->remote_id);
  p.wire = std::move(row->wire);
  return p;
}

std::function<StoreResult<bool>(sql::Connection&)> remote_copy_still_there(
    std::shared_ptr<const ResetGeneration> generation, SyncSession session, std::string item_id,
    std::string remote_id) {
  return [generation = std::move(generation), session = std::move(session), item_id = std::move(item_id),
          remote_id = std::move(remote_id)](sql::Connection& conn) -> StoreResult<bool> {
    ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(conn, generation, session));
    if (!current) return false;
    return media_remote_exists(conn, item_id, remote_id);
  };
}

StoreResult<MediaSyncFacts> read_media_sync_facts(Store& store, std::string_view item_id) {
  MediaSyncFacts facts;
  auto conn = StoreAccess::read(store);
  ZV_ASSIGN_OR_RETURN(auto held, text_add_held(*conn, item_id));
  if (held.value_or(false)) {
    facts.add_held = true;
    return facts;
  }
  ZV_ASSIGN_OR_RETURN(facts.row, media_sync_row(*conn, item_id));
  const auto& row = facts.row;
  if (!row || row->kind != 3 || row->has_remote || !row->state) return facts;
  ZV_ASSIGN_OR_RETURN(auto session, load_sync_state(*conn));
  // Capture queues a set unless the server is known to refuse media; the display waits until it is
  // known to take it, so a set never shows an upload that may never start.
  if (!session || !sync_session_active(store, *session)) return facts;
  ZV_ASSIGN_OR_RETURN(auto settings, load_settings(*conn));
  facts.local_set_synced = settings.sync_files && settings.record_files;
  return facts;
}

StoreResult<std::optional<bool>> read_item_blob_present(Store& store, std::string_view item_id) {
  auto conn = StoreAccess::read(store);
  return item_blob_present(*conn, item_id);
}

std::optional<std::int64_t> read_download_limit(Store& store) {
  auto conn = StoreAccess::read(store);
  return load_download_limits(*conn);
}

StoreResult<std::optional<ItemKindBlob>> read_item_kind_and_blob(Store& store, std::string_view item_id) {
  auto conn = StoreAccess::read(store);
  return item_kind_and_blob(*conn, item_id);
}

}  // namespace zorvane::store
