#include "core/account/flows/sign_in.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/media_restore.hpp"
#include "core/cloud/remote_media.hpp"
#include "core/cloud/resets.hpp"
#include "core/store/history/detached_media.hpp"
#include "core/store/lan/operations.hpp"
#include "core/store/sync_state.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"

namespace zorvane::account {

namespace {

// What an entry held before the sign-in wrote it.
struct PlannedWrite {
  enum class Before : std::uint8_t { Value, Missing, Unknown };
  std::string name;
  SecretBytes value;
  Before before = Before::Missing;
  SecretBytes previous;  // Before::Value only
};

SecretBytes bytes_of(std::span<const std::uint8_t> s) { return SecretBytes(s.begin(), s.end()); }

std::string_view last_segment(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Reads an entry's old value for the plan.
void read_previous(platform::CredentialStore& keychain, PlannedWrite& w) {
  auto r = keychain.read(w.name);
  if (!r) {
    w.before = PlannedWrite::Before::Unknown;
  } else if (*r) {
    w.before = PlannedWrite::Before::Value;
    w.previous = std::move(**r);
  } else {
    w.before = PlannedWrite::Before::Missing;
  }
}

// Puts every planned entry back (the whole plan, written or not), going on after a failure.
AccountError roll_back(platform::CredentialStore& keychain, const std::vector<PlannedWrite>& plan,
                       AccountError first) {
  std::string failures;
  for (const auto& w : plan) {
    tl::expected<void, platform::CredentialError> r;
    switch (w.before) {
      case PlannedWrite::Before::Value: r = keychain.write(w.name, w.previous); break;
      case PlannedWrite::Before::Missing: r = keychain.remove(w.name); break;
      case PlannedWrite::Before::Unknown: continue;
    }
    if (!r) {
      if (!failures.empty()) failures += "; ";
      failures += std::string(last_segment(w.name)) + ": " + r.error().message();
    }
  }
  if (failures.empty()) return first;
  const AccountError rollback = AccountError::secret_store(std::move(failures));
  return AccountError::secret_store(first.message() + "; rollback: " + rollback.message());
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the first, reading half of a sign-in found: the planned writes and the media that may
// come back.
struct SignInPlan {
  std::shared_ptr<const store::ResetGeneration> generation;
  std::vector<PlannedWrite> writes;
  std::vector<cloud::RestoreCandidate> candidates;
};

// Checks the account and reads what the writes will replace. Nothing is written.
tl::expected<SignInPlan, AccountError> plan_sign_in(cloud::Core& core, const SignInInput& in) {
  store::Store& st = *core.store();
  platform::CredentialStore& keychain = core.keychain();
  SignInPlan plan;
  if (in.replaced_account_id) {
    if (*in.replaced_account_id == in.account_id) {
      return tl::unexpected(AccountError::server("the new host returned the current account id"));
    }
    plan.generation = core.session_snapshot().generation;
  } else {
    ZV_ASSIGN_OR_RETURN(auto row, st.get_sync_state(), AccountError::from_store_error(error));
    if (row && row->account_id != in.account_id) return tl::unexpected(AccountError::Kind::AlreadyLoggedIn);
  }
  {
    base::MutexLock lock(core.credential_lock());
    PlannedWrite token{cloud::keychain_token_entry(in.account_id),
                       bytes_of(std::span(reinterpret_cast<const std::uint8_t*>(in.token.data()), in.token.size()))};
    read_previous(keychain, token);
    PlannedWrite credential{cloud::keychain_device_credential_entry(in.account_id), bytes_of(in.device_credential.span())};
    read_previous(keychain, credential);
    plan.writes.push_back(std::move(token));
    plan.writes.push_back(std::move(credential));
    PlannedWrite dk{cloud::keychain_dk_entry(in.account_id), bytes_of(in.data_key.span())};
    read_previous(keychain, dk);
    const bool same_key = dk.before == PlannedWrite::Before::Value &&
                          store::ct_eq(std::span<const std::uint8_t>(dk.previous), in.data_key.span());
    if (!same_key) plan.writes.push_back(std::move(dk));
  }
  ZV_ASSIGN_OR_RETURN(auto detached, store::list_detached_media(st, in.account_id),
      AccountError::from_store_error(error));
  plan.candidates = cloud::restore_candidates(detached);
  return plan;
}

// Writes the planned entries, then records the session, re-creating the detached items in
// `restorable` and dropping every detached record. Any failure rolls the entries back.
tl::expected<SignInReport, AccountError> commit_sign_in(cloud::Core& core, const SignInInput& in,
                                                        const SignInPlan& plan, std::set<std::string> restorable) {
  store::Store& st = *core.store();
  platform::CredentialStore& keychain = core.keychain();
  const std::string dk_check = store::dk_check_hash(in.data_key.span());
  {
    base::MutexLock lock(core.credential_lock());
    for (const auto& w : plan.writes) {
      ZV_TRY(keychain.write(w.name, w.value),
          roll_back(keychain, plan.writes, AccountError::secret_store(error.message())));
    }
  }

  const Key32 hash_key = crypto::derive_hash_key(in.data_key);
  const crypto::ItemKeys item_keys = crypto::derive_item_keys(in.data_key);
  cloud::SignInSwitch sw;
  sw.server_url = in.server_url;
  sw.account = in.account;
  sw.account_id = in.account_id;
  sw.device_id = in.device_id;
  sw.dk_check = dk_check;
  sw.device = st.local_device();
  sw.device.id = in.device_id;
  sw.lan_login_account = in.replaced_account_id;
  sw.session_generation = plan.generation;
  sw.host_alternate_url = in.host_alternate_url;
  sw.logged_in_at = now_ms();
  std::copy(hash_key.span().begin(), hash_key.span().end(), sw.hash_key.begin());
  if (in.pinned_fingerprint) sw.host_fingerprint = *in.pinned_fingerprint;
  sw.restore_insert = cloud::remote_media_inserter(st, item_keys);
  sw.restorable = std::move(restorable);
  auto switched = cloud::switch_sync_account_blocking(core, sw);
  wipe_bytes(sw.hash_key.data(), sw.hash_key.size());
  if (!switched) {
    base::MutexLock lock(core.credential_lock());
    return tl::unexpected(roll_back(keychain, plan.writes, AccountError::from_store_error(switched.error())));
  }
  SignInReport report;
  if (*switched && **switched != in.account_id) {
    base::MutexLock lock(core.credential_lock());
    // A leftover entry of the old account is harmless; the sign-in itself has succeeded.
    if (auto cleared = cloud::clear_account_keychain(keychain, **switched); !cleared) {
      base::log_warn("account: the previous account's entries stay in the keychain: " + cleared.error().message());
    }
    report.switched_from = std::move(*switched);
  }
  return report;
}

// Which detached items the server still holds: one HEAD per candidate on a client built for the
// sign-in's server (and its pinned host). No candidate, no client and no request.
base::Task<tl::expected<std::set<std::string>, AccountError>> check_restorable(const cloud::Core& core,
                                                                               const SignInInput& in,
                                                                               std::vector<cloud::RestoreCandidate> candidates) {
  if (candidates.empty()) co_return std::set<std::string>{};
  ZV_CO_ASSIGN_OR_RETURN(auto client, sync::ApiClient::create(in.server_url, in.pinned_fingerprint, core.api_timeout()),
      AccountError::from_api_error(error));
  auto check = cloud::head_blob_check(client, in.token);
  ZV_CO_ASSIGN_OR_RETURN(auto found, co_await cloud::check_restorable_media(std::move(candidates), std::move(check)),
      AccountError::from_api_error(error));
  co_return std::move(found);
}

}  // namespace

base::Task<tl::expected<SignInReport, AccountError>> finish_sign_in(cloud::Core& core, SignInInput in) {
  const auto cancelled = [] { return AccountError::local_db("blocking task cancelled (runtime shut down)"); };
  auto plan_job = [&core, &in]() { return plan_sign_in(core, in); };
  auto planned = co_await core.off_thread(plan_job);
  if (!planned) co_return tl::unexpected(cancelled());
  if (!*planned) co_return tl::unexpected(std::move(planned->error()));
  SignInPlan plan = std::move(**planned);

  ZV_CO_ASSIGN_OR_RETURN(auto restorable, co_await check_restorable(core, in, std::move(plan.candidates)));

  auto commit_job = [&core, &in, &plan, ids = std::move(restorable)]() mutable {
    return commit_sign_in(core, in, plan, std::move(ids));
  };
  auto committed = co_await core.off_thread(commit_job);
  if (!committed) co_return tl::unexpected(cancelled());
  co_return std::move(*committed);
}

}  // namespace zorvane::account
