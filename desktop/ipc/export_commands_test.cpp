#include "desktop/ipc/export_commands.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/media/image_test_support.hpp"
#include "core/store/history/history_testing.hpp"
#include "core/store/history/capture.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::ipc {
namespace {
namespace fs = std::filesystem;

// Hidden entries are listed too, so a stage left behind would show up in a comparison. Sorted
// because directory_iterator gives no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ExportCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::make_command_app(dir_.path() / "data", "1.0.0");
    ASSERT_TRUE(made.state);
    app_ = made.app;
    store_ = made.store;
    state_ = made.state;
    services_ = made.services;
    downloads_ = dir_.path() / "Downloads";
    fs::create_directories(downloads_);
    // Set before any command runs, so the tests of this fixture stay out of the real Downloads
    // folder. Some later empty this same object to play a system that names no folder.
    services_->downloads_override.set(std::make_shared<DownloadsFolderOverride>(DownloadsFolderOverride{downloads_}));
    install_command_runtime(app_, *services_, 2, 2);
    rt_ = services_->runtime.get();
  }
  void TearDown() override {
    rt_->shutdown();
    if (state_) state_->shut_down();
  }
  Reply call(std::string name, const std::string& args) {
    return testing::invoke_and_wait(services_, app_, std::move(name), args, std::chrono::seconds(20));
  }
  // A failed capture marks the test failed and gives an empty id, and the test goes on. ASSERT
  // cannot be used here, as it needs a function that returns void.
  std::string ingest(store::ClipCapture c) {
    auto got = store_->ingest_clip(c, 0, true, store_->settings());
    EXPECT_TRUE(got && got->item_id) << (got ? "" : got.error().message());
    return got && got->item_id ? *got->item_id : std::string();
  }
  std::string image_item(std::int64_t at) {
    store::ClipCapture c;
    c.kind = 2;
    c.text = media::testing::encode(media::testing::solid(2, 2, 200, 10, 10, 255), 2, 2);
    c.captured_at = at;
    return ingest(std::move(c));
  }
  std::string files_item(const std::vector<fs::path>& paths, std::int64_t at) {
    return ingest(store::testing::files_capture(paths, at));
  }
  // Nothing is escaped: id and stamp must hold no quote or backslash.
  std::string save(const std::string& id, const std::string& stamp) {
    return R"({"id":")" + id + R"(","stamp":")" + stamp + R"("})";
  }

  testing::TempDir dir_;
  fs::path downloads_;
  shell::AppHandle app_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<CommandRuntime> rt_;
  std::shared_ptr<Services> services_;
};

TEST_F(ExportCommandsTest, SaveToDownloadsAnswers) {
  const std::string text = store::testing::captured_id(*store_, "plain words", 1'000);
  const std::string image = image_item(2'000);
  const fs::path src = dir_.path() / "src";
  fs::create_directories(src / "folder");
  std::ofstream(src / "a.txt") << "a";
  std::ofstream(src / "folder" / "b.txt") << "b";
  const std::string files = files_item({src / "a.txt", src / "folder"}, 3'000);

  // An empty want.json means that only the failure and its "failed" code are checked, not the
  // message.
  struct Case {
    std::string what, id;
    Reply want;
  } cases[] = {
      {"a text", text, {false, R"({"code":"failed","message":"text has no download"})"}},
      {"an image", image, {true, "1"}},
      {"the same image again", image, {true, "1"}},
      {"files", files, {true, "2"}},
      {"an unknown id", "01J00000000000000000000404", {false, ""}},
  };
  for (const auto& c : cases) {
    const Reply r = call("save_to_downloads", save(c.id, "12:00"));
    if (c.want.json.empty()) {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_NE(r.json.find(R"("code":"failed")"), std::string::npos) << c.what << r.json;
    } else {
      EXPECT_EQ(r, c.want) << c.what;
    }
  }
  // Both images had the stamp 12:00: the colon becomes an underscore and the second one takes "
  // 2", which sorts first because a space comes before a dot. The files item answered 2 for its
  // top entries, a.txt and folder; b.txt inside is not counted.
  EXPECT_EQ(names_in(downloads_), (std::vector<std::string>{"Zorvane 12_00 2.png", "Zorvane 12_00.png", "a.txt", "folder"}));
  EXPECT_TRUE(fs::exists(downloads_ / "folder" / "b.txt"));

  // The image's stored file gone: missing. No folder named by the system: no_folder.
  fs::remove_all(dir_.path() / "data" / "blobs");
  EXPECT_EQ(call("save_to_downloads", save(image, "x")), (Reply{false, R"({"code":"missing","message":"missing"})"}));
  // The blobs are still gone, so the no_folder answer below also shows that the folder is checked
  // before the content.
  services_->downloads_override.get()->folder.reset();
  EXPECT_EQ(call("save_to_downloads", save(image, "x")),
            (Reply{false, R"({"code":"no_folder","message":"no_folder"})"}));
}

TEST_F(ExportCommandsTest, ExportAnswers) {
  const std::string exp = R"({"includeFiles":true,"stamp":"2026-01-02 10:00"})";
  // An empty history, twice with the same stamp: the second archive takes the next free name.
  EXPECT_EQ(call("export_history", exp), (Reply{true, R"({"fileName":"Zorvane 2026-01-02 10_00.zip","items":0,"unreadable":0})"}));
  (void)store::testing::captured_id(*store_, "one", 1'000);
  EXPECT_EQ(call("export_history", exp), (Reply{true, R"({"fileName":"Zorvane 2026-01-02 10_00 2.zip","items":1,"unreadable":0})"}));
  // A stamp that names a path stays one name inside the folder.
  EXPECT_EQ(call("export_history", R"({"includeFiles":false,"stamp":"../../x"})"),
            (Reply{true, R"({"fileName":"Zorvane .._.._x.zip","items":1,"unreadable":0})"}));
  EXPECT_EQ(names_in(downloads_), (std::vector<std::string>{"Zorvane .._.._x.zip", "Zorvane 2026-01-02 10_00 2.zip",
                                                            "Zorvane 2026-01-02 10_00.zip"}));
  services_->downloads_override.get()->folder.reset();
  EXPECT_EQ(call("export_history", exp), (Reply{false, R"({"code":"no_folder","message":"no_folder"})"}));
  // A failed export must give the flag back too, or the next one would answer busy.
  EXPECT_FALSE(services_->export_state.get()->running.load());
}

TEST_F(ExportCommandsTest, ASecondExportIsBusyAndACancelLeavesNothing) {
  const fs::path big = dir_.path() / "big.bin";
  { std::ofstream(big) << ""; }
  // 1ull because 1 << 31 does not fit a signed 32-bit int. The 2 GiB give the first export enough
  // work to be still running when the cancel comes.
  fs::resize_file(big, 1ull << 31);  // sparse: no disk is used
  (void)files_item({big}, 1'000);
  std::mutex m;
  std::condition_variable cv;
  std::optional<Reply> first;
  // handle_invoke is used directly because call() would wait for the reply, while this test must
  // send more commands during the first export. The reply may arrive on another thread, hence the
  // mutex.
  ASSERT_TRUE(handle_invoke(services_, app_, Call{"export_history", "settings",
                                       Payload(json::parse(R"({"includeFiles":true,"stamp":"s"})").value()),
                                       [&](Reply r) {
                                         std::lock_guard g(m);
                                         first = std::move(r);
                                         cv.notify_all();
                                       }}));
  auto export_state = services_->export_state.get();
  // Waits about 5 s at the least (1000 times 5 ms) before giving up on the first export taking the
  // flag. Sent sooner, the second export could take it and the first would be the busy one.
  for (int i = 0; i < 1000 && !export_state->running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(call("export_history", R"({"includeFiles":false,"stamp":"t"})"),
            (Reply{false, R"({"code":"busy","message":"an export is running"})"}));
  EXPECT_EQ(call("cancel_export", "{}"), (Reply{true, "null"}));
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(60), [&] { return first.has_value(); });
  EXPECT_EQ(first.value_or(Reply{false, "<no reply>"}), (Reply{false, R"({"code":"cancelled","message":"cancelled"})"}));
  EXPECT_EQ(names_in(downloads_), std::vector<std::string>{}) << "neither an archive nor a stage";
  EXPECT_FALSE(export_state->running.load());
}

TEST(DownloadsFolder, TheUsersXdgFolderOrTheDefaultOne) {
  testing::TempDir home;
  const char* old_home = std::getenv("HOME");
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointers from getenv; old_home and old_config are
  // used afterwards only to tell set from unset.
  const std::string keep_home = old_home ? old_home : "";
  const std::string keep_config = old_config ? old_config : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
  fs::create_directories(home.path() / ".config");
  const Services services;  // no stand-in for the folder
  struct Case {
    std::string dirs;
    fs::path home;
    std::optional<fs::path> want;
  } cases[] = {
      // First: GLib's reload keeps a folder it knew when the file stops naming one. A file that
      // names no Downloads folder leaves the default one, made for the purpose; none where not
      // even that can be made.
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", home.path(), home.path() / "Downloads"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", home.path() / "gone", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", home.path(), home.path() / "Fetched"},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.home.c_str(), 1);
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // GLib reads it below.
    std::ofstream(home.path() / ".config" / "user-dirs.dirs", std::ios::trunc) << c.dirs;
    g_reload_user_special_dirs_cache();
    // In the second case the home itself is missing and only its last level would be made, so the
    // answer is none. In the third, nothing makes Fetched: a folder that the user's file names is
    // returned without a look at the disk.
    EXPECT_EQ(downloads_folder(services), c.want) << c.dirs << " in " << c.home;
  }
  if (old_home) ::setenv("HOME", keep_home.c_str(), 1); else ::unsetenv("HOME");
  if (old_config) ::setenv("XDG_CONFIG_HOME", keep_config.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  g_reload_user_special_dirs_cache();
}

// The folder the desktop's defaults name, as its own user-folder tool makes it: "Downloads" in the
// home, made private when missing; anything else under that name, or no home, gives none.
TEST(DownloadsFolder, TheDefaultFolderIsMadeWhenMissing) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  // Order matters: the first four cases share one home. The first has Downloads made by the code
  // under test, the second changes its permissions, the third replaces it with a link, and the
  // fourth puts a file in its place.
  struct Case {
    std::string_view what;
    std::function<void()> prepare;
    fs::path home;
    bool found;
    // 0 leaves the mode unchecked, as for the link and the cases that find nothing.
    unsigned mode;  // of the Downloads folder afterwards
  } cases[] = {
      {"no Downloads folder", [&] { fs::create_directories(home); }, home, true, 0700},
      {"the user's Downloads folder", [&] { fs::permissions(home / "Downloads", fs::perms(0755)); }, home, true, 0755},
      {"a link to the user's folder elsewhere",
       [&] {
         fs::remove(home / "Downloads");
         fs::create_directories(dir.path() / "elsewhere");
         fs::create_directory_symlink(dir.path() / "elsewhere", home / "Downloads");
       },
       home, true, 0},
      {"a file named Downloads",
       [&] {
         fs::remove(home / "Downloads");
         std::ofstream(home / "Downloads") << "mine";
       },
       home, false, 0},
      {"a home that does not exist", [] {}, dir.path() / "gone", false, 0},
      {"no home", [] {}, fs::path(), false, 0},
      {"a relative home", [] {}, fs::path("home"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const auto got = default_downloads_folder(c.home);
    // For the link, the expected path is the link itself and not its target.
    EXPECT_EQ(got, c.found ? std::optional<fs::path>(c.home / "Downloads") : std::nullopt);
    if (c.mode != 0) {
      EXPECT_EQ(static_cast<unsigned>(fs::status(c.home / "Downloads").permissions()) & 0777u, c.mode);
    }
  }
  // The missing home must not be created on the way to its Downloads.
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
  std::ifstream in(home / "Downloads");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

}  // namespace
}  // namespace zorvane::desktop::ipc
