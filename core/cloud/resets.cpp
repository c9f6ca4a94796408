#include "core/cloud/resets.hpp"

#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "core/cloud/credentials.hpp"
#include "core/store/delete.hpp"
#include "core/store/detached_media.hpp"
#include "core/store/hash_keys.hpp"
#include "core/store/items.hpp"
#include "core/store/outbox.hpp"
#include "core/store/store.hpp"
#include "base/mutex.hpp"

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

namespace {

// "+"? digits, no blanks, within 64 bits.
std::optional<std::uint64_t> parse_saved_cursor(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

StoreResult<void> wipe_account_bookkeeping(sql::Connection& conn) {
  for (const char* sql : {"DELETE FROM item_sync", "DELETE FROM item_alias", "DELETE FROM outbox",
                          "DELETE FROM media_upload", "DELETE FROM media_remote",
                          "UPDATE items SET queued_add = 0, origin = 0 WHERE queued_add != 0 OR origin != 0"}) {
    STORE_TRY(conn.execute(sql));
  }
  return store::kv_set(conn, "account_switched", std::string_view("1"));
}

}  // namespace

StoreResult<std::optional<std::string>> switch_sync_account_blocking(Core& core, const SignInSwitch& in) {
  using store::StoreError;
  store::Store& st = *core.store();
  // With a LAN group the store keeps hashing with the group's key; otherwise the account's.
  const store::HashKey rehash_key = st.peer_hash_key().value_or(in.hash_key);
  auto w = st.writer();
  std::int64_t count = 0;
  auto sign_in = [&](sql::Transaction& tx) -> StoreResult<std::optional<std::string>> {
    sql::Connection& conn = tx.conn();
    std::optional<std::string> switched_from;
    STORE_ASSIGN_OR_RETURN(auto old, store::load_sync_state(conn));
    std::optional<std::string> previous;
    bool updated_in_place = false;
    enum class Next { Step7, Step8, Step9 } next = Next::Step7;
    std::int64_t last_seq = in.start_seq;
    if (in.lan_login_account) {
      if (!old || w.reset_generation() != in.session_generation || !old->host_fingerprint ||
          old->account_id != *in.lan_login_account) {
        return tl::unexpected(StoreError::invalid_argument("the LAN login changed"));
      }
      STORE_TRY(clear_remote_media(conn).map([](std::uint64_t) {}));
      STORE_TRY(conn.execute("DELETE FROM sync_state"));
      previous = *in.lan_login_account;
    } else if (old) {
      if (old->account_id != in.account_id) {
        return tl::unexpected(StoreError::invalid_argument("logged in to another account"));
      }
      STORE_TRY(conn.execute("UPDATE sync_state SET server_url = ?1, account = ?2, enabled = 1, host_fingerprint = ?3"
                             " WHERE id = 1",
                             in.server_url, in.account,
                             in.host_fingerprint ? std::optional<sql::Blob>(sql::Blob(*in.host_fingerprint))
                                                 : std::optional<sql::Blob>()));
      updated_in_place = true;
      next = Next::Step9;
    } else {
      STORE_ASSIGN_OR_RETURN(previous, store::kv_get_text(conn, "last_account_id"));
    }
    if (next != Next::Step9 && previous) {
      bool same_key = false;
      if (*previous == in.account_id) {
        STORE_ASSIGN_OR_RETURN(auto check, store::kv_get(conn, "last_dk_check"));
        same_key = check && store::ct_eq(std::span(reinterpret_cast<const std::uint8_t*>(in.dk_check.data()),
                                                   in.dk_check.size()),
                                         *check);
      }
      if (same_key) {
        STORE_TRY(store::rewrite_outbox_device(conn, in.device_id).map([](std::uint64_t) {}));
        // Read in place: moving the text out of its result first left GCC unsure that the moved-to
        // string was ever filled, and parsing it warned of an uninitialised read.
        const auto saved = store::kv_get_text(conn, "last_sync_seq");
        if (!saved) return tl::unexpected(saved.error());
        if (*saved) {
          auto seq = parse_saved_cursor(**saved);
          if (!seq || *seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return tl::unexpected(StoreError::invalid_argument("invalid saved sync cursor"));
          }
          last_seq = static_cast<std::int64_t>(*seq);
          next = Next::Step8;
        }
      } else {
        STORE_TRY(wipe_account_bookkeeping(conn));
        if (in.report_switch) switched_from = *previous;
      }
    }
    if (next == Next::Step7) {
      STORE_TRY(store::kv_set(conn, "sync_history", std::string_view("due")));
      last_seq = in.start_seq;
      next = Next::Step8;
    }
    if (next == Next::Step8) {
      STORE_TRY(store::kv_delete(conn, "last_sync_seq"));
      STORE_TRY(store::kv_delete(conn, "device_revoked"));
      STORE_TRY(conn.execute("INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled,"
                             " logged_in_at, host_fingerprint) VALUES (1, ?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)",
                             in.server_url, in.account, in.account_id, in.device_id, last_seq, in.logged_in_at,
                             in.host_fingerprint ? std::optional<sql::Blob>(sql::Blob(*in.host_fingerprint))
                                                 : std::optional<sql::Blob>()));
      STORE_TRY(store::rehash_text_items(conn, rehash_key).map([](std::uint64_t) {}));
    }
    if (in.host_alternate_url) {
      STORE_TRY(store::kv_set(conn, "host_alternate_url", std::string_view(*in.host_alternate_url)));
    } else {
      STORE_TRY(store::kv_delete(conn, "host_alternate_url"));
    }
    STORE_TRY(store::kv_set(conn, "last_account_id", std::string_view(in.account_id)));
    STORE_TRY(store::kv_set(conn, "last_dk_check", std::string_view(in.dk_check)));
    if (updated_in_place) {
      STORE_ASSIGN_OR_RETURN(bool dirty, store::is_hash_dirty(conn));
      if (dirty) STORE_TRY(store::rehash_text_items(conn, rehash_key).map([](std::uint64_t) {}));
    }
    STORE_TRY(store::upsert_device(conn, in.device));
    if (in.restore_insert) {
      STORE_ASSIGN_OR_RETURN(auto wires, store::list_detached_media(conn, in.account_id));
      std::set<std::string> ids;
      for (const auto& wire : wires) {
        const std::string id = store::wire_item_id(wire);
        if (!in.restorable || in.restorable->contains(id)) ids.insert(id);
      }
      STORE_TRY(store::restore_detached_items(conn, in.account_id, ids, in.restore_insert).map([](bool) {}));
      STORE_TRY(store::clear_detached_media(conn).map([](std::uint64_t) {}));
    }
    STORE_ASSIGN_OR_RETURN(count, store::count_items(conn));
    return switched_from;
  };
  auto done = sql::run_transaction(w.conn(), store::Store::kBeginMode, sign_in);
  if (!done) return done;
  core.reset_sync_session(w);
  st.set_cached_item_count(static_cast<std::uint64_t>(count < 0 ? 0 : count));
  st.set_local_device(in.device);
  st.set_hash_key(in.hash_key);
  return done;
}

util::Task<tl::expected<std::optional<AccountError>, AccountError>> sign_out_local(Core& core, store::SyncState row,
                                                                                    bool revoked) {
  using Result = tl::expected<std::optional<AccountError>, AccountError>;
  auto job = [&core, &row, revoked]() -> Result {
    if (auto r = sign_out_reset_blocking(core, row, revoked); !r) {
      return tl::unexpected(AccountError::from_store_error(r.error()));
    }
    util::MutexLock lock(core.credential_lock());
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
  // The notice names the new top item and the account pairing run that ends with the account, for
  // the caller to announce once the session lock is released.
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
  // Last, with nothing awaited after it: when this sign-out runs inside one of that run's own
  // requests, its end cancels that request where it next waits.
  out.notice->cancelled_pairing = core.cancel_current_pairing();
  co_return out;
}

}  // namespace zorvane::cloud
