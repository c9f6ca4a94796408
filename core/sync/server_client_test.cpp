// The client against the test sync server, started as a separate process with a fresh directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/sync/connection_pool.hpp"
#include "core/sync/endpoints.hpp"
#include "base/encoding.hpp"
#include "base/run_task_test_support.hpp"
#include "base/temp_dir_test_support.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace zorvane::sync {
namespace {

using base::testing::run_task;

using namespace std::chrono_literals;


TEST(TestServerClient, PinnedAndUnpinnedTlsAgainstThePrintedFingerprint) {
  base::testing::TempDir dir("sync-client");
  zorvane::testing::TestSyncServer server(dir.path());
  ASSERT_TRUE(server.ok()) << server.error();
  auto fp = base::decode_hex_digest(server.fingerprint_hex());
  ASSERT_TRUE(fp);
  auto info = [&](std::optional<base::Fingerprint> pin) {
    auto client = ApiClient::create(server.base_url(), pin, 10s);
    EXPECT_TRUE(client);
    return run_task(fetch_media_server_info(*client));
  };
  auto pinned = info(*fp);
  EXPECT_TRUE(pinned) << pinned.error().message();
  auto other = *fp;
  // Flipping one bit gives a pin of valid form that cannot match, so the same server and
  // certificate must now be refused, with a message of its own rather than the general transport
  // error.
  other[0] ^= 0x80;
  auto wrong = info(other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ApiError::network("the host did not present the pinned certificate"));

  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  // Without a pin, acceptance depends on the certificate authorities the client trusts. The
  // variable names the server's own CA file here; once it is unset, the same call must fail.
  auto trusted = info(std::nullopt);
  EXPECT_TRUE(trusted) << trusted.error().message();
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = info(std::nullopt);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), ApiError::network("error sending request"));
  if (old) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);

  // A request without a known bearer is refused by status, not by transport.
  auto client = ApiClient::create(server.base_url(), *fp, 10s);
  ASSERT_TRUE(client);
  auto usage = run_task(fetch_usage(*client, "nobody"));
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().status, 401);
  EXPECT_EQ(usage.error().code, ApiErrorCode::Unauthorized);
}

// Our own server keeps the connection open after each answer, accepted or refused, and the client
// sends the next request on it (the same local port every time).
TEST(TestServerClient, RequestsInARowGoOverOneKeptConnection) {
  base::testing::TempDir dir("sync-client");
  zorvane::testing::TestSyncServer server(dir.path());
  ASSERT_TRUE(server.ok()) << server.error();
  auto fp = base::decode_hex_digest(server.fingerprint_hex());
  ASSERT_TRUE(fp);
  auto client = ApiClient::create(server.base_url(), *fp, 10s);
  ASSERT_TRUE(client);
  // The gtest ASSERT macros use a plain return, which a coroutine does not allow. A failed step
  // therefore returns the ports gathered so far, and the size check after run_task reports it.
  auto run = [&]() -> base::Task<std::vector<std::uint16_t>> {
    const auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::execution_context& ctx = boost::asio::query(ex, boost::asio::execution::context);
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 4; ++i) {
      // Rounds 0 and 2 are accepted and rounds 1 and 3 refused with 401, so reuse is checked after
      // both kinds of answer.
      if (i % 2 == 0) {
        auto info = co_await fetch_media_server_info(*client);
        if (!info) co_return ports;
      } else {
        auto refused = co_await fetch_usage(*client, "nobody");
        if (refused || refused.error().status != 401) co_return ports;
      }
      // Taking the idle connection out of the pool lets the test read its local port, which tells
      // one open connection to the server from another. It must be given back before the next
      // round, or that request would find no idle connection and have to open a new one.
      auto idle = client->connection_pool()->take(ctx);
      if (!idle) co_return ports;
      ports.push_back(idle->lowest().socket().local_endpoint().port());
      client->connection_pool()->give_back(std::move(idle));
    }
    co_return ports;
  };
  const auto ports = run_task(run());
  // Must stop the test on a short list, since the loop below reads ports[0].
  ASSERT_EQ(ports.size(), 4u);
  for (auto port : ports) EXPECT_EQ(port, ports[0]);
}

}  // namespace
}  // namespace zorvane::sync
