// Bringing this device into an account through the server: creating a new account, or joining one
// with its recovery code. Both register a fresh device id, keep the session lock from the check of
// the sync state to the end of the sign-in, and wipe every secret on every way out.
#include "desktop/cloud/account_flows.hpp"

#include "base/expected_macros.hpp"
#include "core/account/account_client.hpp"
#include "core/account/flows/sign_in.hpp"
#include "core/store/cloud/account.hpp"
#include "core/sync/endpoints.hpp"
#include "crypto/account_requests.hpp"
#include "crypto/envelope.hpp"
#include "crypto/recovery.hpp"
#include "proto/secret.hpp"

namespace zorvane::desktop {
namespace {

// Passed to read_record for both registration answers; 65536 is 64 * 1024.
constexpr std::size_t kAccountAnswerLimit = 65536;

AccountError already_logged_in() { return AccountError(AccountError::Kind::AlreadyLoggedIn); }
AccountError shut_down() { return AccountError::local_db("blocking task cancelled (runtime shut down)"); }

// POST of a secret JSON body without a bearer; the answer read as R under the account limit.
template <class R>
base::Task<tl::expected<R, AccountError>> post_registration(const sync::ApiClient& client, std::string_view path,
                                                            std::string body) {
  // There is no bearer to send, because the device gets its token only from the answer to this
  // very request.
  auto request = client.request(sync::Verb::post, path);
  // The body contains secret values, so it is moved along instead of being copied, which would
  // leave a second text behind.
  request.raw_json_body(std::move(body));
  // The two steps map errors differently: a refusal by the server goes through
  // map_register_conflict, while an answer that cannot be read as R becomes a general API error.
  ZV_CO_ASSIGN_OR_RETURN(auto response, co_await sync::send_judged(client, std::move(request)),
      account::map_register_conflict(error));
  ZV_CO_ASSIGN_OR_RETURN(auto record, co_await sync::read_record<R>(response, kAccountAnswerLimit),
      AccountError::from_api_error(error));
  co_return std::move(record);
}

// What both joins share once the server answered: the answer's checks, then the sign-in.
struct Answer {
  std::string account_id;
  std::string token;
  // Runs on every way out of the scope that holds the Answer, early returns included. Both flows
  // move the token in here right after the checks on the response, and sign_in_with takes the
  // Answer by reference, so no extra copy of the struct is made.
  ~Answer() { wipe_string(token); }
};

base::Task<tl::expected<void, AccountError>> sign_in_with(cloud::Core& core, const std::string& base_url,
                                                          const crypto::DeviceRecord& device, Answer& answer,
                                                          const Key32& credential, const crypto::DataKey& data_key) {
  // Id and token are checked before anything is passed to finish_sign_in, so a malformed answer
  // does not reach the sign-in.
  ZV_CO_TRY(account::check_account_answer(answer.account_id, answer.token));
  account::SignInInput in;
  in.server_url = base_url;
  // Both account fields receive the id that the server answered.
  in.account = answer.account_id;
  in.account_id = answer.account_id;
  in.device_id = device.id;
  // A copy: the original stays in the Answer and is wiped by its destructor.
  in.token = answer.token;
  // This has to be the credential that went into the request body, since that is the one the
  // server was given for this device.
  in.device_credential = credential;
  in.data_key = data_key;
  auto signed_in = co_await account::finish_sign_in(core, std::move(in));
  if (!signed_in) co_return tl::unexpected(std::move(signed_in.error()));
  co_return tl::expected<void, AccountError>();
}

// Steps shared by both commands before the request: the session lock is taken by the caller.
base::Task<tl::expected<crypto::DeviceRecord, AccountError>> check_signed_out_and_register(cloud::Core& core) {
  // The caller must hold the session lock before this runs and keep it until the sign-in ends.
  // Otherwise another sign-in could write its row after this check had found none.
  auto read = [&core]() -> tl::expected<crypto::DeviceRecord, AccountError> {
    ZV_ASSIGN_OR_RETURN(auto row, core.store()->get_sync_state(), AccountError::from_store_error(error));
    // Any stored row refuses the flow, so a new sign-in never replaces an existing one.
    if (row) return tl::unexpected(already_logged_in());
    return store::device_registration_record(*core.store(), std::nullopt, true);
  };
  auto got = co_await core.off_thread(read);
  // The outer optional is empty when the work did not run to an answer; an error of the work
  // itself is inside *got and is passed on unchanged.
  if (!got) co_return tl::unexpected(shut_down());
  co_return std::move(*got);
}

}  // namespace

base::Task<tl::expected<SignedIn, AccountError>> enable_sync_flow(SyncRuntime& rt, std::string server_url) {
  using Result = tl::expected<SignedIn, AccountError>;
  account::AccountContext context;
  // The URL is checked before the lock is taken, so a wrong one fails at once, without waiting for
  // another flow and without touching the store.
  auto client = account::with_host_fingerprint(context, server_url, std::nullopt);
  if (!client) co_return Result(tl::unexpect, std::move(client.error()));
  if (!rt.account) co_return Result(tl::unexpect, AccountError(AccountError::Kind::NotLoggedIn));
  cloud::Core& core = *rt.account;
  // Lives to the end of the coroutine, so the signed-out check, the request and the sign-in happen
  // under one lock.
  auto session_guard = co_await core.lock_session();
  auto device = co_await check_signed_out_and_register(core);
  if (!device) co_return Result(tl::unexpect, std::move(device.error()));
  // A new account starts with a new random data key. The request below is built from the device
  // and the credential only; the data key goes straight to the local sign-in.
  auto data_key = crypto::random_key32();
  auto credential = crypto::random_key32();
  // Either value may be missing when the system gives no randomness, so both are checked before a
  // request is built.
  if (!data_key || !credential) co_return Result(tl::unexpect, AccountError::crypto("system randomness unavailable"));
  auto request = crypto::CreateAccountRequest::create(*device, credential->span());
  if (!request) co_return Result(tl::unexpect, AccountError::crypto(request.error().message()));
  auto body = crypto::secret_request_body(*request);
  if (!body) co_return Result(tl::unexpect, AccountError::crypto(body.error().message));
  auto answered = co_await post_registration<sync::DeviceSessionResponse>(client->client, "/v0/accounts", std::move(*body));
  if (!answered) co_return Result(tl::unexpect, std::move(answered.error()));
  Answer answer{answered->account_id, std::move(answered->token)};
  auto signed_in = co_await sign_in_with(core, client->base_url, *device, answer, *credential, *data_key);
  if (!signed_in) co_return Result(tl::unexpect, std::move(signed_in.error()));
  // Returns the base URL of the checked client, not the text the user typed, because that is the
  // address the sign-in stored.
  co_return Result(SignedIn{client->base_url, device->id});
}

base::Task<tl::expected<SignedIn, AccountError>> join_with_recovery_code_flow(SyncRuntime& rt, std::string server_url,
                                                                            std::string code) {
  using Result = tl::expected<SignedIn, AccountError>;
  // Declared before the first return, so the code's text is wiped even when only the URL was
  // wrong.
  WipeOnExit wipe_code(code);
  account::AccountContext context;
  auto client = account::with_host_fingerprint(context, server_url, std::nullopt);
  if (!client) co_return Result(tl::unexpect, std::move(client.error()));
  // Parsed after the URL check, which settles what the user is told: with a bad URL and a bad
  // code, the URL error is the one reported.
  auto secret = crypto::parse_recovery_code(code);
  if (!secret) co_return Result(tl::unexpect, AccountError::invalid_input("recovery code"));
  if (!rt.account) co_return Result(tl::unexpect, AccountError(AccountError::Kind::NotLoggedIn));
  cloud::Core& core = *rt.account;
  auto session_guard = co_await core.lock_session();
  auto device = co_await check_signed_out_and_register(core);
  if (!device) co_return Result(tl::unexpect, std::move(device.error()));
  auto credential = crypto::random_key32();
  if (!credential) co_return Result(tl::unexpect, AccountError::crypto("system randomness unavailable"));
  // Built from the parsed secret, so the secret has to stay intact up to here and on to the key
  // derivation below.
  auto request = crypto::RecoveryJoinRequest::from_code(*secret, *device, credential->span());
  if (!request) co_return Result(tl::unexpect, AccountError::crypto(request.error().message()));
  auto body = crypto::secret_request_body(*request);
  if (!body) co_return Result(tl::unexpect, AccountError::crypto(body.error().message));
  auto answered =
      co_await post_registration<sync::RecoveryJoinResponse>(client->client, "/v0/recovery/join", std::move(*body));
  if (!answered) co_return Result(tl::unexpect, std::move(answered.error()));
  // Checks the account id together with the wrapped key before either is used, so a malformed
  // answer is reported as a server fault and not as a failed decryption.
  if (!crypto::check_recovery_join_response(answered->account_id, answered->wrapped_dk_recovery)) {
    co_return Result(tl::unexpect, AccountError::server("malformed recovery answer"));
  }
  Answer answer{answered->account_id, std::move(answered->token)};
  // sign_in_with makes the same check again. Doing it here already ends the flow before any key is
  // derived or unwrapped for an unusable answer.
  if (auto ok = account::check_account_answer(answer.account_id, answer.token); !ok) {
    co_return Result(tl::unexpect, std::move(ok.error()));
  }
  const crypto::RecoveryKeys keys = crypto::derive_recovery_keys(*secret);
  // The derived keys are all that is needed from now on, so the secret is wiped at once. This must
  // not move above the derivation, which reads it.
  secret->wipe();
  // Unlike enable_sync_flow, this flow makes no data key of its own: it unwraps the one the
  // account already has, so that this device works with the same key. If the unwrapping fails, the
  // flow ends before anything is signed in.
  auto data_key = crypto::unwrap_recovery_data_key(keys.kek, answered->wrapped_dk_recovery);
  if (!data_key) co_return Result(tl::unexpect, AccountError::from_crypto_error(data_key.error()));
  auto signed_in = co_await sign_in_with(core, client->base_url, *device, answer, *credential, *data_key);
  if (!signed_in) co_return Result(tl::unexpect, std::move(signed_in.error()));
  co_return Result(SignedIn{client->base_url, device->id});
}

}  // namespace zorvane::desktop
