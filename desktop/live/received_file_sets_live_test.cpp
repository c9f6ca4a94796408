// A file set between two desktops of one account, in process against the test sync server on
// loopback (its authority trusted through SSL_CERT_FILE): A copies a list of two files, its engine
// uploads them, B's engine pulls the item and fetches the set by itself. B then pastes it from its
// own data folder, and B's LAN side can announce it to a group.
#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "core/store/lan/peer_media.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/history/capture.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "desktop/paste/paste_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

namespace fs = std::filesystem;
namespace zd = desktop;

// One desktop with its own data folder and memory credential store.
struct Desk {
  Desk() {
    app.emplace(dir.path(), [this](const zd::shell::AppHandle&, zd::ipc::Services& services) {
      zd::attach_sync_services(*services.sync.get(), services.state.get()->core(), keychain, dir.path(),
                               std::make_shared<zd::AutoDownloadMarker>(dir.path()));
    });
  }
  json::Value ok(const std::string& name, const std::string& args = "{}") {
    auto r = app->call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return json::parse(r.json).value_or(json::Value());
  }
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f && f->as_string() ? std::string(*f->as_string()) : std::string("-");
  }
  store::Store& store() { return *app->app().store; }

  zd::testing::TempDir dir;
  std::shared_ptr<platform::MemoryCredentialStore> keychain = std::make_shared<platform::MemoryCredentialStore>();
  std::optional<zd::testing::RunningCommandApp> app;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xff);
  return v;
}

class ReceivedFileSetsLiveTest : public LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(ReceivedFileSetsLiveTest, ASetReceivedByCloudSyncIsPastedFromThisDevicesDataFolder) {
  Desk a;
  const std::string url = server_->base_url();
  a.ok("enable_sync", R"({"serverUrl":")" + url + R"("})");
  const auto code = a.ok("recovery_code_generate");
  Desk b;
  b.ok("join_with_recovery_code", R"({"serverUrl":")" + url + R"(","code":")" + Desk::text(code, "code") + R"("})");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(a.store().update_settings(store::SettingsPatch{.sync_files = true}).has_value());
  ASSERT_TRUE(b.store().update_settings(store::SettingsPatch{.auto_download_mb = std::optional<std::uint32_t>(1)}).has_value());

  // A copies two files from its file manager.
  base::testing::TempDir copied{"copied"};
  const auto report = pattern(300'000, 3), notes = pattern(1'200, 4);
  for (const auto& [name, bytes] : {std::pair{"report.txt", &report}, std::pair{"notes.md", &notes}}) {
    std::ofstream(copied.path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  const std::string list = json::to_json(std::vector<std::string>{(copied.path() / "report.txt").string(),
                                                                   (copied.path() / "notes.md").string()}).value();
  store::ClipCapture clip;
  clip.kind = 3;
  clip.text.assign(list.begin(), list.end());
  clip.captured_at = base::now_ms();
  auto captured = a.store().ingest_clip(clip, 0, true, a.store().settings());
  ASSERT_TRUE(captured && captured->item_id) << (captured ? "refused" : captured.error().message());
  const std::string item = *captured->item_id;

  // B's engine pulls the add and fetches the set by itself.
  const std::string stored = "files/" + item;
  ASSERT_TRUE(eventually([&] {
    return store::testing::text_value(b.store(), "SELECT blob_path FROM items WHERE id = '" + item + "'") == stored;
  }, 60s)) << "the set never reached B's data folder";

  const auto pasted = zd::testing::pasted_file_paths(b.store(), item);
  ASSERT_EQ(pasted.size(), 2U);
  const fs::path folder = b.dir.path() / "files" / item;
  EXPECT_EQ(fs::path(pasted[0]), folder / "report.txt");
  EXPECT_EQ(fs::path(pasted[1]), folder / "notes.md");
  EXPECT_EQ(read_file(pasted[0]), report);
  EXPECT_EQ(read_file(pasted[1]), notes);

  // The set's files as its upload reads them, and as B's LAN side describes it to a group.
  auto on_disk = b.store().item_files_on_disk(item);
  ASSERT_TRUE(on_disk.has_value()) << on_disk.error().message();
  EXPECT_EQ(*on_disk, (std::vector<fs::path>{folder / "report.txt", folder / "notes.md"}));
  ASSERT_TRUE(store::announce_peer_media(b.store()).has_value());
  EXPECT_EQ(store::testing::int_value(b.store(), "SELECT COUNT(*) FROM peer_media WHERE item_id = '" + item +
                                                     "' AND remote = 0"),
            1);
}

}  // namespace
}  // namespace zorvane::live
