#pragma once
// The database side of leaving an account and of signing in to one: each one write transaction's
// worth of statements over the caller's connection. The caller commits, then resets the sync
// session and the store's cached state.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/store/detached_media.hpp"
#include "core/store/sql_fwd.hpp"
#include "core/store/store.hpp"
#include "core/store/store_error.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::store {

// The sign-out: fails with "not logged in to sync" without a sync_state row; keeps
// "last_sync_seq"; snapshots the remote-only media items of `row`'s account; deletes the row and
// the remote media; remembers the account, device, server and fingerprint; records
// "device_revoked" (revoked) or clears it; rehashes the shared text items with `rehash_key`. The
// number of items after it.
[[nodiscard]] StoreResult<std::int64_t> sign_out_reset(sql::Connection& conn, const SyncState& row, bool revoked,
                                                       const HashKey& rehash_key);

// What a sign-in hands to the account switch.
struct AccountSwitch {
  std::string server_url;
  std::string account;
  std::string account_id;
  std::string device_id;
  std::string dk_check;  // dk_check_hash of the data key
  LocalDevice device;
  // The account id of a sign-in through a LAN host that this one takes over, and the reset
  // generation the caller saw then.
  std::optional<std::string> lan_login_account;
  std::shared_ptr<const ResetGeneration> session_generation;
  std::optional<std::string> host_alternate_url;
  std::int64_t logged_in_at = 0;
  HashKey hash_key{};
  std::optional<Fingerprint> host_fingerprint;
  bool report_switch = true;
  // Re-creates a remote-only media item of a detached snapshot. Without one (media sync is not
  // built) the snapshots are left as they are, to be restored later, rather than deleted.
  RestoreItemInserter restore_insert;
  // The items the server still holds (check_restorable_media); without it every detached item is
  // re-created.
  std::optional<std::set<std::string>> restorable;
};

struct SwitchedAccount {
  std::optional<std::string> switched_from;  // the account left, when there was a switch and `report_switch`
  std::int64_t item_count = 0;
  // Detached items came back into the history; the most recently used item after the sign-in.
  bool restored = false;
  std::optional<std::string> top_id;
};
// The sign-in: the same account with the same data key keeps its outbox, marks and cursor
// ("last_sync_seq"); another account or data key wipes the per-account bookkeeping and asks for a
// full history pull. Whenever the history pull is asked for ("sync_history" = "due"), last_seq
// starts at 0, so the pull reads the account's operations from the first one on. Fails with "the
// LAN login changed" (against `current_generation`, the reset generation under the writer),
// "logged in to another account" or "invalid saved sync cursor". Text items are rehashed with
// `rehash_key`.
[[nodiscard]] StoreResult<SwitchedAccount> switch_sync_account(
    sql::Connection& conn, const AccountSwitch& in,
    const std::shared_ptr<const ResetGeneration>& current_generation, const HashKey& rehash_key);

}  // namespace zorvane::store
