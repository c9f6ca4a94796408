#include "core/cloud/resets.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <vector>

#include "core/cloud/credentials.hpp"
#include "core/store/delete.hpp"
#include "core/store/detached_media.hpp"
#include "core/store/hash_keys.hpp"
#include "core/store/items.hpp"
#include "core/store/store.hpp"

namespace zorvane::cloud {

namespace sql = store::sql;
using store::StoreResult;

StoreResult<std::uint64_t> clear_remote_media(sql::Connection& conn) {
  STORE_ASSIGN_OR_RETURN(auto ids, conn.query_rows(
                                       "SELECT id FROM items WHERE blob_path IS NULL\n"
                                       "  AND EXISTS (SELECT 1 FROM media_remote m WHERE m.item_id = items.id)",
                                       [](const sql::Statement& s) { return s.get_text(0); }));
  for (const auto& id : ids) STORE_TRY(conn.execute("DELETE FROM items WHERE id = ?1", id));
  STORE_TRY(conn.execute("UPDATE items SET media_cached_at = NULL WHERE media_cached_at IS NOT NULL"));
  STORE_TRY(conn.execute("DELETE FROM media_remote"));
  return static_cast<std::uint64_t>(ids.size());
}

StoreResult<void> sign_out_reset_blocking(Core& core, const store::SyncState& row, bool revoked) {
  store::Store& st = *core.store();
  // The key the store hashes with once the account's key is gone: the LAN group's when there is
  // one, else this device's own.
  const store::HashKey rehash_key = st.peer_hash_key().value_or(st.local_hash_key());
  auto w = st.writer();
  std::int64_t count = 0;
  auto reset = [&](sql::Transaction& tx) -> StoreResult<void> {
    sql::Connection& conn = tx.conn();
    STORE_ASSIGN_OR_RETURN(auto current, store::load_sync_state(conn));
    if (!current) return tl::unexpected(store::StoreError::invalid_argument("not logged in to sync"));
    STORE_TRY(store::kv_set(conn, "last_sync_seq", std::string_view(std::to_string(current->last_seq))));
    STORE_TRY(store::detach_media_rows(conn, row.account_id));
    STORE_TRY(conn.execute("DELETE FROM sync_state"));
    STORE_TRY(store::kv_delete(conn, "host_alternate_url"));
    STORE_TRY(clear_remote_media(conn).map([](std::uint64_t) {}));
    STORE_TRY(store::kv_set(conn, "last_account_id", std::string_view(row.account_id)));
    STORE_TRY(store::kv_set(conn, "last_device_id", std::string_view(row.device_id)));
    STORE_TRY(store::kv_set(conn, "last_server_url", std::string_view(row.server_url)));
    STORE_TRY(store::kv_put_opt(conn, row.host_fingerprint));
    if (revoked) {
      STORE_TRY(store::kv_set(conn, "device_revoked", std::string_view(row.account_id)));
    } else {
      STORE_TRY(store::kv_delete(conn, "device_revoked"));
    }
    STORE_TRY(store::rehash_text_items(conn, rehash_key).map([](std::uint64_t) {}));
    STORE_TRY(store::kv_delete(conn, "hash_dirty"));
    STORE_ASSIGN_OR_RETURN(count, store::count_items(conn));
    return {};
  };
  auto done = sql::run_transaction(w.conn(), store::Store::kBeginMode, reset);
  if (!done) return done;
  core.reset_sync_session(w);
  st.set_hash_key(std::nullopt);
  st.set_cached_item_count(static_cast<std::uint64_t>(count < 0 ? 0 : count));
  return {};
}

util::Task<tl::expected<std::optional<AccountError>, AccountError>> sign_out_local(Core& core, store::SyncState row,
                                                                                    bool revoked) {
  using Result = tl::expected<std::optional<AccountError>, AccountError>;
  auto job = [&core, &row, revoked]() -> Result {
    if (auto r = sign_out_reset_blocking(core, row, revoked); !r) {
      return tl::unexpected(AccountError::from_store_error(r.error()));
    }
    std::lock_guard lock(core.credential_lock());
    tl::expected<void, AccountError> cleared;
    if (revoked) {
      const std::vector<std::string> names = {keychain_token_entry(row.account_id),
                                              keychain_device_credential_entry(row.account_id)};
      cleared = delete_keychain_entries(core.keychain(), names);
    } else {
      cleared = clear_account_keychain(core.keychain(), row.account_id);
    }
    if (!cleared) return std::optional<AccountError>(sign_out_message(cleared.error()));
    return std::optional<AccountError>();
  };
  auto r = co_await core.off_thread(job);
  if (!r) co_return tl::unexpected(AccountError::local_db("blocking task cancelled (runtime shut down)"));
  co_return std::move(*r);
}

util::Task<RemovalSignOut> sign_out_removed_device(Core& core, AccountSession session) {
  RemovalSignOut out;
  auto guard = co_await core.lock_session();
  auto read = [&core, &session]() -> tl::expected<std::optional<store::SyncState>, AccountError> {
    if (!account_session_is_current(core, session)) return std::optional<store::SyncState>();
    auto row = core.store()->get_sync_state();
    if (!row) return tl::unexpected(AccountError::from_store_error(row.error()));
    return std::move(*row);
  };
  auto row = co_await core.off_thread(read);
  if (!row) {
    out.result = RemovalSignOut::Result::Failed;
    out.error = AccountError::local_db("blocking task cancelled (runtime shut down)");
    co_return out;
  }
  if (!*row) {
    out.result = RemovalSignOut::Result::Failed;
    out.error = std::move(row->error());
    co_return out;
  }
  if (!**row) co_return out;
  auto signed_out = co_await sign_out_local(core, std::move(***row), true);
  if (!signed_out) {
    out.result = RemovalSignOut::Result::Failed;
    out.error = std::move(signed_out.error());
    co_return out;
  }
  if (*signed_out) {
    out.result = RemovalSignOut::Result::Warning;
    out.error = std::move(**signed_out);
  } else {
    out.result = RemovalSignOut::Result::SignedOut;
  }
  // No account pairing run exists yet to be cancelled here; the notice carries the new top item.
  auto top = [&core]() { return store::latest_item_id(*core.store()->read()); };
  auto latest = co_await core.off_thread(top);
  out.notice = SignOutNotice{};
  if (latest && *latest) {
    out.notice->top_id = std::move(**latest);
  } else if (out.result == RemovalSignOut::Result::SignedOut) {
    out.result = RemovalSignOut::Result::Failed;
    out.error = latest ? AccountError::from_store_error(latest->error())
                       : AccountError::local_db("blocking task cancelled (runtime shut down)");
  }
  co_return out;
}

}  // namespace zorvane::cloud
