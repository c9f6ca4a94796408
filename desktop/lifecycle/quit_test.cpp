// The quit path on the memory shell with its loop running: the refusals in order and their
// notices, the capture wait, the held update's re-validation, and the install of a signed package
// into a temporary install prefix (unpacked, PREFIX/current swapped, the new version started with
// the same arguments), with both ways an install can fail.
#include "desktop/lifecycle/quit.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/store/test_support.hpp"
#include "core/update/install_record.hpp"
#include "core/update/test_signer.hpp"
#include "desktop/common/env.hpp"
#include "desktop/capture/clip_capture.hpp"
#include "desktop/lifecycle/app_parts.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/cloud/sync_runtime.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/memory/memory_windows.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/state/state.hpp"
#include "desktop/shell/test_support.hpp"
#include "desktop/update/updater.hpp"

namespace zorvane::desktop {
namespace {
namespace fs = std::filesystem;
using testing::eventually;

// A file that cannot be opened gives an empty string, not an error. The package helper also reads
// the binary archive with it, which works because text mode changes no bytes on Linux.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of its statement, so the text is on disk before the mode
// is set, and no open write handle is left that would make Linux refuse to run the file. The mode
// comes out as 0744.
void write_exec(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// SetUp builds the shell and fills the parts with state, panel and cloud sync, but the updater and
// the running loop come with start(). A test that needs an install prefix calls install_a() first,
// so XDG_CONFIG_HOME is changed before the loop thread exists.
class QuitPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<shell::MemoryBackend>();
    // The notifier and the probe are fetched here because the backend is moved into the builder
    // below and cannot be reached through this pointer afterwards.
    notices_ = backend->notifications();
    probe_ = backend->probe();
    auto built = shell::Builder(std::move(backend))
                     .notification_plugin()
                     .args({"zorvane", "--autostart"})
                     .build(shell::AppContext{"test.quit", "T", "1.2.3",
                                              {shell::WindowConfig{"settings", "settings.html", "S", 800, 600, 0, 0}}});
    ASSERT_TRUE(built);
    app_ = *built;
    store_ = store::testing::open_test_store(dir_.path() / "data");
    auto state = AppState::create(store_, [](const std::string&) { return tl::expected<void, std::string>(); });
    ASSERT_TRUE(state);
    state_ = *state;
    parts_->state.set(state_);
    panel_ = std::make_shared<PanelStatus>();
    // The panel gets null for its other two arguments: the tests drive visibility through the
    // shared status record in panel_ and show no real panel.
    auto panel = std::make_shared<Panel>(nullptr, panel_, nullptr);
    panel->set_app_state(state_);
    parts_->panel.set(panel);
    sync_ = new_sync_runtime();
    parts_->sync.set(sync_);
  }
  void TearDown() override {
    // wait_exit() has joined the loop already in the tests that quit, so this branch is for those
    // that left the program running. exit_allowed has to be set before exit(0), or the callback
    // from start() would prevent the exit and the join would hang.
    if (loop_.joinable()) {
      state_->exit_allowed.store(true);
      app_->exit(0);
      loop_.join();
    }
    state_->shut_down();
    if (old_config_) {
      // An empty saved value means the variable was not set before install_a(), so it is removed
      // again and not set to an empty string. Without a saved value install_a() never ran and the
      // environment is left alone.
      if (old_config_->empty()) unsetenv("XDG_CONFIG_HOME");
      else setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    }
  }

  // Hands the quit path an updater running 1.2.3 that trusts the test's key, then starts the loop with the
  // shell's own rule: an exit request passes only once the quit path allows it.
  void start(const std::string& channel_version = "1.2.3") {
    UpdaterConfig config;
    config.running = *update::parse_version(channel_version);
    config.kind = update::InstallKind::Installed;
    // Packages from package() are signed by the same signer_, so they verify against this key
    // unless they were spoiled.
    config.public_key = signer_.public_key_text();
    updater_ = std::make_shared<Updater>(config);
    parts_->updater.set(updater_);
    loop_ = std::thread([this] {
      // code_ is written on the loop thread and read in wait_exit() after the join, so it needs no
      // lock.
      code_ = app_->run([this](const shell::AppHandle&, shell::RunEvent& e) {
        if (e.kind() == shell::RunEventKind::ExitRequested && !state_->exit_allowed.load()) e.prevent_exit();
      });
    });
    // Returning before the loop runs would let a test post to a main thread that is not there yet.
    // The assertion ends start() alone, not the test that called it.
    ASSERT_TRUE(probe_->wait_running());
  }
  // Blocks until the quit path ends the loop, with no deadline of its own. Call it once per test,
  // since a joined thread cannot be joined again.
  int wait_exit() {
    loop_.join();
    return code_;
  }

  // A package holding `program` as "zorvane" and an "uninstall", signed for `version`.
  ReadyUpdate package(const std::string& version, const std::string& program, bool spoil = false) {
    const fs::path src = dir_.path() / ("pkg-" + version);
    // The same version may be packaged more than once in a test: the directory may exist already,
    // and the files and the archive are simply written over.
    fs::create_directories(src);
    write_exec(src / "zorvane", program);
    write_exec(src / "uninstall", "#!/bin/sh\n");
    const fs::path archive = dir_.path() / ("pkg-" + version + ".tar.gz");
    // With -C and "." the entries are relative to the package root, so "zorvane" and "uninstall"
    // lie at the top of the archive and not below a "pkg-1.3.0" directory.
    const std::string cmd = "tar -czf '" + archive.string() + "' -C '" + src.string() + "' .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    ReadyUpdate r;
    r.release.version = *update::parse_version(version);
    r.release.version_text = version;
    const std::string bytes = read_text(archive);
    r.bytes.assign(bytes.begin(), bytes.end());
    update::testing::Signer::Options o;
    // The signed comment names the version as well, for 1.3.0 "timestamp:1", a tab, then
    // "version:1.3.0", matching the release fields filled in above.
    o.trusted = "timestamp:1\tversion:" + version;
    r.release.signature = signer_.sign(bytes, o);
    // One bit of the last byte is flipped after signing, so the size and the release data stay
    // right and just the signature check can tell.
    if (spoil) r.bytes.back() ^= 1;
    return r;
  }
  // Needs start() first, because updater_ is null until then.
  void hold(ReadyUpdate r) { updater_->lock().hold(std::move(r)); }

  // PREFIX/1.2.3 with PREFIX/current pointing at it, and the install record naming it.
  fs::path install_a() {
    const fs::path prefix = dir_.path() / "prefix";
    fs::create_directories(prefix / "1.2.3");
    write_exec(prefix / "1.2.3" / "zorvane", "#!/bin/sh\n");
    write_exec(prefix / "1.2.3" / "uninstall", "#!/bin/sh\n");
    // The link target is relative, so read_symlink gives the bare version name, "1.2.3" before an
    // install and "1.3.0" after it, which is what the tests compare.
    fs::create_directory_symlink("1.2.3", prefix / "current");
    const fs::path config = dir_.path() / "config";
    fs::create_directories(config / "zorvane");
    // The prefix is made canonical before "current" is appended. Resolving the whole path would
    // follow the link and record PREFIX/1.2.3, which is not the name that gets swapped.
    std::ofstream(config / "zorvane" / "install.json")
        << update::install_record_json({fs::canonical(prefix) / "current", "zorvane"});
    if (const char* old = getenv("XDG_CONFIG_HOME")) old_config_ = old;
    else old_config_ = "";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    return fs::canonical(prefix);
  }

  void set_capture_pending(bool pending) {
    // The worker is handed to the state on the first call; later calls change just the counter it
    // shares. No real capture runs, so a pending count of 1 stays until the test sets it back.
    if (!counters_) {
      counters_ = std::make_shared<CaptureCounters>();
      state_->set_media_capture_worker(MediaCaptureWorker(counters_, std::make_shared<CaptureSenderSlot>(), nullptr,
                                                          std::make_shared<std::atomic<bool>>(false)));
    }
    counters_->pending_jobs.store(pending ? 1 : 0);
  }
  std::vector<std::string> notice_bodies() const {
    std::vector<std::string> out;
    for (const auto& [title, body] : notices_->shown()) out.push_back(body);
    return out;
  }

  // Declared first and so destroyed last, after the store and the state whose files lie in it.
  testing::TempDir dir_;
  update::testing::Signer signer_;
  shell::AppHandle app_;
  std::shared_ptr<shell::MemoryNotifier> notices_;
  std::shared_ptr<shell::MemoryBackend::Probe> probe_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<PanelStatus> panel_;
  std::shared_ptr<SyncRuntime> sync_;
  std::shared_ptr<Updater> updater_;
  // What the quit path is handed: the state, the panel and cloud sync, and the updater once started.
  std::shared_ptr<AppParts> parts_ = std::make_shared<AppParts>();
  std::shared_ptr<CaptureCounters> counters_;
  std::thread loop_;
  int code_ = -1;
  std::optional<std::string> old_config_;
};

TEST_F(QuitPathTest, RestartToUpdateRefusesInOrderAndLeavesEverythingAsItWas) {
  start();
  struct Case {
    const char* name;
    std::optional<std::string> held;  // the held update's version
    bool panel, paste, capture;
    std::string code;
    std::optional<std::string> still_held;
  };
  // The rows fix the order of the checks. "Nothing held" also has the panel and a paste set, yet
  // the missing update is reported first. The last two rows show the held update being checked
  // again: 1.2.3 is no newer than the running 1.2.3, so it is refused and dropped, while the busy
  // refusals keep 1.3.0 held.
  const Case cases[] = {
      {"nothing held", std::nullopt, true, true, false, "no_update_ready", std::nullopt},
      {"panel and paste: the panel first", "1.3.0", true, true, false, "panel_visible", "1.3.0"},
      {"paste running", "1.3.0", false, true, false, "paste_in_progress", "1.3.0"},
      {"capture outlasting the wait", "1.3.0", false, false, true, "capture_queue_busy", "1.3.0"},
      {"held version not newer", "1.2.3", false, false, false, "no_update_ready", std::nullopt},
      {"pre-release on stable", "1.3.0-beta.1", false, false, false, "no_update_ready", std::nullopt},
  };
  for (const Case& c : cases) {
    (void)updater_->lock().take_ready();
    if (c.held) hold(package(*c.held, "#!/bin/sh\n"));
    panel_->update([&](PanelStatusRecord& r) { r.visible = c.panel; });
    state_->paste_lock()->store(c.paste);
    set_capture_pending(c.capture);
    auto r = install_update_and_restart(app_, *parts_, RestartMode::RestartToUpdate);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
    EXPECT_FALSE(state_->closing.load()) << c.name;
    EXPECT_FALSE(sync_->closing.load()) << c.name;
    // This catches both mistakes: a refusal after taking the lock that forgets to release it, and
    // one that clears the lock of a paste still running.
    EXPECT_EQ(state_->paste_lock()->load(), c.paste) << c.name << ": the paste lock is as it was";
    EXPECT_EQ(updater_->ready_version(), c.still_held) << c.name;
  }
  EXPECT_TRUE(notice_bodies().empty()) << "the command shows no notices";
}

TEST_F(QuitPathTest, TheTrayShowsWhyItCannotRestart) {
  start();
  struct Case {
    bool held, panel, paste;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {false, false, false, {}},
      {true, true, false, {"Hide the panel before restarting to update."}},
      {true, false, true, {"Try again once the paste is complete."}},
  };
  for (const Case& c : cases) {
    (void)updater_->lock().take_ready();
    if (c.held) hold(package("1.3.0", "#!/bin/sh\n"));
    panel_->update([&](PanelStatusRecord& r) { r.visible = c.panel; });
    state_->paste_lock()->store(c.paste);
    // The notifier keeps what earlier rows showed, so each row is measured against the count
    // before its own call.
    const auto before = notices_->shown().size();
    restart_to_update_from_tray(app_, parts_);
    if (c.notices.empty()) {
      // The tray call reports nothing back, so the absence of a notice can be checked only after
      // giving its task some time.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(notices_->shown().size(), before);
    } else {
      ASSERT_TRUE(eventually([&] { return notices_->shown().size() > before; }));
      EXPECT_EQ(notices_->shown().back().second, c.notices.front());
    }
  }
  state_->paste_lock()->store(false);
}

TEST_F(QuitPathTest, ACaptureThatEndsWithinThreeSecondsDoesNotBlock) {
  start();
  hold(package("1.3.0", "#!/bin/sh\n", /*spoil=*/true));  // the install then fails and the program runs on
  set_capture_pending(true);
  std::thread finish([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    counters_->pending_jobs.store(0);
  });
  auto r = install_update_and_restart(app_, *parts_, RestartMode::RestartToUpdate);
  // Joined before the first assertion: a fatal failure returns from the test, and destroying a
  // thread that is still joinable ends the process.
  finish.join();
  ASSERT_FALSE(r);
  // The capture ends after 0.7 s, inside the wait, so the attempt goes on to the spoiled package.
  // Its exact error is checked in another test.
  EXPECT_NE(r.error(), "capture_queue_busy");
}

TEST_F(QuitPathTest, QuitAndExitRequestsDuringAPasteAreDeferred) {
  start();
  state_->paste_lock()->store(true);
  start_quit_task(app_, parts_, true);  // the tray's Quit
  ASSERT_TRUE(eventually([&] { return !notices_->shown().empty(); }));
  EXPECT_EQ(notice_bodies(), (std::vector<std::string>{"Try again once the paste is complete."}));
  start_quit_task(app_, parts_, false);  // an exit request: no notice
  // The count must still be 1 after the second request, so that request gets time to show a notice
  // wrongly before it is looked at.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(notices_->shown().size(), 1u);
  EXPECT_FALSE(state_->closing.load());
  EXPECT_TRUE(app_->run_on_main_thread([] {})) << "still running";
  state_->paste_lock()->store(false);
}

TEST_F(QuitPathTest, QuitWithThePanelShownQuitsWithoutInstalling) {
  const fs::path prefix = install_a();
  start();
  hold(package("1.3.0", "#!/bin/sh\n"));
  panel_->update([&](PanelStatusRecord& r) { r.visible = true; });
  start_quit_task(app_, parts_, true);
  EXPECT_EQ(wait_exit(), 0);
  // A visible panel refuses a restart to update but not a plain Quit, which goes on and leaves the
  // update out. Neither the link nor a 1.3.0 directory may have changed.
  EXPECT_EQ(fs::read_symlink(prefix / "current"), "1.2.3");
  EXPECT_FALSE(fs::exists(prefix / "1.3.0"));
  auto held = updater_->lock().take_ready();  // the App has let its states go by now
  ASSERT_TRUE(held) << "held until the process ends";
  EXPECT_EQ(held->release.version_text, "1.3.0");
  EXPECT_TRUE(state_->workers_shut_down());
}

TEST_F(QuitPathTest, RestartInstallsTheNewVersionAndStartsItWithTheSameArguments) {
  const fs::path prefix = install_a();
  const fs::path marker = dir_.path() / "started";
  const fs::path engine = dir_.path() / "engine";
  // What this process set for its web engine only is not handed to the new version.
  set_for_web_engine("ZORVANE_TEST_ENGINE_ONLY", "engine");
  start();
  // The script writes the engine file before the marker, so a filled marker means the engine file
  // is complete too. "${NAME-unset}" prints "unset" only when the variable is missing, not when it
  // is empty.
  hold(package("1.3.0", "#!/bin/sh\necho \"${ZORVANE_TEST_ENGINE_ONLY-unset}\" > '" + engine.string() +
                            "'\necho \"$@\" > '" + marker.string() + "'\n"));
  auto r = install_update_and_restart(app_, *parts_, RestartMode::RestartToUpdate);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(wait_exit(), 0);
  ::unsetenv("ZORVANE_TEST_ENGINE_ONLY");
  EXPECT_EQ(fs::read_symlink(prefix / "current"), "1.3.0");
  EXPECT_TRUE(fs::exists(prefix / "1.2.3" / "zorvane")) << "kept for a rollback";
  // The shell creates the marker before echo writes to it, so existence alone could be seen too
  // early and read as empty.
  ASSERT_TRUE(eventually([&] { return fs::exists(marker) && !read_text(marker).empty(); }));
  EXPECT_EQ(read_text(marker), "--autostart\n");
  EXPECT_EQ(read_text(engine), "unset\n");
  EXPECT_FALSE(state_->paste_lock()->load());
}

TEST_F(QuitPathTest, QuitInstallsAHeldUpdateWithoutRestarting) {
  const fs::path prefix = install_a();
  const fs::path marker = dir_.path() / "started";
  start();
  hold(package("1.3.0", "#!/bin/sh\ntouch '" + marker.string() + "'\n"));
  start_quit_task(app_, parts_, true);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(fs::read_symlink(prefix / "current"), "1.3.0");
  // The held program would create the marker if it were started; the pause gives a wrong start
  // time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(QuitPathTest, AFailedInstallBeforeShutDownLeavesTheProgramRunning) {
  const fs::path prefix = install_a();
  start();
  hold(package("1.3.0", "#!/bin/sh\n", /*spoil=*/true));
  auto r = install_update_and_restart(app_, *parts_, RestartMode::RestartToUpdate);
  ASSERT_FALSE(r);
  // The signature is checked before anything is unpacked or shut down, so this failure can be
  // undone: the flags and the paste lock are back, and the status carries the same text as the
  // result.
  EXPECT_EQ(r.error(), "the update signature does not verify");
  const auto status = updater_->status();
  EXPECT_EQ(status.state, ipc::UpdateState::Error);
  EXPECT_EQ(status.message, "the update signature does not verify");
  EXPECT_FALSE(state_->closing.load());
  EXPECT_FALSE(sync_->closing.load());
  EXPECT_FALSE(state_->paste_lock()->load());
  EXPECT_FALSE(state_->workers_shut_down());
  EXPECT_EQ(fs::read_symlink(prefix / "current"), "1.2.3");
  EXPECT_FALSE(fs::exists(prefix / "1.3.0"));
  EXPECT_TRUE(app_->run_on_main_thread([] {})) << "still running";
}

// The application that goes on after a failed install still hears of its pairing runs: cloud
// sync's notices reach the settings page as before the attempt.
TEST_F(QuitPathTest, AFailedInstallKeepsThePairingNoticesComing) {
  install_a();
  start();
  // The fixture's sync_ has no account behind it for this purpose, so the test makes a full
  // runtime and puts it into its own parts beside the shared state, panel and updater.
  auto sync = make_sync_runtime(store_, std::make_shared<platform::MemoryCredentialStore>(), dir_.path() / "data",
                                std::make_shared<AutoDownloadMarker>(dir_.path() / "data"));
  AppParts parts;
  parts.state.set(state_);
  parts.panel.set(parts_->panel.get());
  parts.updater.set(updater_);
  parts.sync.set(sync);
  // The window is fetched on the main thread before the attempt, so there is a settings page whose
  // events can be read later.
  ASSERT_TRUE(run_on_main_thread_wait(*app_, [this] { (void)app_->window("settings"); }));
  subscribe_core_events(sync, app_);
  hold(package("1.3.0", "#!/bin/sh\n", /*spoil=*/true));
  ASSERT_FALSE(install_update_and_restart(app_, parts, RestartMode::RestartToUpdate));
  EXPECT_FALSE(sync->closing.load());

  sync->account->notify_text("PAIR-1");
  const auto heard = [&] {
    const auto events = probe_->windows->window("settings")->page_events();
    return std::find(events.begin(), events.end(), std::make_pair(std::string("pairing_changed"),
                                                                  std::string(R"({"pairingId":"PAIR-1"})"))) != events.end();
  };
  EXPECT_TRUE(eventually(heard)) << "the settings page no longer hears of pairings";
  // TearDown does not know this runtime, so the test runs its exit hook and shuts it down itself.
  sync_exit_hook(*sync);
  sync->runtime->shutdown();
}

TEST_F(QuitPathTest, AFailureAfterShutDownTellsTheUserAndExitsWithOne) {
  const fs::path prefix = install_a();
  // Removes just the link; PREFIX/1.2.3 stays. The package is valid, so the install gets past the
  // signature check and fails at the swap, when the workers are already stopped. The program
  // cannot go on from there, hence the notice and exit code 1.
  fs::remove(prefix / "current");
  fs::create_directory(prefix / "current");  // not a link: the swap refuses it
  start();
  hold(package("1.3.0", "#!/bin/sh\n"));
  auto r = install_update_and_restart(app_, *parts_, RestartMode::RestartToUpdate);
  ASSERT_FALSE(r);
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_TRUE(state_->workers_shut_down());
  EXPECT_EQ(notice_bodies(), (std::vector<std::string>{"Could not start the update installer. " + r.error()}));
  EXPECT_NE(r.error().find("is not a link"), std::string::npos) << r.error();
}

TEST_F(QuitPathTest, AMainThreadThatCannotGiveUpTheNameWithinFiveSecondsEndsTheProcess) {
  // The threadsafe style runs the test binary anew for the child, so it does not fork a process
  // that already has threads. start() is called only inside the child, which leaves the parent
  // without a loop to join.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The main thread sleeps 8 s against a wait of 5 s, so the deadline passes with 3 s to spare.
  // The empty pattern accepts whatever the child prints.
  EXPECT_EXIT(
      {
        start();
        (void)app_->run_on_main_thread([] { std::this_thread::sleep_for(std::chrono::seconds(8)); });
        before_installer_exit(app_, *parts_);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zorvane::desktop
