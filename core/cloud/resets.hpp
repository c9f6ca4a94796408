#pragma once
// Leaving an account: the sign-out reset of the database (one transaction that keeps the history,
// remembers the session for a later sign-in and parks the remote-only media items as snapshots),
// the local sign-out around it with the credential entries, and the sign-out of a device the
// server no longer knows.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <tl/expected.hpp>

#include "core/sync/account_error.hpp"
#include "core/cloud/core.hpp"
#include "core/cloud/token.hpp"
#include "core/store/cloud/account_reset.hpp"
#include "core/store/history/detached_media.hpp"
#include "core/store/store.hpp"
#include "core/store/store_error.hpp"
#include "core/store/sync_state.hpp"
#include "base/async.hpp"

namespace zorvane::cloud {

// The database side of a sign-out, in one write transaction: fails with "not logged in to sync"
// without a sync_state row; keeps "last_sync_seq"; snapshots the remote-only media items under
// "detached_media/<account>/"; deletes the row and the remote media; remembers the account,
// device, server and fingerprint; records "device_revoked" (revoked) or clears it; rehashes the
// shared text items with the key the store would hash them with now (the LAN group's, else the
// local one). After the commit the Core's sync session is reset and the account hash key
// dropped. Blocking.
[[nodiscard]] store::StoreResult<void> sign_out_reset_blocking(Core& core, const store::SyncState& row, bool revoked);

// The reset, then the credential entries: with `revoked` the token and the device credential
// (the data key stays), else all three. A failed delete does not undo the sign-out: the value is
// then the warning "signed out; the keychain may still hold leftovers ({})". A store failure is
// "local database error: {}" and nothing is touched. Callers hold the session lock.
[[nodiscard]] base::Task<tl::expected<std::optional<AccountError>, AccountError>> sign_out_local(
    Core& core, store::SyncState row, bool revoked);

// What a sign-in hands to the account switch.
using SignInSwitch = store::AccountSwitch;

// The database side of a sign-in, in one write transaction: the same account with the same data
// key keeps its outbox, marks and cursor ("last_sync_seq"); another account or data key wipes the
// per-account bookkeeping and asks for a full history pull, which starts at sequence number 0
// (only the same account with the same key resumes a saved cursor). Fails with "the LAN login
// changed", "logged in to another account" or "invalid saved sync cursor". After the commit the
// Core's sync session is reset and the store's item count, device and hash key set. The account
// switched from, when there was a switch and `report_switch`. Blocking.
[[nodiscard]] store::StoreResult<std::optional<std::string>> switch_sync_account_blocking(Core& core,
                                                                                        const SignInSwitch& in);

struct RemovalSignOut {
  enum class Result : std::uint8_t { SignedOut, Warning, NothingToDo, Failed };
  Result result = Result::NothingToDo;
  AccountError error;  // Warning and Failed
  std::optional<SignOutNotice> notice;
};
// Under the session lock: while the session is still current and signed in, the local sign-out
// with the revoked flag. The notice is for the caller to publish after the lock is released.
[[nodiscard]] base::Task<RemovalSignOut> sign_out_removed_device(Core& core, AccountSession session);

}  // namespace zorvane::cloud
