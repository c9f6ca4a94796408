#pragma once
// The account reset operations of the cloud bookkeeping over a connection, transaction or
// statement, for the store's own files; the records and the `Store&` functions are in
// core/store/cloud/account_reset.hpp.

#include "core/store/cloud/account_reset.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// The sign-out: fails with "not logged in to sync" without a sync_state row; keeps
// "last_sync_seq"; snapshots the remote-only media items of `row`'s account; deletes the row and
// the remote media; remembers the account, device, server and fingerprint; records
// "device_revoked" (revoked) or clears it; rehashes the shared text items with `rehash_key`. The
// number of items after it.
[[nodiscard]] StoreResult<std::int64_t> sign_out_reset(sql::Connection& conn, const SyncState& row, bool revoked,
                                                       const HashKey& rehash_key);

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
