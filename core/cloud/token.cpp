/*
 * Checks that an account session is still the current one, reads its stored token, and renews that
 * token when the server refuses it. An authorised call passes through begin_authorised first;
 * after a 401, renew_for_retry hands the used token to fresh_session_token and turns the outcome
 * into a verdict for the caller. Store and credential reads run as jobs through Core::off_thread,
 * while the coroutine waits. A sign-out can happen during such a wait, so the currency test is
 * repeated after the server request, before the new token is written or used. Token copies are
 * wiped once they have served.
 */
#include "core/cloud/token.hpp"

#include <mutex>

#include "base/expected_macros.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/resets.hpp"
#include "core/sync/endpoints.hpp"
#include "core/sync/server_url.hpp"
#include "base/log.hpp"
#include "crypto/account_requests.hpp"
#include "proto/secret.hpp"
#include "base/mutex.hpp"
#include "base/overloaded.hpp"

namespace zorvane::cloud {
namespace {

using Outcome = SessionTokenOutcome;
using OutcomeResult = tl::expected<SessionTokenOutcome, AccountError>;

Outcome outcome(Outcome::Kind kind) {
  Outcome o;
  o.kind = kind;
  return o;
}

Outcome fresh(std::string token) {
  Outcome o;
  o.kind = Outcome::Kind::Fresh;
  o.token = std::move(token);
  return o;
}

// Compares without making another copy of the secret as text. The sizes must be compared first,
// because this form of std::equal would read past a shorter text. The cast matters where char is
// signed: byte 0xFF would otherwise be compared as 255 against -1 and never match.
bool same_bytes(const SecretBytes& bytes, std::string_view text) {
  return bytes.size() == text.size() && std::equal(bytes.begin(), bytes.end(), text.begin(),
                                                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// Step 3 of the renewal: the stored token when another caller already replaced the stale one.
struct StoredTokenCheck {
  // At most one of the two fields is set. Both empty means that the stale token is still in place,
  // or nothing usable is, and the renewal has to go on.
  std::optional<AccountError> failure;
  std::optional<std::string> replaced;
};
StoredTokenCheck check_stored_token(platform::CredentialStore& keychain, const std::string& account_id,
                                    const std::string& stale) {
  StoredTokenCheck out;
  auto stored = keychain.read(keychain_token_entry(account_id));
  if (!stored) {
    out.failure = AccountError::secret_store(stored.error().message());
    return out;
  }
  // The outer result tells whether the read worked, the inner optional whether there is an entry.
  // No entry and an unchanged stale token both call for a renewal.
  if (!*stored || same_bytes(**stored, stale)) return out;
  auto text = token_from_stored(std::move(**stored));
  // Stored bytes that don't convert to text are no error: `replaced` stays empty and the renewal
  // later overwrites the entry.
  if (text) out.replaced = std::move(*text);
  return out;
}

// Step 4: the device credential, exactly 32 bytes.
struct CredentialRead {
  std::optional<AccountError> failure;
  // Kept apart from `failure` because it ends differently: a missing entry becomes the
  // CredentialMissing outcome, after which the caller keeps its first 401, while a failure becomes
  // an AccountError.
  bool missing = false;
  Key32 credential;
};
CredentialRead read_device_credential(platform::CredentialStore& keychain, const std::string& account_id) {
  CredentialRead out;
  auto stored = keychain.read(keychain_device_credential_entry(account_id));
  if (!stored) {
    out.failure = AccountError::secret_store(stored.error().message());
  } else if (!*stored) {
    out.missing = true;
  } else if ((*stored)->size() != Key32::kSize) {
    out.failure = AccountError::secret_store("stored device credential has the wrong length");
  } else {
    out.credential = Key32(std::span<const std::uint8_t, 32>((*stored)->data(), 32));
  }
  return out;
}

}  // namespace

namespace detail {

void wipe_text(std::string& text) noexcept {
  // Wipes the capacity rather than the size, so characters left behind by a longer earlier value
  // go too.
  if (text.capacity() != 0) wipe_bytes(text.data(), text.capacity());
  text.clear();
}

void report_if_paused(Core& core, const ApiError& error) {
  if (error.kind == ApiError::Kind::Api && error.code == ApiErrorCode::DevicePaused) {
    core.report_device_paused(error.started);
  }
}

}  // namespace detail

bool account_session_is_current(const Core& core, const AccountSession& session) {
  // The generation is compared first because that needs no database read. It is a shared object
  // compared by identity, so a reset ends older sessions even if the same account, device and URL
  // are in the row afterwards.
  if (core.session_snapshot().generation != session.generation) return false;
  auto row = core.store()->get_sync_state();
  if (!row || !*row) return false;
  const store::SyncState& s = **row;
  return s.account_id == session.account_id && s.device_id == session.device_id &&
         s.server_url == session.server_url && s.host_fingerprint == session.host_fingerprint;
}

bool signed_out_is_current(const Core& core, const std::shared_ptr<const store::ResetGeneration>& generation) {
  if (core.session_snapshot().generation != generation) return false;
  auto row = core.store()->get_sync_state();
  // A failed read gives false here too, so false doesn't prove that somebody is signed in.
  return row && !*row;
}

tl::expected<sync::ApiClient, AccountError> api_client_for_session(const Core& core, const AccountSession& session) {
  std::optional<base::Fingerprint> pin;
  if (session.host_fingerprint) pin = *session.host_fingerprint;
  ZV_ASSIGN_OR_RETURN(auto client, sync::ApiClient::create(session.server_url, pin, core.api_timeout()),
      AccountError::from_api_error(error));
  return client;
}

base::Task<tl::expected<AccountSession, AccountError>> load_account_session(Core& core) {
  // The guard lives in the coroutine frame, so the session lock is held across the wait for the
  // job and released when the coroutine ends.
  auto guard = co_await core.lock_session();
  auto read = [&core]() -> tl::expected<AccountSession, AccountError> {
    // Taken before the row is read. Should a reset fall in between, the session carries the older
    // generation and fails the next currency test; in the other order an old row could be paired
    // with the new generation.
    const auto generation = core.session_snapshot().generation;
    ZV_ASSIGN_OR_RETURN(auto row, core.store()->get_sync_state(), AccountError::from_store_error(error));
    if (!row) return tl::unexpected(AccountError(AccountError::Kind::NotLoggedIn));
    return AccountSession{generation, row->account_id, row->device_id, row->server_url,
                          row->host_fingerprint};
  };
  auto r = co_await core.off_thread(read);
  // Two layers of result: the outer one is empty when the job never delivered, the inner one
  // carries the job's own answer or error.
  if (!r) co_return tl::unexpected(AccountError::local_db("blocking task cancelled (runtime shut down)"));
  co_return std::move(*r);
}

bool is_usable_token(std::string_view token) noexcept {
  if (token.empty() || token.size() > 1024) return false;
  for (char c : token) {
    const auto b = static_cast<unsigned char>(c);
    // The range leaves out the space (32) and DEL (127) at its edges, and with them control
    // characters, line breaks and every non-ASCII byte.
    if (b < 33 || b > 126) return false;
  }
  return true;
}

base::Task<tl::expected<SessionTokenOutcome, AccountError>> fresh_session_token(Core& core,
                                                                                const sync::ApiClient& client,
                                                                                AccountSession session,
                                                                                std::string stale_token) {
  // Taken before the stored token is looked at. If two callers both hold "stale", the second waits
  // here, then finds "fresh" in the store and returns it without a request of its own.
  auto held = co_await core.token_mutex().lock();
  const auto cancelled = AccountError::local_db("blocking task cancelled (runtime shut down)");

  // 2-4 off the I/O threads: the currency test reads the store, the credential store is another
  // process.
  struct Prepared {
    // When set, the renewal is settled without a request and `credential` was not filled in. When
    // unset, `credential` holds the key for the request.
    std::optional<OutcomeResult> done;
    Key32 credential;
  };
  // The job refers to `session` and `stale_token` in this coroutine's frame, so both must stay
  // untouched until off_thread has returned.
  auto prepare = [&core, &session, &stale_token]() -> Prepared {
    Prepared p;
    if (!account_session_is_current(core, session)) {
      p.done = outcome(Outcome::Kind::SessionChanged);
      return p;
    }
    auto stored = check_stored_token(core.keychain(), session.account_id, stale_token);
    if (stored.failure) {
      p.done = tl::unexpected(std::move(*stored.failure));
      return p;
    }
    if (stored.replaced) {
      p.done = fresh(std::move(*stored.replaced));
      return p;
    }
    auto cred = read_device_credential(core.keychain(), session.account_id);
    if (cred.failure) {
      p.done = tl::unexpected(std::move(*cred.failure));
    } else if (cred.missing) {
      p.done = outcome(Outcome::Kind::CredentialMissing);
    } else {
      p.credential = cred.credential;
    }
    return p;
  };
  auto prepared = co_await core.off_thread(prepare);
  // Wiped before the first return below, so that no way out needs a wipe of its own. The
  // comparison in the job was its last use.
  detail::wipe_text(stale_token);
  if (!prepared) co_return tl::unexpected(cancelled);
  if (prepared->done) co_return std::move(*prepared->done);

  // 5-6.
  auto request = crypto::DeviceTokenRequest::create(session.device_id, prepared->credential.span());
  // The request has been built or has failed by now, so the key is wiped before either case is
  // told apart.
  prepared->credential.wipe();
  if (!request) co_return tl::unexpected(AccountError::from_crypto_error(request.error()));
  auto answer = co_await sync::request_device_token(client, std::move(*request));

  // 7.
  if (!answer) {
    const ApiError& e = answer.error();
    if (e.kind == ApiError::Kind::Api) {
      // The order of these tests decides the outcome. A 401 means removal even when its body says
      // DevicePaused. A 403 with DevicePaused must be caught before the plain 403, or a paused
      // device would count as refused. Other answers, such as 429, go on as errors.
      if (e.status == 401) co_return outcome(Outcome::Kind::DeviceRemoved);
      if (e.code == ApiErrorCode::DevicePaused) {
        Outcome o = outcome(Outcome::Kind::Paused);
        o.paused_at = e.started;
        co_return o;
      }
      if (e.status == 403) co_return outcome(Outcome::Kind::Refused);
    }
    co_return tl::unexpected(AccountError::from_api_error(e));
  }

  // 8.
  if (answer->account_id != session.account_id || !is_usable_token(answer->token)) {
    detail::wipe_text(answer->token);
    co_return outcome(Outcome::Kind::Refused);
  }

  // 9. The currency test and the write share the credential lock, so a sign-out that removed the
  // row before its deletions never finds a token written after them.
  std::string token = std::move(answer->token);
  auto store_token = [&core, &session, &token]() -> OutcomeResult {
    // Taken inside the job and released when it returns, so this lock is not held while the
    // coroutine is suspended.
    base::MutexLock lock(core.credential_lock());
    // The test in `prepare` is out of date by now: a sign-out during the request makes this one
    // fail, and the new token is dropped instead of stored.
    if (!account_session_is_current(core, session)) return outcome(Outcome::Kind::SessionChanged);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(token.data());
    // If the write fails, the caller gets the error and not the token, although the server has
    // issued one: a token is handed out only once it is stored.
    ZV_TRY(core.keychain().write(keychain_token_entry(session.account_id), {bytes, token.size()}),
        AccountError::secret_store(error.message()));
    return fresh(token);
  };
  auto stored = co_await core.off_thread(store_token);
  // The outcome holds its own copy, which now belongs to the caller; this wipes the one left in
  // the frame.
  detail::wipe_text(token);
  if (!stored) co_return tl::unexpected(cancelled);
  co_return std::move(*stored);
}

void end_pairing_sessions(Core& core, const SignOutNotice& notice) {
  if (notice.cancelled_pairing) core.notify_text(*notice.cancelled_pairing);
  // Announced even when `top_id` is empty; only the pairing message depends on there being
  // something to report.
  core.store()->announce_items_changed(notice.top_id);
}

std::string authorised_call_message(const AuthorisedCallError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

AccountError to_account_error(const AuthorisedCallError& error) {
  return std::visit(base::Overloaded{
                        [](const ApiError& api) { return AccountError::from_api_error(api); },
                        [](const AccountError& own) { return own; },
                    },
                    error);
}

namespace detail {

base::Task<tl::expected<AuthorisedStart, AccountError>> begin_authorised(Core& core, const AccountSession& session,
                                                                         const LivenessCheck& liveness) {
  // Copies of what it reads: the job needs nothing of its caller's frame (which the pool keeps until
  // the job has ended all the same).
  auto read = [&core, session, liveness]() -> tl::expected<std::string, AccountError> {
    // An empty LivenessCheck means there is nothing to check. It has to be tested first, because
    // calling an empty std::function throws.
    if (!account_session_is_current(core, session) || (liveness && !liveness())) {
      return tl::unexpected(AccountError(AccountError::Kind::NotLoggedIn));
    }
    return read_token(core.keychain(), session.account_id);
  };
  auto token = co_await core.off_thread(read);
  if (!token) co_return tl::unexpected(AccountError::local_db("blocking task cancelled (runtime shut down)"));
  if (!*token) co_return tl::unexpected(std::move(token->error()));
  auto client = api_client_for_session(core, session);
  if (!client) {
    // The token has already been read at this point, so this way out has to wipe it.
    wipe_text(**token);
    co_return tl::unexpected(std::move(client.error()));
  }
  co_return AuthorisedStart{std::move(*client), std::move(**token)};
}

base::Task<RenewalVerdict> renew_for_retry(Core& core, const sync::ApiClient& client, const AccountSession& session,
                                           const LivenessCheck& liveness, std::string used_token,
                                           std::optional<SignOutNotice>& notice) {
  // A new verdict has the kind Fail, so the branches below that set only `error` are failures.
  RenewalVerdict v;
  auto renewed = co_await fresh_session_token(core, client, session, std::move(used_token));
  if (!renewed) {
    v.error = std::move(renewed.error());
    co_return v;
  }
  switch (renewed->kind) {
    case Outcome::Kind::Fresh: {
      // The request may have taken a while, so both conditions are tested again before the retry.
      // If one no longer holds, or the job was not run, this copy of the token is wiped and the
      // call is not repeated.
      auto check = [&core, &session, &liveness]() {
        return account_session_is_current(core, session) && (!liveness || liveness());
      };
      auto live = co_await core.off_thread(check);
      if (!live || !*live) {
        wipe_text(renewed->token);
        v.error = AccountError::Kind::NotLoggedIn;
        co_return v;
      }
      v.kind = RenewalVerdict::Kind::Retry;
      v.token = std::move(renewed->token);
      co_return v;
    }
    case Outcome::Kind::CredentialMissing:
      v.kind = RenewalVerdict::Kind::KeepFirstError;
      co_return v;
    case Outcome::Kind::DeviceRemoved: {
      base::log_warn("sync: the server answered 401 to the token renewal: this device was removed; signing out");
      auto removal = co_await sign_out_removed_device(core, session);
      notice = std::move(removal.notice);
      // Failed and Warning pass on the sign-out's own error. Any other result, including that
      // there was nothing to do, tells the caller "unauthorized".
      const bool failed = removal.result == RemovalSignOut::Result::Failed ||
                          removal.result == RemovalSignOut::Result::Warning;
      v.error = failed ? std::move(removal.error) : AccountError(AccountError::Kind::Unauthorized);
      co_return v;
    }
    case Outcome::Kind::Refused:
      v.error = AccountError::Kind::Unauthorized;
      co_return v;
    case Outcome::Kind::Paused:
      // The pause is reported here because it answered the renewal, not the caller's request:
      // with_device_token only looks at the errors of the call itself.
      core.report_device_paused(renewed->paused_at);
      v.error = AccountError::server("this device is paused");
      co_return v;
    case Outcome::Kind::SessionChanged:
      v.error = AccountError::Kind::NotLoggedIn;
      co_return v;
  }
  co_return v;
}

}  // namespace detail

}  // namespace zorvane::cloud
