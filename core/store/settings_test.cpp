#include "core/store/settings.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>

#include "core/store/store.hpp"
#include "core/store/test_support.hpp"
#include "core/store/internal/sync_state.hpp"
#include "base/log.hpp"

namespace zorvane::store {
namespace {

using testing::kv_text;
using testing::StoreTest;

constexpr std::string_view kDefaultJson =
    R"({"maxItems":10000,"maxAgeDays":null,"recordImages":true,"syncImages":true,"wifiOnlyImages":true,)"
    R"("syncFiles":false,"syncFilesMaxMb":25,"syncFileFilter":"exclude",)"
    R"("syncFileExclude":["exe","msi","dmg","pkg","iso","app"],"syncFileInclude":[],"autoDownloadMb":null,)"
    R"("recordFiles":true,"paused":false,"hotkey":"Alt+Backquote","launchAtLogin":false,"blacklist":[],)"
    R"("collapseAfterPaste":true,"collapseOnBlur":true,"updateChannel":null,"autoCheckUpdates":true,)"
    R"("onboardingStatus":null,"onboardingVersion":0,"permissionSnoozedUntil":{},"lastSeenOsVersion":"",)"
    R"("permissionsSeen":[],"resumeTarget":null})";

TEST(SettingsJsonTest, EmptyObjectReadsAsDefaultsAndWritesEveryKeyInOrder) {
  auto s = parse_settings("{}");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(*s, Settings{});
  EXPECT_EQ(settings_to_json(*s).value(), kDefaultJson);
}

TEST(SettingsJsonTest, StoredTextRoundTripsExactly) {
  const std::string text =
      R"({"maxItems":0,"maxAgeDays":30,"recordImages":false,"syncImages":false,"wifiOnlyImages":false,)"
      R"("syncFiles":true,"syncFilesMaxMb":100,"syncFileFilter":"include","syncFileExclude":[],)"
      R"("syncFileInclude":["pdf","txt"],"autoDownloadMb":5,"recordFiles":false,"paused":true,)"
      R"("hotkey":"Ctrl+Shift+V","launchAtLogin":true,"blacklist":["KeePass","1Password"],)"
      R"("collapseAfterPaste":false,"collapseOnBlur":false,"updateChannel":"beta","autoCheckUpdates":false,)"
      R"("onboardingStatus":"skipped","onboardingVersion":3,)"
      R"("permissionSnoozedUntil":{"accessibility":7,"localNetwork":5},"axGrantedIdentity":"id-1",)"
      R"("lastSeenOsVersion":"12.1","permissionsSeen":["accessibility","notifications"],)"
      R"("resumeTarget":"settings:permissions"})";
  auto s = parse_settings(text);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(settings_to_json(*s).value(), text);
}

TEST(SettingsJsonTest, ReadingRules) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view written_fragment;  // must appear in the text written back
  };
  const Case cases[] = {
      {R"({"maxItems":500})", true, R"("maxItems":500,"maxAgeDays":null)"},
      {R"({"syncFileFilter":{"include":null}})", true, R"("syncFileFilter":"include")"},
      {R"({"updateChannel":null})", true, R"("updateChannel":null)"},
      {R"({"axGrantedIdentity":null})", true, R"("lastSeenOsVersion")"},
      {R"({"permissionsSeen":["notifications","accessibility","notifications"]})", true,
       R"("permissionsSeen":["accessibility","notifications"])"},
      {R"({"permissionSnoozedUntil":{"localNetwork":5,"accessibility":7}})", true,
       R"("permissionSnoozedUntil":{"accessibility":7,"localNetwork":5})"},
      {R"({"permissionSnoozedUntil":{"pasteboard":1,"pasteboard":2}})", true, R"({"pasteboard":2})"},
      {R"({"permissionSnoozedUntil":{"notifications":18446744073709551615}})", true,
       R"({"notifications":18446744073709551615})"},
      {R"({"permissionSnoozedUntil":{"notifications":18446744073709551616}})", false, ""},
      {R"({"maxItems":4294967295,"autoDownloadMb":null,"resumeTarget":"onboarding:2"})", true,
       R"("maxItems":4294967295,)"},
      {R"({"onboardingStatus":{"completed":null},"updateChannel":"stable"})", true,
       R"("updateChannel":"stable","autoCheckUpdates":true,"onboardingStatus":"completed")"},
      {R"({"lastSeenOsVersion":"1","lastSeenOsVersion":"2"})", false, ""},
      {R"({"resumeTarget":"onboarding:3"})", false, ""},
      {R"({"unknownKey":[1,{"x":2}],"maxItems":1})", true, R"("maxItems":1,)"},
      {"{\"maxItems\":2}  \r\n\t", true, R"("maxItems":2,)"},
      {R"({"updateChannel":"nightly"})", false, ""},
      {R"({"maxItems":-1})", false, ""},
      {R"({"maxItems":1.5})", false, ""},
      {R"({"maxItems":4294967296})", false, ""},
      {R"({"maxItems":1,"maxItems":2})", false, ""},
      {R"({"permissionsSeen":["camera"]})", false, ""},
      {R"({"permissionSnoozedUntil":{"camera":1}})", false, ""},
      {R"({"paused":1})", false, ""},
      {R"({"maxItems":5} x)", false, ""},
      {R"({"maxItems":5)", false, ""},
      {"[]", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_settings(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << (s ? std::string() : s.error());
    if (!c.ok) continue;
    const std::string back = settings_to_json(*s).value();
    EXPECT_NE(back.find(c.written_fragment), std::string::npos) << back;
    EXPECT_EQ(back.find("axGrantedIdentity"), std::string::npos);
  }
}

TEST(SettingsJsonTest, EqualityIsFieldByFieldListsInOrder) {
  Settings a;
  a.blacklist = {"x", "y"};
  Settings b = a;
  EXPECT_EQ(a, b);
  b.blacklist = {"y", "x"};
  EXPECT_NE(a, b);
  b = a;
  b.onboarding.last_seen_os_version = "1";
  EXPECT_NE(a, b);
}

TEST(WindowStateJsonTest, Reading) {
  struct Case {
    std::string_view text;
    std::optional<WindowState> expected;  // none: the text does not read
  };
  WindowState sized;
  sized.size = WindowSize{1, 2};
  WindowState positioned;
  positioned.positions = {{"DP-1@1.00", {3.5, -4}}};
  const Case cases[] = {
      {"{}", WindowState{}},
      {R"({"size":null,"positions":{}})", WindowState{}},
      {R"({"size":{"w":1,"h":2}})", sized},
      {R"([{"w":1,"h":2},{}])", sized},
      {R"({"positions":{"DP-1@1.00":{"x":3.5,"y":-4,"extra":true}},"other":1})", positioned},
      {R"({"size":{"w":1,"h":2},"size":{"w":1,"h":2}})", std::nullopt},
      {R"({"size":{"w":1}})", std::nullopt},
      {R"({"size":{"w":1,"h":2,"w":3}})", std::nullopt},
      {R"({"positions":{"DP-1@1.00":{"x":1,"y":1},"DP-1@1.00":{"x":3.5,"y":-4}}})", positioned},
      {R"({"positions":{"DP-1@1.00":{"x":"1","y":1}}})", std::nullopt},
      {"{} x", std::nullopt},
      {R"({"size":{"w":null,"h":2}})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_window_state(c.text);
    ASSERT_EQ(s.has_value(), c.expected.has_value());
    if (s) {
      EXPECT_EQ(*s, *c.expected);
    }
  }
}

TEST(WindowStateJsonTest, WritingSortsKeysAndNullsNonFiniteNumbers) {
  WindowState s;
  s.size = WindowSize{std::numeric_limits<double>::quiet_NaN(), 480};
  s.positions = {{"b@1.00", {1, 2}}, {"B@1.00", {0.5, 0}}};
  const std::string text = window_state_to_json(s).value();
  EXPECT_EQ(text, R"({"size":{"w":null,"h":480.0},"positions":{"B@1.00":{"x":0.5,"y":0.0},"b@1.00":{"x":1.0,"y":2.0}}})");
  EXPECT_FALSE(parse_window_state(text).has_value());
}

class SettingsStoreTest : public StoreTest {
 protected:
  std::optional<std::string> stored_settings() {
    auto w = StoreAccess::writer(*store_);
    return kv_text(w.conn(), "settings");
  }
  std::vector<std::string> blacklist_rows() {
    auto w = StoreAccess::writer(*store_);
    auto rows = w->query_rows("SELECT app || '|' || platform FROM app_blacklist ORDER BY app",
                              [](const sql::Statement& st) { return st.get_text(0); });
    return rows.value();
  }
  std::vector<StoreEvent> events_;
  void listen() {
    store_->add_settings_listener([this](StoreEvent e) { events_.push_back(std::move(e)); });
  }
};

TEST_F(SettingsStoreTest, TheStoredRowReadsAsItsSettingsOrFailsWithTheReadersMessage) {
  const std::string truncated = R"({"maxItems":)";
  const auto reader_error = parse_settings(truncated);
  ASSERT_FALSE(reader_error.has_value());
  struct Case {
    const char* name;
    std::function<void(sql::Connection&)> row;
    std::uint32_t max_items;  // when it reads
    std::string error;        // otherwise
  };
  const std::vector<Case> cases = {
      {"no row", [](sql::Connection&) {}, 10000, ""},
      // A key-value table made without its NOT NULL (an older or foreign schema) can hold one.
      {"a NULL value",
       [](sql::Connection& c) {
         ASSERT_TRUE(c.exec("ALTER TABLE kv RENAME TO kv_old; CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB); "
                            "INSERT INTO kv SELECT k, v FROM kv_old; DROP TABLE kv_old; "
                            "INSERT INTO kv (k, v) VALUES ('settings', NULL);"));
       },
       10000, ""},
      {"a record", [](sql::Connection& c) { ASSERT_TRUE(kv_set(c, "settings", std::string_view(R"({"maxItems":500})"))); },
       500, ""},
      {"truncated JSON", [&](sql::Connection& c) { ASSERT_TRUE(kv_set(c, "settings", std::string_view(truncated))); }, 0,
       "serialization error: " + reader_error.error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto w = StoreAccess::writer(*store_);
      ASSERT_TRUE(kv_delete(w.conn(), "settings"));
      c.row(w.conn());
    }
    auto s = store_->read_settings();
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(s->max_items, c.max_items);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().kind, StoreErrorKind::Serialization);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST_F(SettingsStoreTest, UpdateSavesCachesAndAnnouncesOnce) {
  listen();
  // Listeners run with no store lock held, after the cache was replaced: the listener takes the
  // writer and the settings lock, one after the other as the lock order allows.
  std::vector<Settings> seen_by_listener;
  store_->add_settings_listener([this, &seen_by_listener](StoreEvent) {
    seen_by_listener.push_back(store_->settings());
    { auto w = StoreAccess::writer(*store_); }
    (void)store_->read_settings();  // that it does not deadlock is the point, not what it reads
  });
  SettingsPatch patch;
  patch.max_items = 50;
  patch.max_age_days = std::optional<std::uint32_t>{7};
  patch.blacklist = std::vector<std::string>{"  KeePass ", "", "keepass", "KeePass"};
  patch.sync_file_exclude = std::vector<std::string>{"TXT", "txt", ".txt", "*.tar.gz"};
  auto s = store_->update_settings(patch);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->max_items, 50u);
  EXPECT_EQ(s->max_age_days, 7u);
  EXPECT_EQ(s->sync_file_exclude, (std::vector<std::string>{"txt", "gz"}));
  EXPECT_EQ(store_->settings(), *s);
  EXPECT_EQ(store_->max_items(), 50u);
  EXPECT_EQ(parse_settings(stored_settings().value()).value(), *s);
  // Trimmed, empty dropped; the key compares case-sensitively.
  EXPECT_EQ(blacklist_rows(), (std::vector<std::string>{"KeePass|linux", "keepass|linux"}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(std::get<SettingsChanged>(events_[0]).settings, *s);
  EXPECT_EQ(seen_by_listener, std::vector<Settings>{*s});
  EXPECT_TRUE(store_->media_signal()->try_take());

  // The same patch again saves but announces nothing and wakes nothing; clearing an optional works.
  ASSERT_TRUE(store_->update_settings(patch).has_value());
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_FALSE(store_->media_signal()->try_take());
  SettingsPatch clear;
  clear.max_age_days = std::optional<std::uint32_t>{};
  EXPECT_EQ(store_->update_settings(clear).value().max_age_days, std::nullopt);
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(SettingsStoreTest, InvalidUpdateChangesNothing) {
  listen();
  ASSERT_TRUE(store_->update_settings(SettingsPatch{}).has_value());
  const auto before = stored_settings();
  struct Case {
    SettingsPatch patch;
    std::string message;
  };
  std::vector<Case> cases(3);
  cases[0].patch.sync_files_max_mb = 20;
  cases[0].patch.sync_file_include = std::vector<std::string>{"a b"};  // the tier is checked first
  cases[0].message = "invalid argument: invalid file sync size tier";
  cases[1].patch.sync_file_include = std::vector<std::string>{"ok", "a/b"};
  cases[1].message = "invalid argument: invalid file suffix character";
  cases[2].patch.sync_file_exclude = std::vector<std::string>{};
  for (int i = 0; i < 201; ++i) cases[2].patch.sync_file_exclude->push_back("s" + std::to_string(i));
  cases[2].message = "invalid argument: file suffix list exceeds 200 entries";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = store_->update_settings(c.patch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(store_->settings(), Settings{});
    EXPECT_EQ(stored_settings(), before);
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(SettingsStoreTest, FailedSaveLeavesRowAndCacheAsTheyWere) {
  SettingsPatch patch;
  patch.paused = true;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    {
      auto w = StoreAccess::writer(*store_);
      w->fail_nth_operation(n);
    }
    auto r = store_->update_settings(patch);
    {
      auto w = StoreAccess::writer(*store_);
      w->fail_nth_operation(0);
      EXPECT_FALSE(w->in_transaction());
    }
    if (r) break;
    EXPECT_FALSE(store_->settings().paused);
    EXPECT_EQ(stored_settings(), std::nullopt);
    ASSERT_LT(n, 20u);
  }
  EXPECT_TRUE(store_->settings().paused);
}

// The new settings are saved, cached and announced before the clean-up runs; a clean-up that then
// fails does not turn the update into a failure.
TEST_F(SettingsStoreTest, FailingCleanUpAfterTheSaveStillReturnsTheNewSettings) {
  {
    auto w = StoreAccess::writer(*store_);
    for (int i = 0; i < 3; ++i) {
      testing::insert_fixture_item(w.conn(), {.id = "01HA000000000000000000000" + std::to_string(i), .text = "t",
                                              .created_at = 1'700'000'000'000 + i});
    }
  }
  listen();
  SettingsPatch patch;
  patch.max_items = 1;
  {
    auto w = StoreAccess::writer(*store_);
    w->fail_nth_operation(5);  // BEGIN, settings, DELETE app_blacklist, COMMIT; then the clean-up
  }
  testing::TempDir logs;
  auto log_path = base::open_log_file(logs.path());  // no other test of this program opens the log
  ASSERT_TRUE(log_path.has_value()) << log_path.error();
  auto s = store_->update_settings(patch);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->max_items, 1u);
  EXPECT_EQ(store_->max_items(), 1u);
  EXPECT_EQ(events_.size(), 1u);
  std::ifstream log_file(*log_path);
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("] [WARN] clean-up after a settings update failed: database error: "), std::string::npos)
      << log;
  auto w = StoreAccess::writer(*store_);
  w->fail_nth_operation(0);
  EXPECT_FALSE(w->in_transaction());
  auto n = w->query_row("SELECT COUNT(*) FROM items", [](const sql::Statement& st) { return st.get_i64(0); });
  EXPECT_EQ(**n, 3);  // the retention pass failed and removed nothing; the periodic one retries
}

TEST_F(SettingsStoreTest, EventNeverCarriesTheAccessibilityIdentity) {
  {
    auto w = StoreAccess::writer(*store_);
    ASSERT_TRUE(kv_set(w.conn(), "settings", std::string_view(R"({"axGrantedIdentity":"me"})")).has_value());
  }
  auto started = start_store(dir_.path(), testing::test_device(), testing::test_dir_probe());
  ASSERT_TRUE(started.has_value());
  auto store = *started;
  std::vector<StoreEvent> events;
  store->add_settings_listener([&](StoreEvent e) { events.push_back(std::move(e)); });
  SettingsPatch patch;
  patch.paused = true;
  auto s = store->update_settings(patch);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->onboarding.ax_granted_identity, "me");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<SettingsChanged>(events[0]).settings.onboarding.ax_granted_identity, std::nullopt);
}

TEST_F(SettingsStoreTest, WindowStateRoundTripsAndDamageReadsAsEmpty) {
  EXPECT_EQ(store_->load_window_state().value(), WindowState{});
  WindowState s;
  s.size = WindowSize{640, 480};
  s.positions["DP-1@1.25"] = {10, 20};
  ASSERT_TRUE(store_->save_window_state(s).has_value());
  EXPECT_EQ(store_->load_window_state().value(), s);
  for (std::string_view damaged : {"null", R"({"size":{"w":1,"h":2},"size":null})", "{"}) {
    {
      auto w = StoreAccess::writer(*store_);
      ASSERT_TRUE(kv_set(w.conn(), "window_state", damaged).has_value());
    }
    EXPECT_EQ(store_->load_window_state().value(), WindowState{}) << damaged;
  }
}

TEST_F(SettingsStoreTest, SwapLastRunVersion) {
  EXPECT_EQ(store_->swap_last_run_version("1.0.0").value(), std::nullopt);
  auto same = store_->swap_last_run_version("1.0.0").value();
  EXPECT_EQ(same, sql::Bytes({'1', '.', '0', '.', '0'}));
  auto newer = store_->swap_last_run_version("1.1.0").value();
  EXPECT_EQ(newer, sql::Bytes({'1', '.', '0', '.', '0'}));
  auto w = StoreAccess::writer(*store_);
  EXPECT_EQ(kv_text(w.conn(), "last_run_version"), "1.1.0");
  auto type = w->query_row("SELECT typeof(v) FROM kv WHERE k = 'last_run_version'",
                           [](const sql::Statement& st) { return st.get_text(0); });
  EXPECT_EQ(**type, "blob");
}

TEST_F(SettingsStoreTest, AppFilterViewMergesWrittenFormsAndListsBlacklistedApps) {
  {
    auto w = StoreAccess::writer(*store_);
    int n = 0;
    const auto add = [&](std::string app, int origin = 0) {
      testing::insert_fixture_item(w.conn(), {.id = "01HA00000000000000000000" + std::to_string(10 + n++),
                                              .text = "t", .source_app = std::move(app), .origin = origin});
    };
    add("EDITOR");
    add("EDITOR");
    add("editor ");
    add("editor ");
    add("editor ");
    add("Browser");
    add("apple");
    add("remote", 1);
    add("   ");
  }
  SettingsPatch patch;
  patch.blacklist = std::vector<std::string>{" Vault ", "browser"};
  ASSERT_TRUE(store_->update_settings(patch).has_value());
  auto view = store_->app_filter_view();
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ(*view, (std::vector<LocalAppCount>{{"editor", 5, false},
                                               {"apple", 1, false},
                                               {"Browser", 1, true},
                                               {"Vault", 0, true}}));
}

}  // namespace
}  // namespace zorvane::store
