#include "core/cloud/resets.hpp"

#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/cloud/credentials.hpp"
#include "core/store/cloud/cloud_jobs.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/history/detached_media.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/history/items.hpp"
#include "core/store/journal/outbox.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "base/mutex.hpp"

namespace zorvane::cloud {

using store::StoreResult;

StoreResult<void> sign_out_reset_blocking(Core& core, const store::SyncState& row, bool revoked) {
  store::Store& st = *core.store();
  // The key the store hashes with once the account's key is gone: the LAN group's when there is
  // one, else this device's own.
  const store::HashKey rehash_key = st.peer_hash_key().value_or(st.local_hash_key());
  return store::reset_for_sign_out(st, row, revoked, rehash_key,
                                   [&core](const auto& generation) { core.reset_sync_session(generation); });
}

StoreResult<std::optional<std::string>> switch_sync_account_blocking(Core& core, const SignInSwitch& in) {
  using store::StoreError;
  store::Store& st = *core.store();
  // With a LAN group the store keeps hashing with the group's key; otherwise the account's.
  const store::HashKey rehash_key = st.peer_hash_key().value_or(in.hash_key);
  ZV_ASSIGN_OR_RETURN(auto done, store::switch_account_for_sign_in(st, in, rehash_key, [&core](const auto& generation) {
                        core.reset_sync_session(generation);
                      }));
  // After the commit, with the writer released: an open panel shows the items that came back.
  if (done.restored) st.announce_items_changed(std::move(done.top_id));
  return std::move(done.switched_from);
}

base::Task<tl::expected<std::optional<AccountError>, AccountError>> sign_out_local(Core& core, store::SyncState row,
                                                                                    bool revoked) {
  using Result = tl::expected<std::optional<AccountError>, AccountError>;
  auto job = [&core, &row, revoked]() -> Result {
    ZV_TRY(sign_out_reset_blocking(core, row, revoked), AccountError::from_store_error(error));
    base::MutexLock lock(core.credential_lock());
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

base::Task<RemovalSignOut> sign_out_removed_device(Core& core, AccountSession session) {
  RemovalSignOut out;
  auto guard = co_await core.lock_session();
  auto read = [&core, &session]() -> tl::expected<std::optional<store::SyncState>, AccountError> {
    if (!account_session_is_current(core, session)) return std::optional<store::SyncState>();
    ZV_ASSIGN_OR_RETURN(auto row, core.store()->get_sync_state(), AccountError::from_store_error(error));
    return row;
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
  auto top = [&core]() { return store::read_latest_item_id(*core.store()); };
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
