#include "core/account/flows/sign_in.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <mutex>
#include <span>
#include <vector>

#include "core/cloud/credentials.hpp"
#include "core/cloud/resets.hpp"
#include "core/store/detached_media.hpp"
#include "core/store/sync_state.hpp"
#include "core/util/log.hpp"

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
    tl::expected<void, std::string> r;
    switch (w.before) {
      case PlannedWrite::Before::Value: r = keychain.write(w.name, w.previous); break;
      case PlannedWrite::Before::Missing: r = keychain.remove(w.name); break;
      case PlannedWrite::Before::Unknown: continue;
    }
    if (!r) {
      if (!failures.empty()) failures += "; ";
      failures += std::string(last_segment(w.name)) + ": " + r.error();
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

}  // namespace

tl::expected<SignInReport, AccountError> finish_sign_in_blocking(cloud::Core& core, const SignInInput& in) {
  store::Store& st = *core.store();
  platform::CredentialStore& keychain = core.keychain();
  const std::string token_name = cloud::keychain_token_entry(in.account_id);
  const std::string credential_name = cloud::keychain_device_credential_entry(in.account_id);
  const std::string dk_name = cloud::keychain_dk_entry(in.account_id);

  std::shared_ptr<const store::ResetGeneration> generation;
  if (in.replaced_account_id) {
    if (*in.replaced_account_id == in.account_id) {
      return tl::unexpected(AccountError::server("the new host returned the current account id"));
    }
    generation = core.session_snapshot().generation;
  } else {
    auto row = st.get_sync_state();
    if (!row) return tl::unexpected(AccountError::from_store_error(row.error()));
    if (*row && (*row)->account_id != in.account_id) return tl::unexpected(AccountError::Kind::AlreadyLoggedIn);
  }

  std::vector<PlannedWrite> plan;
  {
    // The credential lock keeps a token renewal from writing between the reads and the writes.
    std::lock_guard lock(core.credential_lock());
    PlannedWrite token{token_name, bytes_of(std::span(reinterpret_cast<const std::uint8_t*>(in.token.data()),
                                                        in.token.size()))};
    read_previous(keychain, token);
    PlannedWrite credential{credential_name, bytes_of(in.device_credential.span())};
    read_previous(keychain, credential);
    plan.push_back(std::move(token));
    plan.push_back(std::move(credential));
    PlannedWrite dk{dk_name, bytes_of(in.data_key.span())};
    read_previous(keychain, dk);
    const bool same_key = dk.before == PlannedWrite::Before::Value &&
                          store::ct_eq(std::span<const std::uint8_t>(dk.previous), in.data_key.span());
    if (!same_key) plan.push_back(std::move(dk));
  }

  {
    auto conn = st.read();
    auto detached = store::list_detached_media(*conn, in.account_id);
    if (!detached) return tl::unexpected(AccountError::from_store_error(detached.error()));
    // No media is fetched here: the snapshots stay for the media restore to bring back later.
  }

  const std::string dk_check = store::dk_check_hash(in.data_key.span());
  {
    std::lock_guard lock(core.credential_lock());
    for (const auto& w : plan) {
      if (auto r = keychain.write(w.name, w.value); !r) {
        return tl::unexpected(roll_back(keychain, plan, AccountError::secret_store(r.error())));
      }
    }
  }

  const Key32 hash_key = crypto::derive_hash_key(in.data_key);
  cloud::SignInSwitch sw;
  sw.server_url = in.server_url;
  sw.account = in.account;
  sw.account_id = in.account_id;
  sw.device_id = in.device_id;
  sw.dk_check = dk_check;
  sw.device = st.local_device();
  sw.device.id = in.device_id;
  sw.lan_login_account = in.replaced_account_id;
  sw.session_generation = std::move(generation);
  sw.host_alternate_url = in.host_alternate_url;
  sw.start_seq = in.head_seq;
  sw.logged_in_at = now_ms();
  std::copy(hash_key.span().begin(), hash_key.span().end(), sw.hash_key.begin());
  if (in.pinned_fingerprint) sw.host_fingerprint = *in.pinned_fingerprint;
  auto switched = cloud::switch_sync_account_blocking(core, sw);
  wipe_bytes(sw.hash_key.data(), sw.hash_key.size());
  if (!switched) {
    std::lock_guard lock(core.credential_lock());
    return tl::unexpected(roll_back(keychain, plan, AccountError::from_store_error(switched.error())));
  }
  SignInReport report;
  if (*switched && **switched != in.account_id) {
    std::lock_guard lock(core.credential_lock());
    // A leftover entry of the old account is harmless; the sign-in itself has succeeded.
    if (auto cleared = cloud::clear_account_keychain(keychain, **switched); !cleared) {
      util::log_warn("account: the previous account's entries stay in the keychain: " + cleared.error().message());
    }
    report.switched_from = std::move(*switched);
  }
  return report;
}

util::Task<tl::expected<SignInReport, AccountError>> finish_sign_in(cloud::Core& core, SignInInput in) {
  auto job = [&core, &in]() { return finish_sign_in_blocking(core, in); };
  auto r = co_await core.off_thread(job);
  if (!r) co_return tl::unexpected(AccountError::local_db("blocking task cancelled (runtime shut down)"));
  co_return std::move(*r);
}

}  // namespace zorvane::account
