#pragma once
// The signed-in account as account code passes it around, the currency test every account step
// repeats, the one routine that renews the session token for the whole process, and the wrapper
// through which account and pairing code makes one authorised server call.
//
// The device keeps no expiry time for its token: a token is stale only when the server answers
// 401. It is renewed with the device credential (POST /v0/auth/device-token). Renewals of one Core
// are serialised by its token lock, held across the request, so concurrent callers holding the
// same stale token cause one request and all get the same new token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "core/sync/account_error.hpp"
#include "core/cloud/core.hpp"
#include "core/cloud/session.hpp"
#include "core/sync/api_client.hpp"
#include "core/sync/api_error.hpp"
#include "base/async.hpp"

namespace zorvane::cloud {

// account_id, device_id, server_url (as stored), the reset generation when it was read, and the
// pinned fingerprint of a LAN host.
using AccountSession = CloudSession;

// True while the Core's generation is the session's and the sync_state row names the same account,
// device, server URL (byte for byte) and pinned fingerprint. A failed read counts as false. Reads
// through a pooled connection: call it where a short database read may block.
[[nodiscard]] bool account_session_is_current(const Core& core, const AccountSession& session);
// True while the generation is the Core's and nobody is signed in.
[[nodiscard]] bool signed_out_is_current(const Core& core, const std::shared_ptr<const store::ResetGeneration>& generation);

// The client for the session's server (pinned to its fingerprint when it has one), with the
// Core's client duration.
[[nodiscard]] tl::expected<sync::ApiClient, AccountError> api_client_for_session(const Core& core,
                                                                                const AccountSession& session);

// Under the session lock, the signed-in account from the store; "not logged in" when there is none.
[[nodiscard]] base::Task<tl::expected<AccountSession, AccountError>> load_account_session(Core& core);

// What a renewal ends in besides an AccountError.
struct SessionTokenOutcome {
  enum class Kind : std::uint8_t {
    Fresh,              // `token` is usable: renewed now, or already replaced by another caller
    CredentialMissing,  // no device-credential entry
    DeviceRemoved,      // the device-token request was answered 401
    Refused,            // 403, an answer for another account, or an unusable token
    Paused,             // the server paused this device; `paused_at` is when the request was sent
    SessionChanged,     // the session is no longer the current one
  };
  Kind kind = Kind::SessionChanged;
  std::string token;
  std::chrono::steady_clock::time_point paused_at{};
};

// Renews the token refused as `stale_token` (the one the caller used). Holds the token lock for its
// whole run; the new token is stored under the credential lock after the session was found still
// current, so a sign-out that completed leaves no token behind.
[[nodiscard]] base::Task<tl::expected<SessionTokenOutcome, AccountError>> fresh_session_token(
    Core& core, const sync::ApiClient& client, AccountSession session, std::string stale_token);

// A token's shape as the device-token answer must give it: 1 to 1,024 visible ASCII bytes.
[[nodiscard]] bool is_usable_token(std::string_view token) noexcept;

// What a removal sign-out hands back for publishing once the session lock is released.
struct SignOutNotice {
  std::optional<std::string> cancelled_pairing;  // the account pairing run it ended
  std::optional<std::string> top_id;             // the most recently used item afterwards
};
// Tells the Core's pairing listeners of the ended run, then the store's listeners of the new top item.
void end_pairing_sessions(Core& core, const SignOutNotice& notice);

// The error of an authorised call: the call's own ApiError unchanged, or the wrapper's own.
using AuthorisedCallError = std::variant<ApiError, AccountError>;
[[nodiscard]] std::string authorised_call_message(const AuthorisedCallError& error);
// The wrapper's own errors as AccountError, the call's through AccountError::from_api_error.
[[nodiscard]] AccountError to_account_error(const AuthorisedCallError& error);

// Run before each invocation of the call; false ends the wrapper with "not logged in".
using LivenessCheck = std::function<bool()>;

// One authorised call: reads the stored token, calls, and on a 401 renews once and calls once more.
// A DevicePaused answer is reported to the Core's listener with the request's sent instant; a
// device the server no longer knows is signed out (the data key stays).
template <class T>
using AuthorisedCall = std::function<base::Task<tl::expected<T, ApiError>>(const sync::ApiClient&, std::string)>;

template <class T>
base::Task<tl::expected<T, AuthorisedCallError>> with_device_token(Core& core, AccountSession session,
                                                                    LivenessCheck liveness, AuthorisedCall<T> call);

// ---- the parts of with_device_token that do not depend on T (token.cpp) ----
namespace detail {

struct AuthorisedStart {
  sync::ApiClient client;
  std::string token;
};
// Steps 1-3: currency and liveness, the stored token, the client.
base::Task<tl::expected<AuthorisedStart, AccountError>> begin_authorised(Core& core, const AccountSession& session,
                                                                         const LivenessCheck& liveness);
// After the first 401: the renewal and what it means. A token to retry with, or the wrapper's
// result: the kept 401 (none here: the caller returns its own error), or an AccountError. A
// removal sign-out's notice goes to `notice`.
struct RenewalVerdict {
  enum class Kind : std::uint8_t { Retry, KeepFirstError, Fail };
  Kind kind = Kind::Fail;
  std::string token;
  AccountError error;
};
base::Task<RenewalVerdict> renew_for_retry(Core& core, const sync::ApiClient& client, const AccountSession& session,
                                           const LivenessCheck& liveness, std::string used_token,
                                           std::optional<SignOutNotice>& notice);
void report_if_paused(Core& core, const ApiError& error);
void wipe_text(std::string& text) noexcept;

}  // namespace detail

template <class T>
base::Task<tl::expected<T, AuthorisedCallError>> with_device_token(Core& core, AccountSession session,
                                                                    LivenessCheck liveness, AuthorisedCall<T> call) {
  using Result = tl::expected<T, AuthorisedCallError>;
  auto start = co_await detail::begin_authorised(core, session, liveness);
  if (!start) co_return Result(tl::unexpect, AuthorisedCallError(std::move(start.error())));
  auto first = co_await call(start->client, start->token);
  if (first) {
    detail::wipe_text(start->token);
    co_return Result(std::move(*first));
  }
  detail::report_if_paused(core, first.error());
  if (first.error().kind != ApiError::Kind::Api || first.error().status != 401) {
    detail::wipe_text(start->token);
    co_return Result(tl::unexpect, AuthorisedCallError(std::move(first.error())));
  }
  std::optional<SignOutNotice> notice;
  auto verdict = co_await detail::renew_for_retry(core, start->client, session, liveness, std::move(start->token), notice);
  Result out(tl::unexpect, AuthorisedCallError(first.error()));
  switch (verdict.kind) {
    case detail::RenewalVerdict::Kind::Retry: {
      auto second = co_await call(start->client, verdict.token);
      detail::wipe_text(verdict.token);
      if (second) {
        out = Result(std::move(*second));
      } else {
        detail::report_if_paused(core, second.error());
        out = Result(tl::unexpect, AuthorisedCallError(std::move(second.error())));
      }
      break;
    }
    case detail::RenewalVerdict::Kind::KeepFirstError:
      break;
    case detail::RenewalVerdict::Kind::Fail:
      out = Result(tl::unexpect, AuthorisedCallError(std::move(verdict.error)));
      break;
  }
  if (notice) end_pairing_sessions(core, *notice);
  co_return out;
}

}  // namespace zorvane::cloud
