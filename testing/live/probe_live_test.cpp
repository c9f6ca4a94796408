// The server probe against the test sync server in each of its /v0/info modes.
#include "core/account/probe.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

using account::LegacyServer;
using account::ProbeResult;

TEST_F(LiveServerTest, ProbeTellsCurrentLegacyAndForeignServersApart) {
  auto current = run_task(account::probe_server(*client_));
  ASSERT_TRUE(current) << current.error().message();
  const auto* info = std::get_if<sync::ServerInfo>(&*current);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->protocol, "v0");
  EXPECT_TRUE(info->has_feature("media-v1"));

  control(*client_, "info", R"({"mode":"legacy"})");
  // A legacy server counts as a successful probe with its own alternative, while a foreign one
  // below is an error; comparing whole values checks that side as well as the content.
  EXPECT_EQ(run_task(account::probe_server(*client_)), ProbeResult(LegacyServer{}));

  control(*client_, "info", R"({"mode":"foreign"})");
  EXPECT_EQ(run_task(account::probe_server(*client_)), tl::unexpected(AccountError::server("not a Zorvane server")));

  // Puts the mode back from foreign first, so that the 503 is what the probe reports; the wire
  // code quota_exceeded has to show up in the message as QuotaExceeded.
  control(*client_, "info", R"({"mode":"current"})");
  control(*client_, "fault", R"({"path":"/v0/info","status":503,"code":"quota_exceeded"})");
  EXPECT_EQ(run_task(account::probe_server(*client_)),
            tl::unexpected(AccountError::server("server answered 503 (QuotaExceeded)")));
}

TEST_F(LiveServerTest, ProbeOfAPinnedLanHostOpensTheStream) {
  auto reached = run_task(account::probe_and_ws_connect(*client_, base::CancelToken()));
  // The outer result holds a value even when the connection is refused or times out, as the cases
  // below show, so the outcome itself is read through failure_of, where nullopt means no failure.
  ASSERT_TRUE(reached);
  EXPECT_EQ(failure_of(*reached), std::nullopt);

  auto other = fingerprint_of(*server_);
  // XOR flips one bit of the copy, so the pin differs from the server's whatever that byte was.
  other[5] ^= 0x10;
  auto c = sync::ApiClient::create(server_->base_url(), other, 10s);
  ASSERT_TRUE(c);
  auto refused = run_task(account::probe_and_ws_connect(*c, base::CancelToken()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(failure_of(*refused), ApiError::network("the host did not present the pinned certificate"));

  control(*client_, "fault", R"({"path":"/v0/stream","delay_ms":5000})");
  // The 500 ms limit runs out well within the 5000 ms delay; the 10 s used above would outlast it
  // and no timeout would be seen.
  auto quick = sync::ApiClient::create(server_->base_url(), fingerprint_of(*server_), 500ms);
  ASSERT_TRUE(quick);
  auto slow = run_task(account::probe_and_ws_connect(*quick, base::CancelToken()));
  ASSERT_TRUE(slow);
  EXPECT_EQ(failure_of(*slow), ApiError::network("websocket handshake timed out"));
}

}  // namespace
}  // namespace zorvane::live
