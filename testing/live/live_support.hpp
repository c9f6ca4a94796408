// What the tests against the test sync server share: a client pinned to the server's printed
// fingerprint, a fresh account, and the server's /_test/ controls.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/cloud/credentials.hpp"
#include "core/store/store.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/sync/endpoints.hpp"
#include "core/sync/server_records.hpp"
#include "base/encoding.hpp"
#include "base/run_task_test_support.hpp"
#include "base/temp_dir_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace zorvane::live {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using base::testing::run_task;


// Polls `done` every 10 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// `n` bytes of `fill`, in base64url.
inline std::string b64_filled(std::size_t n, std::uint8_t fill) {
  const std::vector<std::uint8_t> bytes(n, fill);
  return base::base64url_encode(bytes);
}

inline std::optional<ApiError> failure_of(const tl::expected<void, ApiError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

inline base::Fingerprint fingerprint_of(const testing::TestSyncServer& server) {
  auto fp = base::decode_hex_digest(server.fingerprint_hex());
  EXPECT_TRUE(fp);
  return fp.value_or(base::Fingerprint{});
}

inline sync::ApiClient pinned_client(const testing::TestSyncServer& server, std::chrono::nanoseconds timeout = 10s) {
  auto c = sync::ApiClient::create(server.base_url(), fingerprint_of(server), timeout);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return *c;
}

// A request with a JSON text body; the answer's body, or the error.
inline base::Task<tl::expected<std::string, ApiError>> send_json(const sync::ApiClient& client, sync::Verb verb,
                                                                 std::string path, std::string body,
                                                                 std::optional<std::string> token) {
  auto req = client.request(verb, path, token);
  req.raw_json_body(std::move(body));
  ZV_CO_ASSIGN_OR_RETURN(auto response, co_await sync::send_judged(client, std::move(req)));
  ZV_CO_ASSIGN_OR_RETURN(auto text, co_await sync::read_api_body(response, 1 << 20));
  co_return text.value_or(std::string());
}

// A POST of a JSON text to /_test/{what} (or any other path).
inline base::Task<tl::expected<std::string, ApiError>> post_json(const sync::ApiClient& client, std::string path,
                                                                 std::string body,
                                                                 std::optional<std::string> token = std::nullopt) {
  return send_json(client, sync::Verb::post, std::move(path), std::move(body), std::move(token));
}

// A PUT of a JSON text under a session's token.
inline base::Task<tl::expected<std::string, ApiError>> put_json(const sync::ApiClient& client, std::string path,
                                                                std::string body, std::string token) {
  return send_json(client, sync::Verb::put, std::move(path), std::move(body), std::move(token));
}

inline void control(const sync::ApiClient& client, std::string what, std::string body) {
  auto r = run_task(post_json(client, "/_test/" + what, std::move(body)));
  ASSERT_TRUE(r) << what << ": " << r.error().message();
}

inline std::string credential_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> c{};
  c.fill(fill);
  return base::base64url_encode(c);
}

// POST /v0/accounts for a new device (the account endpoint's own client is the account layer's).
inline sync::DeviceSessionResponse create_account(const sync::ApiClient& client, const std::string& device_id,
                                                  std::uint8_t credential_fill = 7) {
  const std::string body = R"({"device":{"id":")" + device_id + R"(","name":"desk","platform":"linux"},)" +
                           R"("device_credential":")" + credential_text(credential_fill) + R"("})";
  auto r = run_task(post_json(client, "/v0/accounts", body));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  auto a = r ? sync::DeviceSessionResponse::from_json(*r) : tl::unexpected(json::Error{});
  EXPECT_TRUE(a);
  return a.value_or(sync::DeviceSessionResponse{});
}

// One account with two devices: A creates it and stores a recovery record, B joins with that record.
struct TwoDeviceAccount {
  sync::DeviceSessionResponse a;
  sync::DeviceSessionResponse b;
};
inline TwoDeviceAccount create_two_device_account(const sync::ApiClient& client, const std::string& device_a,
                                                  const std::string& device_b) {
  TwoDeviceAccount out;
  out.a = create_account(client, device_a, 7);
  const std::string locator = b64_filled(32, 1), auth = b64_filled(32, 2);
  auto set = run_task(put_json(client, "/v0/recovery",
                               R"({"locator":")" + locator + R"(","recovery_auth":")" + auth +
                                   R"(","wrapped_dk_recovery":")" + b64_filled(73, 3) + R"("})",
                               out.a.token));
  EXPECT_TRUE(set) << (set ? "" : set.error().message());
  auto joined = run_task(post_json(client, "/v0/recovery/join",
                                   R"({"locator":")" + locator + R"(","recovery_auth":")" + auth +
                                       R"(","device":{"id":")" + device_b +
                                       R"(","name":"laptop","platform":"linux"},"device_credential":")" +
                                       credential_text(8) + R"("})"));
  EXPECT_TRUE(joined) << (joined ? "" : joined.error().message());
  auto b = joined ? sync::DeviceSessionResponse::from_json(*joined) : tl::unexpected(json::Error{});
  EXPECT_TRUE(b);
  out.b = b.value_or(sync::DeviceSessionResponse{});
  return out;
}

// Signs `store` in to the account as `device_id`: the sync_state row pinned to the server's
// certificate (or `pin`), and the data key (32 bytes of 5), the session token and the device
// credential (32 bytes of `credential_fill`) in `keychain`.
inline void sign_in_store(store::Store& store, platform::MemoryCredentialStore& keychain,
                          const testing::TestSyncServer& server, const std::string& account_id,
                          const std::string& device_id, const std::string& token, std::uint8_t credential_fill,
                          std::optional<base::Fingerprint> pin = std::nullopt) {
  const auto fp = pin.value_or(fingerprint_of(server));
  {
    auto w = zorvane::store::StoreAccess::writer(store);
    auto r = w->execute(
        "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at, "
        "host_fingerprint) VALUES (1, ?1, 'me', ?2, ?3, 0, 1, 0, ?4)",
        server.base_url() + "/", account_id, device_id, store::sql::Blob(std::span<const std::uint8_t>(fp)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  const auto put = [&](const std::string& entry, const std::string& bytes) {
    ASSERT_TRUE(keychain.write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
                    .has_value());
  };
  put(cloud::keychain_dk_entry(account_id), std::string(32, '\x05'));
  put(cloud::keychain_token_entry(account_id), token);
  put(cloud::keychain_device_credential_entry(account_id), std::string(32, static_cast<char>(credential_fill)));
}

// A server in a fresh folder, and a client pinned to it.
class LiveServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(dir_.path());
    ASSERT_TRUE(server_->ok()) << server_->error();
    client_.emplace(pinned_client(*server_));
  }
  base::testing::TempDir dir_{"live"};
  std::optional<testing::TestSyncServer> server_;
  std::optional<sync::ApiClient> client_;
};

}  // namespace zorvane::live
