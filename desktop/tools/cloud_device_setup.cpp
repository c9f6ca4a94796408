// zorvane-test-cloud-device: prepares one device of a cloud account on the test sync server, for
// the two-device end-to-end test (not installed). It registers the device through the server's API
// (account creation, or the recovery join with a code), then leaves the data directory and the
// credential store as a sign-in does: the sync_state row, and the data key, token and device
// credential entries under the service name the program uses for that data directory.
//
//   zorvane-test-cloud-device --server URL --data-dir DIR --device ID --create
//       prints "recovery CODE" (the account's recovery code)
//   zorvane-test-cloud-device --server URL --data-dir DIR --device ID --join CODE
//
// The server's authority is trusted through SSL_CERT_FILE. Run it inside the device's own D-Bus
// session, where its keyring daemon runs. Exits 0 on success, 1 with a message otherwise.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/expected_macros.hpp"
#include "core/cloud/credentials.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/sync/endpoints.hpp"
#include "core/sync/server_records.hpp"
#include "base/async.hpp"
#include "base/random.hpp"
#include "base/run_task_test_support.hpp"
#include "crypto/account_requests.hpp"
#include "crypto/recovery.hpp"
#include "desktop/lifecycle/launch.hpp"
#include "platform/linux/secret_credential_store.hpp"

namespace {

namespace zs = zorvane::store;
namespace zy = zorvane::sync;
namespace zc = zorvane::crypto;
using zorvane::ApiError;

// Returns 1 so that a failing step can end main with "return fail(...)". The message goes to
// stderr, which leaves stdout to the recovery line alone.
int fail(const std::string& what) {
  std::fprintf(stderr, "zorvane-test-cloud-device: %s\n", what.c_str());
  return 1;
}

// Sends one JSON request and yields the text of the reply; the first step that fails ends the
// coroutine with its ApiError. The path, body and token are held by value in the coroutine, but
// the client is a reference and must outlive the task, as it does in main, where run_task finishes
// each call before the next statement.
zorvane::base::Task<tl::expected<std::string, ApiError>> send(const zy::ApiClient& client, zy::Verb verb,
                                                              std::string path, std::string body,
                                                              std::optional<std::string> token) {
  auto req = client.request(verb, path, token);
  req.raw_json_body(std::move(body));
  ZV_CO_ASSIGN_OR_RETURN(auto response, co_await zy::send_judged(client, std::move(req)));
  ZV_CO_ASSIGN_OR_RETURN(auto text, co_await zy::read_api_body(response, 1 << 20));
  // A reply without a body counts as success and becomes an empty string. The recovery PUT ignores
  // the text, while the two POSTs go on to parse it.
  co_return text.value_or(std::string());
}

}  // namespace

// Both modes must leave account_id, token and data_key set, since the local half that follows
// reads them without knowing which mode ran. Server calls come first because the sync_state row
// and the credential entry names need the account id from the server's answer. Nothing is rolled
// back: a failure at a later step leaves what the earlier ones wrote.
int main(int argc, char** argv) {
  std::string server, dir, device;
  std::optional<std::string> join;
  bool create = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and moves i past it, or gives an empty string when the flag is
    // the last one; for the server, directory and device, the check after the loop then rejects
    // it.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--server") server = next();
    else if (a == "--data-dir") dir = next();
    else if (a == "--device") device = next();
    else if (a == "--create") create = true;
    else if (a == "--join") join = next();
    else return fail("unknown argument " + a);
  }
  // The last comparison requires exactly one mode: with neither, false == false, and with both,
  // true == true, so each case ends in the usage message.
  if (server.empty() || dir.empty() || device.empty() || create == join.has_value()) {
    return fail("usage: --server URL --data-dir DIR --device ID (--create | --join CODE)");
  }
  auto client = zy::ApiClient::create(server, std::nullopt, std::chrono::seconds(20));
  if (!client) return fail("client: " + client.error().message());

  std::array<std::uint8_t, 32> credential{};
  // The same 32 bytes go into the server request and, at the end, into the credential store, so
  // the two sides match.
  zorvane::base::random_bytes(credential);
  const zc::DeviceRecord record{device, "e2e " + device.substr(device.size() - 4), "linux"};
  std::string account_id, token;
  std::optional<zc::DataKey> data_key;
  if (create) {
    zc::DataKey dk;
    // The data key is made here and is not part of the account request, which takes only the
    // device record and the credential.
    zorvane::base::random_bytes(dk.mut());
    auto request = zc::CreateAccountRequest::create(record, credential);
    if (!request) return fail("account request");
    auto created = zorvane::base::testing::run_task(
        send(*client, zy::Verb::post, "/v0/accounts", *zc::secret_request_body(*request), std::nullopt));
    if (!created) return fail("account creation: " + created.error().message());
    auto session = zy::DeviceSessionResponse::from_json(*created);
    if (!session) return fail("account answer");
    account_id = session->account_id;
    token = session->token;
    auto recovery = zc::create_recovery(dk);
    if (!recovery) return fail("recovery");
    // This call carries the token of the session just created, unlike the two POSTs, which run
    // before the device has one.
    auto stored = zorvane::base::testing::run_task(send(*client, zy::Verb::put, "/v0/recovery",
                                                        *zc::secret_request_body(zc::RecoverySetRequest::create(*recovery)),
                                                        token));
    if (!stored) return fail("recovery record: " + stored.error().message());
    const auto code = zc::format_recovery_code(recovery->secret);
    // Printed only once the server has accepted the recovery record. Later local steps can still
    // fail, so this line alone does not mean exit code 0. The explicit length means the code needs
    // no terminating zero.
    std::printf("recovery %.*s\n", static_cast<int>(code.size()), reinterpret_cast<const char*>(code.data()));
    data_key = dk;
  } else {
    auto secret = zc::parse_recovery_code(*join);
    if (!secret) return fail("recovery code");
    auto request = zc::RecoveryJoinRequest::from_code(*secret, record, credential);
    if (!request) return fail("join request");
    auto joined_text = zorvane::base::testing::run_task(
        send(*client, zy::Verb::post, "/v0/recovery/join", *zc::secret_request_body(*request), std::nullopt));
    if (!joined_text) return fail("recovery join: " + joined_text.error().message());
    auto joined = zy::RecoveryJoinResponse::from_json(*joined_text);
    if (!joined) return fail("join answer");
    account_id = joined->account_id;
    token = joined->token;
    // The code serves twice: it builds the join request, and it derives the key that unwraps the
    // account's data key from the answer.
    auto dk = zc::unwrap_recovery_data_key(zc::derive_recovery_keys(*secret).kek, joined->wrapped_dk_recovery);
    if (!dk) return fail("the data key does not open");
    data_key = *dk;
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // canonical needs an existing path, hence the creation first. It resolves links and relative
  // parts, so the store and the service name get the same path however --data-dir was spelled.
  const auto data = std::filesystem::canonical(dir, ec);
  if (ec) return fail("data directory: " + ec.message());
  {
    // The enclosing braces end the lifetime of the writer and then of the store before the
    // credential store is used.
    auto store = zs::open_store(data, zs::LocalDevice{device, record.name, "linux"},
                                [](const std::filesystem::path& p) { return zs::dir_probe(p); });
    if (!store) return fail("store: " + store.error().message());
    auto w = zorvane::store::StoreAccess::writer(*(*store));
    auto r = w->execute("INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled,"
                        " logged_in_at) VALUES (1, ?1, 'e2e', ?2, ?3, 0, 1, 0)",
                        server, account_id, device);
    if (!r) return fail("sync_state: " + r.error().message());
  }
  zorvane::platform::SecretCredentialStore keychain(zorvane::desktop::keychain_service_name(data));
  const auto* t = reinterpret_cast<const std::uint8_t*>(token.data());
  // data_key is set on each path that gets here. These two values share the loop because both are
  // 32-byte spans; the token's length varies, so it is written separately below.
  for (auto [entry, value] : {std::pair{zorvane::cloud::keychain_dk_entry(account_id), data_key->span()},
                              std::pair{zorvane::cloud::keychain_device_credential_entry(account_id),
                                        std::span<const std::uint8_t, 32>(credential)}}) {
    if (auto r = keychain.write(entry, value); !r) return fail("keychain: " + r.error().message());
  }
  if (auto r = keychain.write(zorvane::cloud::keychain_token_entry(account_id), {t, token.size()}); !r) {
    return fail("keychain: " + r.error().message());
  }
  return 0;
}
