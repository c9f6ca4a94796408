#include "desktop/app/lib.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/store/history/delete.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/history/history_testing.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/search.hpp"
#include "core/store/history/tools.hpp"
#include "core/store/history/internal/delete.hpp"
#include "desktop/app/desktop_fixture.hpp"
#include "desktop/hotkeys/hotkeys.hpp"
#include "desktop/lifecycle/launch.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/windows/onboarding_window.hpp"
#include "desktop/shell/wait_clock.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zorvane::desktop {
namespace {

using testing::Desktop;
using testing::eventually;
using testing::kSecretWindow;
using testing::kXclipWindow;
using testing::ProcessLog;
using testing::TempDir;

std::int64_t stored_items(const std::filesystem::path& dir) {
  auto s = store::open_store(dir, store::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "T", "linux"},
                             [](const std::filesystem::path& p) { return store::dir_probe(p); });
  if (!s) {
    ADD_FAILURE() << "open_store: " << s.error().message();
    return -1;
  }
  auto conn = zorvane::store::StoreAccess::read(*(*s));
  return *store::count_items(*conn);
}

bool logged_prefix(std::uintmax_t mark, const std::string& prefix) {
  for (const auto& m : ProcessLog::messages_since(mark)) {
    if (m.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool window_visible(Desktop& d, const std::string& label) {
  auto w = d.probe().windows->window(label);
  return w && w->is_visible();
}

// Moves the clock a millisecond at a time until the panel shows; the time it took, or nullopt when
// it never showed. Stepping lets the launch task reach its pause at any point without a race.
std::optional<std::chrono::milliseconds> clock_time_until_panel(Desktop& d, shell::ManualWaitClock& clock) {
  for (std::chrono::milliseconds spent{0}; spent < std::chrono::milliseconds(20000); ++spent) {
    if (window_visible(d, "panel")) return spent;
    clock.advance(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

TEST(Desktop, StartsLogsRecordsCopiesAndShutsDownCleanly) {
  TempDir tmp;
  const auto mark = ProcessLog::mark();
  Desktop desktop(tmp, {"zorvane", "--autostart"});
  ASSERT_TRUE(desktop.start());
  ASSERT_FALSE(desktop.ready()) << "start-up failed";

  const auto data = std::filesystem::canonical(tmp.path() / "data");
  const auto messages = ProcessLog::messages_since(mark);
  const std::vector<std::string> expected = {
      "INFO Zorvane starting (pid=" + std::to_string(::getpid()) + ", log=" + ProcessLog::file().string() + ")",
      "INFO Core opened at " + data.string(),
      "INFO keychain service com.vantero.zorvane.sync." + data_dir_hash(data) + " (data directory override)",
      "INFO frameless topmost utility panel initialized",
      "INFO ClipboardWatcher started",
      "INFO global hotkey registered: Ctrl+`",
      "INFO system tray initialized (paused=false, show_permissions_item=false)",
      "INFO quiet launch; staying in the tray",
  };
  EXPECT_EQ(messages, expected);

  // A copy lands in the history; one from a blacklisted application does not.
  auto state = desktop.state();
  ASSERT_TRUE(state);
  desktop.copy("hello from xclip", kXclipWindow);
  ASSERT_TRUE(eventually([&] { return logged_prefix(mark, "INFO clipboard ingest: status=Inserted, id=Some("); }));
  store::SettingsPatch patch;
  patch.blacklist = std::vector<std::string>{"  SecretKeeper "};
  ASSERT_TRUE(state->core()->update_settings(patch));
  desktop.copy("a password", kSecretWindow);
  ASSERT_TRUE(eventually([&] { return ProcessLog::contains(mark, "INFO capture skipped (blacklisted_app)"); }));

  // A delete still pending at exit is carried out before the process ends.
  desktop.copy("delete me later", kXclipWindow);
  ASSERT_TRUE(eventually([&] {
    auto conn = zorvane::store::StoreAccess::read(*state->core());
    return *store::count_items(*conn) == 2;
  }));
  store::SearchQuery query;
  query.limit = 10;
  auto page = state->core()->search(query);
  ASSERT_TRUE(page);
  std::string doomed;
  for (const auto& item : page->items) {
    if (item.preview == "delete me later") doomed = item.id;
  }
  ASSERT_FALSE(doomed.empty());
  ASSERT_TRUE(state->pending_deletes()->schedule({doomed}, 60'000));
  state.reset();

  EXPECT_EQ(desktop.stop(), 0);
  EXPECT_EQ(stored_items(data), 1);
  EXPECT_TRUE(ProcessLog::contains(mark, "INFO panel monitors torn down"));
}

// A keyring call that never ends (a secret service that does not answer, a prompt nobody answers)
// is let go at quit: the exit request ends the program, its history closed and its quit line
// logged, while the call is still held by the keyring.
TEST(Desktop, AnExitRequestEndsTheProgramWhileAKeyringCallIsBlocked) {
  TempDir tmp;
  const auto mark = ProcessLog::mark();
  auto keyring = std::make_shared<platform::MemoryCredentialStore>();
  keyring->hold();
  Desktop desktop(tmp, {"zorvane", "--autostart"});
  desktop.use_credentials(keyring);
  ASSERT_TRUE(desktop.start());
  ASSERT_FALSE(desktop.ready()) << "start-up failed";
  ASSERT_TRUE(keyring->wait_for_blocked(1)) << "nothing asked the keyring";

  auto stopped = std::async(std::launch::async, [&] { return desktop.stop(); });
  // A guard against a hang, not a measured time: without the quit letting the call go, the stop
  // waits for it for ever.
  const bool ended = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) keyring->release();
  ASSERT_TRUE(ended) << "the exit waited for the keyring";
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_EQ(keyring->blocked(), 0u);
  EXPECT_TRUE(ProcessLog::contains(mark, "INFO panel monitors torn down"));
  EXPECT_GE(stored_items(std::filesystem::canonical(tmp.path() / "data")), 0);
}

TEST(Desktop, TheStartLineGivesTheLogFilesFullPathForARelativeLogDirectory) {
  TempDir tmp;
  const auto relative = std::filesystem::relative(ProcessLog::dir(), std::filesystem::current_path());
  ASSERT_TRUE(relative.is_relative());
  const auto mark = ProcessLog::mark();
  Desktop desktop(tmp, {"zorvane", "--autostart"}, MapEnvironment{{"ZORVANE_LOG_DIR", relative.string()}});
  ASSERT_TRUE(desktop.start());
  EXPECT_EQ(desktop.stop(), 0);
  const std::string head = "INFO Zorvane starting (pid=" + std::to_string(::getpid()) + ", log=";
  std::optional<std::filesystem::path> logged;
  for (const auto& m : ProcessLog::messages_since(mark)) {
    if (m.rfind(head, 0) == 0 && m.back() == ')') logged = m.substr(head.size(), m.size() - head.size() - 1);
  }
  ASSERT_TRUE(logged);
  EXPECT_TRUE(logged->is_absolute()) << *logged;
  EXPECT_TRUE(std::filesystem::equivalent(*logged, ProcessLog::file())) << *logged;
}

TEST(Desktop, AFailingStartUpStepEndsStartUpWithItsErrorAndOverwritesNothing) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  {
    const auto mark = ProcessLog::mark();
    MapEnvironment env{{"ZORVANE_DATA_DIR", (tmp.path() / "file" / "data").string()}};
    Desktop desktop(tmp, {"zorvane"}, env);
    EXPECT_EQ(desktop.run_to_end(), 1);
    EXPECT_TRUE(ProcessLog::contains(mark, "ERROR start-up failed: could not prepare data directory " +
                                               (tmp.path() / "file" / "data").string() + ": Not a directory"));
  }
  {
    const auto data = tmp.path() / "broken";
    ASSERT_EQ(stored_items(data), 0);  // creates the database
    {
      auto s = store::open_store(data, store::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "T", "linux"},
                                 [](const std::filesystem::path& p) { return store::dir_probe(p); });
      ASSERT_TRUE(s);
      auto w = zorvane::store::StoreAccess::writer(*(*s));
      ASSERT_TRUE(w->execute("INSERT OR REPLACE INTO kv (k, v) VALUES ('settings', CAST('{not json' AS BLOB))"));
    }
    const auto mark = ProcessLog::mark();
    MapEnvironment env{{"ZORVANE_DATA_DIR", data.string()}};
    Desktop desktop(tmp, {"zorvane"}, env);
    EXPECT_EQ(desktop.run_to_end(), 1);
    EXPECT_TRUE(logged_prefix(mark, "ERROR start-up failed: Core::open failed: serialization error: "));
    auto s = store::open_store(data, store::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "T", "linux"},
                               [](const std::filesystem::path& p) { return store::dir_probe(p); });
    ASSERT_TRUE(s);
    auto conn = zorvane::store::StoreAccess::read(*(*s));
    auto row = conn->query_row("SELECT CAST(v AS TEXT) FROM kv WHERE k = 'settings'",
                               [](const store::sql::Statement& st) { return st.get_text(0); });
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, std::optional<std::string>("{not json"));
  }
}

// A history file that cannot be opened, read or written ends start-up with a dialog in the UI
// language that names the file, keeps the store's own error, says what the user can do and names
// the log; the log names the file too. The file is left byte for byte as it was.
TEST(Desktop, AnUnusableHistoryEndsStartUpWithADialogNamingTheFileAndWhatToDo) {
  using Damage = std::function<void(const std::filesystem::path& db)>;
  const auto page_size = [](const std::filesystem::path& db) -> std::int64_t {
    auto conn = store::sql::Connection::open(db, store::sql::OpenMode::ReadOnly);
    if (!conn) return 0;
    auto v = (*conn)->query_row("PRAGMA page_size", [](const store::sql::Statement& r) { return r.get_i64(0); });
    return v && *v ? **v : 0;
  };
  const auto overwrite = [](const std::filesystem::path& db, std::int64_t from, std::int64_t bytes) {
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(from);
    const std::string junk(static_cast<std::size_t>(bytes), '\xA5');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(file.good());
  };
  struct Case {
    const char* name;
    bool seeded;  // a real history of 300 items first, then the damage
    Damage damage;
  };
  const Case cases[] = {
      {"not a database", false, [](const std::filesystem::path& db) { std::ofstream(db) << std::string(8192, 'x'); }},
      {"truncated", true, [&](const std::filesystem::path& db) { std::filesystem::resize_file(db, page_size(db) * 2); }},
      {"damaged page 1", true, [&](const std::filesystem::path& db) { overwrite(db, 100, page_size(db) - 100); }},
      // What SQLite meets for a file it may not open, also as root (who reads a mode 000 file).
      {"cannot be opened", false, [](const std::filesystem::path& db) { std::filesystem::create_directories(db / "x"); }},
  };
  for (const std::string language : {"en", "zh-CN"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(language + ": " + c.name);
      TempDir tmp;
      const auto data = tmp.path() / "data";
      std::filesystem::create_directories(data);
      const auto db = data / std::string(store::kDatabaseFileName);
      if (c.seeded) {
        auto seeded = store::open_store(data, store::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "T", "linux"},
                                        [](const std::filesystem::path& p) { return store::dir_probe(p); });
        ASSERT_TRUE(seeded) << seeded.error().message();
        for (int k = 0; k < 300; ++k) store::testing::capture_text(**seeded, "seeded " + std::to_string(k), 1000 + k);
      }
      c.damage(db);
      const auto before = std::filesystem::is_regular_file(db) ? std::filesystem::file_size(db) : 0;
      const auto mark = ProcessLog::mark();
      MapEnvironment env;
      env.set("ZORVANE_LOCALE", language);
      Desktop desktop(tmp, {"zorvane", "--autostart"}, env);
      EXPECT_EQ(desktop.run_to_end(), 1);
      const std::string file = (std::filesystem::canonical(data) / std::string(store::kDatabaseFileName)).string();
      ASSERT_EQ(desktop.fatal_errors().size(), 1u);
      EXPECT_EQ(desktop.fatal_headlines(),
                std::vector<std::string>{language == "en" ? "Zorvane could not start" : "Zorvane 无法启动"});
      const std::string& shown = desktop.fatal_errors()[0];
      const bool english = language == "en";
      const auto has = [&](const std::string& part) { return shown.find(part) != std::string::npos; };
      EXPECT_TRUE(has((english ? "history file " : "历史文件 ") + file)) << shown;
      EXPECT_TRUE(has("\n\nCore::open failed: ")) << shown;
      EXPECT_TRUE(has(english ? "free some space" : "释放一些空间")) << shown;
      EXPECT_TRUE(has(english ? "move the file" : "移到另一个文件夹并保留")) << shown;
      EXPECT_TRUE(shown.ends_with((english ? "\n\nLog file: " : "\n\n日志文件：") + ProcessLog::file().string())) << shown;
      EXPECT_TRUE(logged_prefix(mark, "ERROR start-up failed: Core::open failed: "));
      bool names_file = false;
      for (const auto& m : ProcessLog::messages_since(mark)) {
        if (m.starts_with("ERROR start-up failed: ") && m.ends_with(" (history file " + file + ")")) names_file = true;
      }
      EXPECT_TRUE(names_file);
      if (std::filesystem::is_regular_file(db)) {
        EXPECT_EQ(std::filesystem::file_size(db), before);
      }
    }
  }
}

TEST(Desktop, AWatcherThatCannotStartEndsStartUpAndStopsWhatWasStarted) {
  TempDir tmp;
  const auto mark = ProcessLog::mark();
  Desktop desktop(tmp, {"zorvane"});
  desktop.clipboard().fail_listening(platform::PlatformError::watcher("no clipboard here"));
  EXPECT_EQ(desktop.run_to_end(), 1);  // returns: every worker started before was stopped
  EXPECT_TRUE(ProcessLog::contains(mark, "ERROR start-up failed: ClipboardWatcher::start failed: watcher error: no clipboard here"));
  EXPECT_FALSE(logged_prefix(mark, "INFO ClipboardWatcher started"));
  EXPECT_EQ(stored_items(std::filesystem::canonical(tmp.path() / "data")), 0);
}

TEST(Desktop, ALostClipboardIsLoggedAsAnError) {
  TempDir tmp;
  const auto mark = ProcessLog::mark();
  Desktop desktop(tmp, {"zorvane", "--autostart"});
  ASSERT_TRUE(desktop.start());
  ASSERT_FALSE(desktop.ready()) << "start-up failed";
  desktop.clipboard().lose(platform::PlatformError::watcher("lost the connection to X display :9"));
  EXPECT_TRUE(eventually([&] {
    return ProcessLog::contains(mark, "ERROR clipboard watcher stopped: watcher error: lost the connection to X display :9");
  }));
  EXPECT_EQ(desktop.stop(), 0);
}

TEST(Desktop, ASecondLaunchIsHandedToTheRunningInstance) {
  TempDir tmp;
  Desktop first(tmp, {"zorvane", "--silent"});
  ASSERT_TRUE(first.start());
  const auto mark = ProcessLog::mark();
  Desktop quiet(tmp, {"zorvane", "--toggle", "--autostart"});
  EXPECT_EQ(quiet.run_to_end(), 0);
  EXPECT_EQ(ProcessLog::messages_since(mark),
            std::vector<std::string>{"INFO second instance detected (autostart); staying quiet"});
  Desktop plain(tmp, {"zorvane"});
  EXPECT_EQ(plain.run_to_end(), 0);
  // Another data directory is another installation and starts for itself.
  Desktop other(tmp, {"zorvane", "--silent"}, MapEnvironment{{"ZORVANE_DATA_DIR", (tmp.path() / "other").string()}});
  ASSERT_TRUE(other.start());
  EXPECT_FALSE(other.ready());
  EXPECT_EQ(other.stop(), 0);
  EXPECT_EQ(first.stop(), 0);
}

TEST(Desktop, AManualStartShowsOnboardingUntilItEndsThenThePanelAfterItsPause) {
  TempDir tmp;
  {
    auto clock = std::make_shared<shell::ManualWaitClock>();
    Desktop first(tmp, {"zorvane"}, {}, clock);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(eventually([&] { return window_visible(first, "onboarding"); }));
    clock->advance(std::chrono::seconds(2));
    EXPECT_FALSE(window_visible(first, "panel"));
    ASSERT_TRUE(close_onboarding_window(first.app(), first.state(), true, false));
    auto settings = first.state()->core()->read_settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->onboarding_status, store::OnboardingStatus::Skipped);
    EXPECT_EQ(settings->onboarding_version, 1U);
    EXPECT_EQ(first.stop(), 0);
  }
  {
    auto clock = std::make_shared<shell::ManualWaitClock>();
    Desktop second(tmp, {"zorvane"}, {}, clock);
    ASSERT_TRUE(second.start());
    const auto waited = clock_time_until_panel(second, *clock);
    ASSERT_TRUE(waited) << "the panel never showed";
    EXPECT_GE(*waited, std::chrono::milliseconds(600));
    EXPECT_EQ(second.probe().windows->window("onboarding"), nullptr);
    EXPECT_EQ(second.stop(), 0);
  }
  // A second launch shows the running instance's panel at once: its clock never moves.
  auto clock = std::make_shared<shell::ManualWaitClock>();
  Desktop quiet(tmp, {"zorvane", "--silent"}, {}, clock);
  ASSERT_TRUE(quiet.start());
  EXPECT_FALSE(window_visible(quiet, "panel"));
  Desktop plain(tmp, {"zorvane"});
  EXPECT_EQ(plain.run_to_end(), 0);
  EXPECT_TRUE(eventually([&] { return window_visible(quiet, "panel"); }));
  EXPECT_EQ(quiet.stop(), 0);
}

TEST(Desktop, AnOnboardingWindowThatCannotBeBuiltIsLoggedAndThePanelShown) {
  TempDir tmp;
  const auto mark = ProcessLog::mark();
  auto clock = std::make_shared<shell::ManualWaitClock>();
  Desktop desktop(tmp, {"zorvane"}, {}, clock);
  desktop.probe().windows->refuse("onboarding");
  ASSERT_TRUE(desktop.start());
  const auto waited = clock_time_until_panel(desktop, *clock);
  ASSERT_TRUE(waited) << "the panel never showed";
  EXPECT_GE(*waited, std::chrono::milliseconds(600));
  EXPECT_TRUE(ProcessLog::contains(mark, "WARN could not open onboarding: the shell has no onboarding window"));
  EXPECT_EQ(desktop.stop(), 0);
}

TEST(Desktop, TheDebugTriggerIsAnnouncedAndEndsWithTheApplication) {
  TempDir tmp;
  const auto mark = ProcessLog::mark();
  Desktop desktop(tmp, {"zorvane", "--autostart"}, MapEnvironment{{"ZORVANE_DEBUG_SHOW", "TRUE"}});
  ASSERT_TRUE(desktop.start());
  EXPECT_TRUE(ProcessLog::contains(mark, "INFO ZORVANE_DEBUG_SHOW=1 detected; scheduling debug hotkey flow in 2s"));
  EXPECT_EQ(desktop.stop(), 0);  // does not wait the two seconds out
  EXPECT_FALSE(ProcessLog::contains(mark, "INFO ZORVANE_DEBUG_SHOW firing hotkey flow now"));
}

TEST(Desktop, TheFormerDataDirectoryVariableWorksWithItsWarning) {
  TempDir tmp;
  const auto dir = tmp.path() / "former";
  const auto mark = ProcessLog::mark();
  MapEnvironment env{{"ZORVANE_DATA_DIR", "  "}, {"CLIP_DATA_DIR", dir.string()}};
  Desktop desktop(tmp, {"zorvane", "--autostart"}, env);
  ASSERT_TRUE(desktop.start());
  EXPECT_EQ(desktop.stop(), 0);
  std::size_t warnings = 0;
  for (const auto& m : ProcessLog::messages_since(mark)) {
    warnings += m == "WARN CLIP_DATA_DIR is deprecated; use ZORVANE_DATA_DIR";
  }
  // Setup warns twice (the data directory, the keychain service name); the entry's warning comes
  // before the program opens its log, but this test process has its log open already.
  EXPECT_EQ(warnings, 3u);
  const auto canonical = std::filesystem::canonical(dir);
  EXPECT_TRUE(ProcessLog::contains(mark, "INFO Core opened at " + canonical.string()));
  EXPECT_TRUE(ProcessLog::contains(
      mark, "INFO keychain service com.vantero.zorvane.sync." + data_dir_hash(canonical) + " (data directory override)"));
}

// A history of 400 texts in `data` with one page overwritten.
void seed_damaged_history(const std::filesystem::path& data, store::testing::DamagedPage page) {
  std::filesystem::create_directories(data);
  auto seeded = store::open_store(data, store::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "T", "linux"},
                                  [](const std::filesystem::path& p) { return store::dir_probe(p); });
  ASSERT_TRUE(seeded) << seeded.error().message();
  for (int k = 0; k < 400; ++k) store::testing::capture_text(**seeded, "seeded " + std::to_string(k), 1000 + k);
  const auto leaf = store::testing::page_to_damage(**seeded, page);
  ASSERT_TRUE(leaf.has_value());
  seeded->reset();
  ASSERT_TRUE(store::testing::overwrite_page(data / std::string(store::kDatabaseFileName), *leaf));
}

// What a check of a program started over a damaged history is given: the running program, the
// log's mark before the start, the history file as the program names it, and whether the UI is
// in English.
using DamagedHistoryCheck = std::function<void(Desktop& desktop, std::uintmax_t mark, const std::string& file, bool english)>;

// Runs `check` once in each UI language over a history with `page` damaged, then expects the
// program to end with code 0. A fatal failure ends the test there.
void in_each_language_over_damage(store::testing::DamagedPage page, const DamagedHistoryCheck& check) {
  for (const std::string language : {"en", "zh-CN"}) {
    SCOPED_TRACE(language);
    [&] {
      TempDir tmp;
      const auto data = tmp.path() / "data";
      ASSERT_NO_FATAL_FAILURE(seed_damaged_history(data, page));
      const auto mark = ProcessLog::mark();
      MapEnvironment env;
      env.set("ZORVANE_LOCALE", language);
      Desktop desktop(tmp, {"zorvane", "--autostart"}, env);
      ASSERT_TRUE(desktop.start());
      ASSERT_FALSE(desktop.ready()) << "start-up failed";
      const std::string file = (std::filesystem::canonical(data) / std::string(store::kDatabaseFileName)).string();
      check(desktop, mark, file, language == "en");
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_EQ(desktop.stop(), 0);
    }();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A history with a damaged page: the program starts and keeps running, tells the user once (in
// the UI's language) however often the damage is met, records copies and ends with code 0.
TEST(Desktop, ADamagedHistoryIsToldOnceAndTheProgramGoesOn) {
  in_each_language_over_damage(store::testing::DamagedPage::ItemsMiddleLeaf, [](Desktop& desktop, std::uintmax_t mark,
                                                                                 const std::string& file, bool english) {
    ASSERT_TRUE(eventually([&] { return !desktop.notifications().shown().empty(); }));
    EXPECT_EQ(desktop.notifications().shown().front(),
              (std::pair<std::string, std::string>{"Zorvane", database_damaged_text(english, file)}));
    EXPECT_TRUE(ProcessLog::contains(mark, "INFO telling the user the history file is damaged: " + file));

    // Reads that meet the damage again, and copies, which are still recorded.
    auto state = desktop.state();
    ASSERT_TRUE(state);
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(state->core()->export_page(0, 1000).has_value());
    desktop.copy("a copy after the damage", kXclipWindow);
    ASSERT_TRUE(eventually([&] { return logged_prefix(mark, "INFO clipboard ingest: status=Inserted, id=Some("); }));
    state.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a second notice, were one sent
    EXPECT_EQ(desktop.notifications().shown().size(), 1u);
  });
}

// The page under the settings damaged: the program starts with the default settings held in memory
// (a damaged row is not settings it can judge), tells the user once that the history is damaged,
// records copies and ends with code 0.
TEST(Desktop, ADamagedSettingsPageStartsWithTheDefaultsAndIsToldOnce) {
  in_each_language_over_damage(store::testing::DamagedPage::KvPage, [](Desktop& desktop, std::uintmax_t mark,
                                                                        const std::string& file, bool english) {
    ASSERT_TRUE(eventually([&] { return !desktop.notifications().shown().empty(); }));
    EXPECT_EQ(desktop.notifications().shown().front(),
              (std::pair<std::string, std::string>{"Zorvane", database_damaged_text(english, file)}));
    auto state = desktop.state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->core()->settings(), store::Settings{});
    desktop.copy("a copy over a damaged settings page", kXclipWindow);
    ASSERT_TRUE(eventually([&] { return logged_prefix(mark, "INFO clipboard ingest: status=Inserted, id=Some("); }));
    state.reset();
    EXPECT_EQ(desktop.notifications().shown().size(), 1u);
  });
}

// Damage where new rows go: every copy fails. The user is told once that the history is damaged
// and once, at the first copy that cannot be saved, that new copies are not being saved (in the
// UI's language); the program goes on and ends with code 0.
TEST(Desktop, CopiesTheDamagedHistoryCannotSaveAreToldOnce) {
  in_each_language_over_damage(store::testing::DamagedPage::ItemsLastLeaf, [](Desktop& desktop, std::uintmax_t mark,
                                                                               const std::string& file, bool english) {
    for (int k = 0; k < 3; ++k) {
      desktop.copy("a copy after the damage " + std::to_string(k), kXclipWindow);
      ASSERT_TRUE(eventually([&] {
        const auto lines = ProcessLog::all_messages_since(mark);
        return std::count_if(lines.begin(), lines.end(), [](const std::string& m) {
                 return m.starts_with("ERROR clipboard ingest error: ");
               }) > k;
      }));
    }
    ASSERT_TRUE(eventually([&] { return desktop.notifications().shown().size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a third notice, were one sent
    // In either order: the damage is told once the store's thread sends it, the copy as it fails.
    auto shown = desktop.notifications().shown();
    std::sort(shown.begin(), shown.end());
    auto expected = std::vector<std::pair<std::string, std::string>>{{"Zorvane", database_damaged_text(english, file)},
                                                                     {"Zorvane", copies_not_saved_text(english, file)}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(ProcessLog::contains(mark, "INFO telling the user new copies are not being saved to the damaged history file: " + file));
  });
}

TEST(Desktop, TheCaptureFilterFollowsTheSettings) {
  store::Settings s;
  s.blacklist = {"  KeePassXC ", "", "   ", "ÉDITEUR"};
  s.paused = true;
  s.record_files = false;
  auto f = capture_filter_from_settings(s);
  EXPECT_EQ(f.blacklist, (std::vector<std::string>{"keepassxc", "éditeur"}));
  EXPECT_TRUE(f.paused);
  EXPECT_TRUE(f.record_images);
  EXPECT_FALSE(f.record_files);
  EXPECT_EQ(normalize_hotkey("  Alt+Backquote "), "Ctrl+`");
  EXPECT_EQ(normalize_hotkey(" Ctrl+Shift+V "), "Ctrl+Shift+V");
}

}  // namespace
}  // namespace zorvane::desktop
