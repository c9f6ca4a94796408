// The updater without a network: the program's own updater from the build tree, the notice of a
// version change since the last run, the quit path's re-validation, and the signature latch.
#include "desktop/update/updater.hpp"
#include "core/store/testing/raw_db.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/app/desktop_fixture.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/lifecycle/launch.hpp"
#include "desktop/shell/test_support.hpp"
#include "desktop/update/updater_test_support.hpp"

namespace zorvane::desktop {
namespace {

using testing::ProcessLog;
using testing::TempDir;
using testing::UpdaterApp;

// Runs this test program again, from a link (or a copy) in a folder named "build", with only the
// current test: the copy's kind is read from its executable's path, so the case holds wherever the
// build tree is (a build configured with `cmake -B out` has no such folder). True when the run
// under the link is the current one.
bool run_from_a_build_folder(const TempDir& tmp) {
  // The child finds this variable set and goes on to the test body. Without it the child would
  // start a child of its own, and so on without end.
  if (std::getenv("ZORVANE_TEST_FROM_BUILD_FOLDER")) return true;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto dir = tmp.path() / "build";
  std::filesystem::create_directories(dir);
  const auto exe = dir / self.filename();
  std::error_code ec;
  // A hard link, because /proc/self/exe resolves a symbolic link to its target and the path would
  // lose the "build" folder. Hard links cannot cross file systems, so a copy is the fallback when
  // the temporary folder is on another one.
  std::filesystem::create_hard_link(self, exe, ec);
  if (ec) std::filesystem::copy_file(self, exe);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env_text{"ZORVANE_TEST_FROM_BUILD_FOLDER=1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  // The pointers are taken only once all strings are in place: growing the vector moves the
  // strings, and a short one keeps its characters inside itself, so an earlier pointer would
  // dangle.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  // Everything that allocates is done before the fork. The child of a process with several threads
  // may only make async-signal-safe calls until it executes the new program, and execve and _exit
  // are such calls.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // An execve that fails ends the child with 127, so it is reported here like a failed test, as is
  // a child killed by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run from " << exe << " failed";
  return false;
}

TEST(Updater, TheProgramRunFromTheBuildTreeIsADevelopmentBuild) {
  TempDir tmp;
  // The parent stops here, with the child's result already checked; the child runs the rest.
  if (!run_from_a_build_folder(tmp)) return;
  testing::Desktop desktop(tmp, {"zorvane", "--autostart"}, MapEnvironment{{"XDG_CONFIG_HOME", (tmp.path() / "config").string()}});
  ASSERT_TRUE(desktop.start());
  // The first literal ends inside an open quote, so the version text lands between the quotes of
  // "currentVersion". The null "lastCheckedAt" must also survive the requested check below.
  const std::string want = R"({"state":"unsupported","reason":"development_build","channel":"stable","currentVersion":")" +
                           std::string(kAppVersion) + R"(","lastCheckedAt":null})";
  EXPECT_EQ(testing::invoke_through_app(desktop.app(), "update_status", "{}"), (ipc::Reply{true, want}));
  // A check asked for by the user changes nothing and answers the same status.
  EXPECT_EQ(testing::invoke_through_app(desktop.app(), "check_for_updates", "{}"), (ipc::Reply{true, want}));
  EXPECT_EQ(desktop.services()->updater.get()->ready_version(), std::nullopt);
  EXPECT_EQ(desktop.stop(), 0);
}

TEST(Updater, AVersionChangeSinceTheLastRunIsLoggedAndShownOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // "last_run_version" before the start
    std::string locale;
    std::string notice;  // "" for none
  };
  const Case cases[] = {
      {"first run", std::nullopt, "en", ""},
      {"updated", "1.1.0", "en", "Updated from 1.1.0 to 1.2.0."},
      {"updated, in Chinese", "1.2.0-beta.1", "zh-CN", "已从 1.2.0-beta.1 更新到 1.2.0。"},
      {"same version", "1.2.0", "en", ""},
      {"downgraded", "1.3.0", "en", ""},
      {"not a version", "banana", "en", ""},
  };
  for (const auto& c : cases) {
    // A new folder and store for each case, so the version one case records is not the last run of
    // the next.
    TempDir tmp;
    UpdaterApp app(tmp.path(), c.locale);
    if (c.stored) {
      ASSERT_TRUE(app.store().swap_last_run_version(*c.stored)) << c.name;
    }
    UpdaterConfig config;
    config.running = *update::parse_version("1.2.0");
    // The default kind, a development build, does not record its version, so another kind is
    // needed here.
    config.kind = update::InstallKind::PortableCopy;
    // Taken before the start, so that log lines of earlier cases are not counted.
    const auto mark = ProcessLog::mark();
    app.add(std::move(config))->start();
    ASSERT_TRUE(testing::eventually([&] {
      auto w = zorvane::store::StoreAccess::writer(app.store());
      // The running version replaces whatever was stored, even where no notice is due: "1.3.0" and
      // "banana" both end as "1.2.0".
      auto stored = w->exists("SELECT 1 FROM kv WHERE k = 'last_run_version' AND CAST(v AS TEXT) = '1.2.0'");
      return stored && *stored;
    })) << c.name;
    if (c.notice.empty()) {
      EXPECT_TRUE(app.notifications().empty()) << c.name;
      for (const auto& m : ProcessLog::messages_since(mark)) EXPECT_EQ(m.find("updated from"), std::string::npos) << c.name;
    } else {
      // Waited for on its own, since the stored version can be seen before the notice is shown.
      ASSERT_TRUE(testing::eventually([&] { return !app.notifications().empty(); })) << c.name;
      // Comparing the whole list also fails on a second notice.
      EXPECT_EQ(app.notifications(), std::vector<std::string>{c.notice}) << c.name;
      // The log line stays in English whatever the locale: the Chinese case logs "updated from
      // 1.2.0-beta.1 to 1.2.0".
      EXPECT_TRUE(ProcessLog::contains(mark, "INFO updated from " + *c.stored + " to 1.2.0")) << c.name;
    }
  }
}

TEST(Updater, TheQuitPathKeepsOnlyAnUpdateItMayStillInstall) {
  struct Case {
    const char* name;
    std::string running;
    std::optional<store::UpdateChannel> channel;
    std::string held;
    bool installable;
  };
  // With no configured channel the running version decides: 1.2.0 follows stable and refuses
  // 1.3.0-beta.1 although it is greater, while 1.2.0-beta.3 follows beta and accepts 1.2.0-beta.4.
  // A configured channel wins over that, as the last case shows.
  const Case cases[] = {
      {"newer", "1.2.0", std::nullopt, "1.3.0", true},
      {"same version", "1.2.0", std::nullopt, "1.2.0", false},
      {"older", "1.2.0", std::nullopt, "1.1.9", false},
      {"pre-release on stable", "1.2.0", std::nullopt, "1.3.0-beta.1", false},
      {"pre-release on beta", "1.2.0", store::UpdateChannel::Beta, "1.3.0-beta.1", true},
      {"beta build follows beta", "1.2.0-beta.3", std::nullopt, "1.2.0-beta.4", true},
      {"beta build set to stable", "1.2.0-beta.3", store::UpdateChannel::Stable, "1.2.0-beta.4", false},
  };
  for (const auto& c : cases) {
    UpdaterConfig config;
    config.running = *update::parse_version(c.running);
    config.configured_channel = c.channel;
    Updater updater(std::move(config));
    // Declared after the updater, so it is destroyed first and releases the mutex while the
    // updater still exists.
    auto locked = updater.lock();
    locked.hold(held_update(c.held));
    auto taken = locked.take_ready();
    ASSERT_TRUE(taken) << c.name;
    EXPECT_EQ(locked.installable(*taken), c.installable) << c.name;
    // Taking moves the update out, so a second take finds none.
    EXPECT_FALSE(locked.take_ready()) << c.name;
  }
  // A build without an update key verifies nothing.
  Updater keyless;
  auto checked = keyless.verify_again(held_update("1.3.0"));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text, "the update public key is not a minisign public key");
  // A missing key is told apart from a signature that does not verify; only the latter kind sets
  // the latch.
  EXPECT_FALSE(checked.error().signature);
}

TEST(Updater, AFailedInstallShowsTheErrorAndASignatureFailureStopsFurtherChecks) {
  TempDir tmp;
  UpdaterApp app(tmp.path());
  UpdaterConfig config;
  config.running = *update::parse_version("1.2.0");
  config.kind = update::InstallKind::Installed;
  config.base = "https://127.0.0.1:9";  // never asked: the latch answers first
  auto updater = app.add(std::move(config));
  EXPECT_EQ(updater->status().state, ipc::UpdateState::Idle);

  // The temporary lock lives until the end of this statement, so the mutex is free again when
  // status() takes it on the next line. With false the state becomes an error but the latch stays
  // unset.
  updater->lock().install_failed("the update package is damaged", false);
  EXPECT_EQ(updater->status(), UpdateStatus::error("the update package is damaged", {store::UpdateChannel::Stable, "1.2.0", std::nullopt}));

  // With true the latch is set as well, and both checks below end without a request.
  updater->lock().install_failed("the update signature does not verify", true);
  auto manual = testing::run_check(app, *updater, true);
  ASSERT_FALSE(manual.has_value());
  // A manual check fails with a sentence meant for the user, not with the text given to
  // install_failed.
  EXPECT_EQ(manual.error(), "Update signature verification failed. Restart Zorvane before trying again.");
  auto scheduled = testing::run_check(app, *updater, false);
  ASSERT_TRUE(scheduled.has_value());
  // A scheduled check does not fail: it returns the current status, which still carries the text
  // of the failed install.
  EXPECT_EQ(scheduled->message, "the update signature does not verify");
}

TEST(Updater, AChannelChangeOfAnUnsupportedCopyOnlyChangesTheChannelShown) {
  TempDir tmp;
  UpdaterApp app(tmp.path());
  UpdaterConfig config;
  config.running = *update::parse_version("1.2.0");
  config.kind = update::InstallKind::PortableCopy;
  auto updater = app.add(std::move(config));
  store::Settings settings;
  settings.update_channel = store::UpdateChannel::Beta;
  updater->apply_settings(settings);
  // The bridge shows PortableCopy as PortableWindows. The state stays unsupported and the last
  // check time stays empty; only the channel moves from stable to beta.
  EXPECT_EQ(updater->status(), UpdateStatus::unsupported(ipc::InstallKind::PortableWindows,
                                                         {store::UpdateChannel::Beta, "1.2.0", std::nullopt}));
}

}  // namespace
}  // namespace zorvane::desktop
