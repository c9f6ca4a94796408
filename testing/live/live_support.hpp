// What the tests against the test sync server share: a client pinned to the server's printed
// fingerprint, a fresh account, and the server's /_test/ controls.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/sync/endpoints.hpp"
#include "core/sync/server_records.hpp"
#include "core/util/encoding.hpp"
#include "core/util/run_task_test_support.hpp"
#include "core/util/temp_dir_test_support.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace zorvane::live {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using util::testing::run_task;


inline std::optional<ApiError> failure_of(const tl::expected<void, ApiError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

inline util::Fingerprint fingerprint_of(const testing::TestSyncServer& server) {
  auto fp = util::decode_hex_digest(server.fingerprint_hex());
  EXPECT_TRUE(fp);
  return fp.value_or(util::Fingerprint{});
}

inline sync::ApiClient pinned_client(const testing::TestSyncServer& server, std::chrono::nanoseconds timeout = 10s) {
  auto c = sync::ApiClient::create(server.base_url(), fingerprint_of(server), timeout);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return *c;
}

// A POST of a JSON text to /_test/{what} (or any other path); the answer's body, or the error.
inline util::Task<tl::expected<std::string, ApiError>> post_json(const sync::ApiClient& client, std::string path,
                                                                 std::string body,
                                                                 std::optional<std::string> token = std::nullopt) {
  auto req = client.request(sync::Verb::post, path, token);
  req.raw_json_body(std::move(body));
  auto response = co_await sync::send_judged(client, std::move(req));
  if (!response) co_return tl::unexpected(response.error());
  auto text = co_await sync::read_api_body(*response, 1 << 20);
  if (!text) co_return tl::unexpected(text.error());
  co_return text->value_or(std::string());
}

inline void control(const sync::ApiClient& client, std::string what, std::string body) {
  auto r = run_task(post_json(client, "/_test/" + what, std::move(body)));
  ASSERT_TRUE(r) << what << ": " << r.error().message();
}

inline std::string credential_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> c{};
  c.fill(fill);
  return util::base64url_encode(c);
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

// A server in a fresh folder, and a client pinned to it.
class LiveServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(dir_.path());
    ASSERT_TRUE(server_->ok()) << server_->error();
    client_.emplace(pinned_client(*server_));
  }
  util::testing::TempDir dir_{"live"};
  std::optional<testing::TestSyncServer> server_;
  std::optional<sync::ApiClient> client_;
};

}  // namespace zorvane::live
