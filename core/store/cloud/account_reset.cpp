/*
 * Rewrites the database when an account is left or signed in to. Sign-out copies the sync cursor
 * and the session's ids from the sync_state row into key-value entries; a later sign-in reads them
 * to decide whether it resumes where the session stopped or pulls the history from the start. Both
 * work on the caller's connection and return at the first error with earlier statements already
 * run, so the caller must not commit after a failure. Values are saved before the row that holds
 * them is deleted.
 */
#include "core/store/cloud/account_reset.hpp"
#include "core/store/internal/connections.hpp"

#include <limits>

#include "base/expected_macros.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/history/items.hpp"
#include "core/store/media/media_remote.hpp"
#include "core/store/journal/outbox.hpp"
#include "core/store/cloud/internal/account_reset.hpp"
#include "core/store/history/internal/delete.hpp"
#include "core/store/history/internal/detached_media.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/internal/store.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/journal/internal/outbox.hpp"
#include "core/store/media/internal/hash_keys.hpp"
#include "core/store/media/internal/media_remote.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::store {

namespace {

// Clears what ties local rows to one account but keeps the items. The item flags are reset only
// where one is non-zero, so other rows are not rewritten. The switch mark is also set when the
// same account comes back with a different data key.
StoreResult<void> wipe_account_bookkeeping(sql::Connection& conn) {
  for (const char* sql : {"DELETE FROM item_sync", "DELETE FROM item_alias", "DELETE FROM outbox",
                          "DELETE FROM media_upload", "DELETE FROM media_remote",
                          "UPDATE items SET queued_add = 0, origin = 0 WHERE queued_add != 0 OR origin != 0"}) {
    ZV_TRY(conn.execute(sql));
  }
  return kv_set(conn, "account_switched", std::string_view("1"));
}

}  // namespace

StoreResult<std::int64_t> sign_out_reset(sql::Connection& conn, const SyncState& row, bool revoked,
                                         const HashKey& rehash_key) {
  // The cursor is read afresh here, not taken from the caller's row, which may be older. Without a
  // sync_state row the call fails before anything is written.
  ZV_ASSIGN_OR_RETURN(auto current, load_sync_state(conn));
  if (!current) return tl::unexpected(StoreError::invalid_argument("not logged in to sync"));
  ZV_TRY(kv_set(conn, "last_sync_seq", std::string_view(std::to_string(current->last_seq))));
  ZV_TRY(detach_media_rows(conn, row.account_id));
  ZV_TRY(conn.execute("DELETE FROM sync_state"));
  ZV_TRY(kv_delete(conn, "host_alternate_url"));
  ZV_TRY(clear_remote_media(conn).map([](std::uint64_t) {}));
  ZV_TRY(kv_set(conn, "last_account_id", std::string_view(row.account_id)));
  ZV_TRY(kv_set(conn, "last_device_id", std::string_view(row.device_id)));
  ZV_TRY(kv_set(conn, "last_server_url", std::string_view(row.server_url)));
  ZV_TRY(kv_put_opt(conn, row.host_fingerprint));
  if (revoked) {
    ZV_TRY(kv_set(conn, "device_revoked", std::string_view(row.account_id)));
  } else {
    ZV_TRY(kv_delete(conn, "device_revoked"));
  }
  // The dirty flag goes only after the rehash succeeded; an error returns before it is cleared.
  ZV_TRY(rehash_text_items(conn, rehash_key).map([](std::uint64_t) {}));
  ZV_TRY(kv_delete(conn, "hash_dirty"));
  return count_items(conn);
}

// Picks a start, then runs down the steps: Step7 asks for the whole history, Step8 writes a new
// sync_state row, and Step9 goes straight to the part shared by all paths. For example, with no
// session and no last_account_id it goes through Step7 and Step8 with last_seq 0 and wipes
// nothing.
StoreResult<SwitchedAccount> switch_sync_account(sql::Connection& conn, const AccountSwitch& in,
                                                 const std::shared_ptr<const ResetGeneration>& current_generation,
                                                 const HashKey& rehash_key) {
  std::optional<std::string> switched_from;
  ZV_ASSIGN_OR_RETURN(auto old, load_sync_state(conn));
  std::optional<std::string> previous;
  bool updated_in_place = false;
  enum class Next { Step7, Step8, Step9 } next = Next::Step7;
  std::int64_t last_seq = 0;
  if (in.lan_login_account) {
    // The takeover goes ahead only if the session is the one the caller saw: the same generation
    // object (the pointers are compared), a host fingerprint present and the same account id. All
    // of it is checked before the first delete.
    if (!old || current_generation != in.session_generation || !old->host_fingerprint ||
        old->account_id != *in.lan_login_account) {
      return tl::unexpected(StoreError::invalid_argument("the LAN login changed"));
    }
    ZV_TRY(clear_remote_media(conn).map([](std::uint64_t) {}));
    ZV_TRY(conn.execute("DELETE FROM sync_state"));
    previous = *in.lan_login_account;
  } else if (old) {
    if (old->account_id != in.account_id) {
      return tl::unexpected(StoreError::invalid_argument("logged in to another account"));
    }
    // The row is kept, so last_seq and device_id stay and sync goes on from its place; going
    // through Step8 would insert a second row with id 1.
    ZV_TRY(conn.execute("UPDATE sync_state SET server_url = ?1, account = ?2, enabled = 1, host_fingerprint = ?3"
                        " WHERE id = 1",
                        in.server_url, in.account,
                        in.host_fingerprint ? std::optional<sql::Blob>(sql::Blob(*in.host_fingerprint))
                                            : std::optional<sql::Blob>()));
    updated_in_place = true;
    next = Next::Step9;
  } else {
    ZV_ASSIGN_OR_RETURN(previous, kv_get_text(conn, "last_account_id"));
  }
  if (next != Next::Step9 && previous) {
    bool same_key = false;
    // The account id alone is not enough to resume: the check value of the data key must match
    // too. With no stored last_dk_check the key counts as different and the bookkeeping is wiped.
    if (*previous == in.account_id) {
      ZV_ASSIGN_OR_RETURN(auto check, kv_get(conn, "last_dk_check"));
      same_key = check && ct_eq(std::span(reinterpret_cast<const std::uint8_t*>(in.dk_check.data()),
                                          in.dk_check.size()),
                                *check);
    }
    if (same_key) {
      ZV_TRY(rewrite_outbox_device(conn, in.device_id).map([](std::uint64_t) {}));
      // Read in place: moving the text out of its result first left GCC unsure that the moved-to
      // string was ever filled, and parsing it warned of an uninitialised read.
      ZV_ASSIGN_OR_RETURN(const auto saved, kv_get_text(conn, "last_sync_seq"));
      if (saved) {
        // The cursor was saved as decimal text: "42" resumes at 42 and skips Step7. A value above
        // the signed 64-bit maximum is refused rather than wrapped to a negative one. With none
        // saved, the outbox is still kept, but the history is pulled from the start.
        auto seq = parse_u64_decimal(*saved);
        if (!seq || *seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return tl::unexpected(StoreError::invalid_argument("invalid saved sync cursor"));
        }
        last_seq = static_cast<std::int64_t>(*seq);
        next = Next::Step8;
      }
    } else {
      ZV_TRY(wipe_account_bookkeeping(conn));
      if (in.report_switch) switched_from = *previous;
    }
  }
  if (next == Next::Step7) {
    // A history pull reads from the first sequence number on, as request_history_sync does: the
    // catch-up asks only for what follows last_seq, and the apply skips everything at or below it,
    // so starting at the server's head would pull nothing of what the account held before.
    ZV_TRY(kv_set(conn, "sync_history", std::string_view("due")));
    last_seq = 0;
    next = Next::Step8;
  }
  if (next == Next::Step8) {
    // The cursor now lives in sync_state, so its saved copy goes. The revocation entry goes too,
    // or last_session_info would keep reporting the old session's end.
    ZV_TRY(kv_delete(conn, "last_sync_seq"));
    ZV_TRY(kv_delete(conn, "device_revoked"));
    ZV_TRY(conn.execute("INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled,"
                        " logged_in_at, host_fingerprint) VALUES (1, ?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)",
                        in.server_url, in.account, in.account_id, in.device_id, last_seq, in.logged_in_at,
                        in.host_fingerprint ? std::optional<sql::Blob>(sql::Blob(*in.host_fingerprint))
                                            : std::optional<sql::Blob>()));
    ZV_TRY(rehash_text_items(conn, rehash_key).map([](std::uint64_t) {}));
  }
  if (in.host_alternate_url) {
    ZV_TRY(kv_set(conn, "host_alternate_url", std::string_view(*in.host_alternate_url)));
  } else {
    ZV_TRY(kv_delete(conn, "host_alternate_url"));
  }
  ZV_TRY(kv_set(conn, "last_account_id", std::string_view(in.account_id)));
  ZV_TRY(kv_set(conn, "last_dk_check", std::string_view(in.dk_check)));
  // Step8 has already rehashed the text items; the in-place path does so only when the hashes are
  // marked dirty.
  if (updated_in_place) {
    ZV_ASSIGN_OR_RETURN(bool dirty, is_hash_dirty(conn));
    if (dirty) ZV_TRY(rehash_text_items(conn, rehash_key).map([](std::uint64_t) {}));
  }
  ZV_TRY(upsert_device(conn, in.device));
  bool restored = false;
  std::optional<std::string> top_id;
  if (in.restore_insert) {
    ZV_ASSIGN_OR_RETURN(auto wires, list_detached_media(conn, in.account_id));
    std::set<std::string> ids;
    // Snapshots of items outside restorable are passed over. The cleanup below runs all the same,
    // once the restore has succeeded.
    for (const auto& wire : wires) {
      const std::string id = wire_item_id(wire);
      if (!in.restorable || in.restorable->contains(id)) ids.insert(id);
    }
    ZV_ASSIGN_OR_RETURN(restored, restore_detached_items(conn, in.account_id, ids, in.restore_insert));
    if (restored) {
      ZV_ASSIGN_OR_RETURN(top_id, latest_item_id(conn));
    }
    ZV_TRY(clear_detached_media(conn).map([](std::uint64_t) {}));
  }
  // Counted after the restore, so items that came back are included.
  ZV_ASSIGN_OR_RETURN(const std::int64_t count, count_items(conn));
  return SwitchedAccount{std::move(switched_from), count, restored, std::move(top_id)};
}

}  // namespace zorvane::store
