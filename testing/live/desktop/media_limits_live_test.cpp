// media_limits through the command dispatcher against the test sync server, the signed-in
// account's server being the test server (its authority trusted through SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/store/sync_test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "crypto/media.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/shell/test_support.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

TEST_F(LiveServerTest, MediaLimitsOfTheSignedInServer) {
  ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  desktop::testing::TempDir dir;
  desktop::testing::RunningCommandApp running(dir.path());
  const auto& app = running.app();
  ASSERT_TRUE(app.state);
  store::testing::sign_in(*app.store, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  {
    auto w = zorvane::store::StoreAccess::writer(*app.store);
    ASSERT_TRUE(w->execute("UPDATE sync_state SET server_url = ?1 WHERE id = 1", server_->base_url() + "//"));
  }
  const auto limit = [](std::uint64_t item, std::uint32_t chunk) {
    return R"({"maxItemBytes":)" + std::to_string(*crypto::max_media_plain_len(item, chunk)) + "}";
  };
  struct Case {
    const char* name;
    std::string info;   // posted to /_test/info first
    std::string fault;  // posted to /_test/fault first, when not empty
    desktop::ipc::Reply want;
  };
  const std::string none = R"({"maxItemBytes":null})";
  const Case cases[] = {
      {"no limits named", R"({"max_chunk_bytes":null,"max_item_media_bytes":null})", "", {true, limit(67108864, 4194304)}},
      {"both limits", R"({"max_chunk_bytes":1048617,"max_item_media_bytes":10000000})", "", {true, limit(10000000, 1048576)}},
      {"chunk no larger than the overhead", R"({"max_chunk_bytes":41})", "", {true, none}},
      {"no media feature", R"({"max_chunk_bytes":null,"features":[]})", "", {true, none}},
      {"older server without /v0/info", R"({"features":["media-v1"],"mode":"legacy"})", "", {true, none}},
      {"redirect", R"({"mode":"current"})", R"({"path":"/v0/info","status":302})",
       {false, R"({"code":"server","message":"302 Found"})"}},
      {"slower than 6 s", R"({})", R"({"path":"/v0/info","delay_ms":8000})",
       {false, R"({"code":"network","message":"error sending request"})"}},
  };
  for (const Case& c : cases) {
    control(*client_, "info", c.info);
    if (!c.fault.empty()) control(*client_, "fault", c.fault);
    EXPECT_EQ(running.call("media_limits"), c.want) << c.name;
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace zorvane::live

namespace zorvane::live {
namespace {

// The program's own command harness (zorvane-ipc) over a data folder whose store is signed in to
// the test server: one call, its one reply line.
TEST_F(LiveServerTest, MediaLimitsThroughTheCommandHarness) {
  desktop::testing::TempDir data;
  {
    auto store = store::testing::open_test_store(data.path());
    ASSERT_TRUE(store);
    store::testing::sign_in(*store, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
    auto w = zorvane::store::StoreAccess::writer(*store);
    ASSERT_TRUE(w->execute("UPDATE sync_state SET server_url = ?1 WHERE id = 1", server_->base_url()));
  }
  // The harness runs the program's setup, which keeps a data-folder installation's page cache in
  // the home's cache folder: a home of its own keeps it out of the user's.
  desktop::testing::TempDir home;
  const std::string home_vars = "HOME='" + home.path().string() + "' XDG_CACHE_HOME='" +
                                (home.path() / ".cache").string() + "' XDG_DATA_HOME='" +
                                (home.path() / ".local" / "share").string() + "' XDG_CONFIG_HOME='" +
                                (home.path() / ".config").string() + "' ";
  const auto harness = [&] {
    const std::string command = home_vars + "SSL_CERT_FILE='" + server_->ca_file().string() + "' ZORVANE_LOG_DIR='" +
                                (data.path() / "logs").string() + "' timeout 40 '" + ZORVANE_IPC_PATH +
                                "' --data-dir '" + data.path().string() + "' --window settings media_limits 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      // The launch's sync status events are not the reply.
      while (std::fgets(buf, sizeof buf, p)) {
        if (std::string_view(buf).substr(0, 6) != "event ") out += buf;
      }
      ::pclose(p);
    }
    return out;
  };
  control(*client_, "info", R"({"max_chunk_bytes":null,"max_item_media_bytes":null})");
  EXPECT_EQ(harness(), "ok {\"maxItemBytes\":" + std::to_string(*crypto::max_media_plain_len(67108864, 4194304)) + "}\n");
  control(*client_, "fault", R"({"path":"/v0/info","status":307})");
  EXPECT_EQ(harness(), "err {\"code\":\"server\",\"message\":\"307 Temporary Redirect\"}\n");
}

}  // namespace
}  // namespace zorvane::live
