#include "desktop/hotkeys/extra_hotkeys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "desktop/app/desktop_fixture.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/app/seams.hpp"

namespace zorvane::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Desktop;
using testing::eventually;
using testing::ProcessLog;
using testing::TempDir;

ExtraHotkeyConfig config(std::optional<std::string> favorites, std::optional<std::string> pause) {
  return ExtraHotkeyConfig{std::move(favorites), std::move(pause)};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExtraHotkeys, TheFileLoadsWhatIsValidAndNothingElseWithoutALogLine) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: no file
    ExtraHotkeyConfig want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, config(std::nullopt, std::nullopt)},
      {"empty", "", config(std::nullopt, std::nullopt)},
      {"broken JSON", "{\"openFavorites\": \"Ctrl+Alt+F\"", config(std::nullopt, std::nullopt)},
      {"not an object", "[\"Ctrl+Alt+F\"]", config(std::nullopt, std::nullopt)},
      {"both", "{\"openFavorites\":\" ctrl + alt + f \",\"togglePause\":\"alt+meta+p\"}", config("Ctrl+Alt+F", "Alt+Meta+P")},
      {"same canonical spec twice", "{\"openFavorites\":\"ctrl+alt+f\",\"togglePause\":\"Alt+Control+KeyF\"}",
       config("Ctrl+Alt+F", std::nullopt)},
      {"invalid togglePause", "{\"openFavorites\":\"Ctrl+Alt+F\",\"togglePause\":\"Shift+P\"}", config("Ctrl+Alt+F", std::nullopt)},
      {"invalid openFavorites", "{\"openFavorites\":\"Ctrl+Foo\",\"togglePause\":\"Ctrl+Alt+P\"}", config(std::nullopt, "Ctrl+Alt+P")},
      {"member given twice", "{\"openFavorites\":\"Ctrl+Alt+F\",\"openFavorites\":\"Ctrl+Alt+G\"}", config(std::nullopt, std::nullopt)},
      {"other members ignored", "{\"theme\":1,\"togglePause\":\"Ctrl+Alt+P\",\"x\":{\"y\":[]}}", config(std::nullopt, "Ctrl+Alt+P")},
      {"null is off", "{\"openFavorites\":null,\"togglePause\":\"Ctrl+Alt+P\"}", config(std::nullopt, "Ctrl+Alt+P")},
      {"wrong type", "{\"openFavorites\":5}", config(std::nullopt, std::nullopt)},
      {"white space after", "{\"togglePause\":\"Ctrl+Alt+P\"} \n\t", config(std::nullopt, "Ctrl+Alt+P")},
      {"text after", "{\"togglePause\":\"Ctrl+Alt+P\"} x", config(std::nullopt, std::nullopt)},
      {"too large", "{\"togglePause\":\"Ctrl+Alt+P\"" + std::string(kMaxExtraHotkeysFileBytes, ' ') + "}",
       config(std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.bytes) write_file(tmp.path() / "extra-hotkeys.json", *c.bytes);
    const auto mark = ProcessLog::mark();
    auto state = load_extra_hotkeys(tmp.path());
    EXPECT_EQ(state->config(), c.want);
    EXPECT_EQ(state->file(), tmp.path() / "extra-hotkeys.json");
    EXPECT_TRUE(state->status_list().inactive.empty());
    EXPECT_TRUE(ProcessLog::messages_since(mark).empty());
    EXPECT_EQ(read_file(tmp.path() / "extra-hotkeys.json"), c.bytes);  // never rewritten
  }
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "extra-hotkeys.json");
  EXPECT_EQ(load_extra_hotkeys(tmp.path())->config(), config(std::nullopt, std::nullopt));
}

TEST(ExtraHotkeys, TheSavedFileAndTheStatusHaveTheirExactForms) {
  struct Case {
    ExtraHotkeyConfig config;
    std::string file;
    std::string status;
  };
  const std::vector<Case> cases = {
      {config(std::nullopt, std::nullopt), "{}", "{}"},
      {config("Ctrl+Alt+F", std::nullopt), "{\n  \"openFavorites\": \"Ctrl+Alt+F\"\n}", "{\"openFavorites\":\"Ctrl+Alt+F\"}"},
      {config(std::nullopt, "Ctrl+`"), "{\n  \"togglePause\": \"Ctrl+`\"\n}", "{\"togglePause\":\"Ctrl+`\"}"},
      {config("Ctrl+\\", "Alt+Shift+'"), "{\n  \"openFavorites\": \"Ctrl+\\\\\",\n  \"togglePause\": \"Alt+Shift+'\"\n}",
       "{\"openFavorites\":\"Ctrl+\\\\\",\"togglePause\":\"Alt+Shift+'\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extra_hotkeys_file_bytes(c.config), c.file);
    EXPECT_EQ(parse_extra_hotkeys(c.file), c.config);
    ExtraHotkeyStatus status{c.config[0], c.config[1], {}};
    EXPECT_EQ(json::to_json(status), c.status);
  }
  ExtraHotkeyStatus inactive{"Ctrl+Alt+F", "Ctrl+Alt+P", {ExtraAction::OpenFavorites, ExtraAction::TogglePause}};
  EXPECT_EQ(json::to_json(inactive),
            "{\"openFavorites\":\"Ctrl+Alt+F\",\"togglePause\":\"Ctrl+Alt+P\",\"inactive\":[\"openFavorites\",\"togglePause\"]}");
  EXPECT_EQ(extra_action_from_word("togglePause"), ExtraAction::TogglePause);
  EXPECT_EQ(extra_action_from_word("TogglePause"), std::nullopt);
}

TEST(ExtraHotkeys, ASpecConflictsWithThePanelHotkeyOrTheOtherAction) {
  struct Case {
    ExtraAction action;
    std::string spec;
    std::string panel;
    bool conflicts;
  };
  const auto cfg = config("Ctrl+Alt+F", "Ctrl+Alt+P");
  for (const auto& c : std::vector<Case>{
           {ExtraAction::OpenFavorites, "Ctrl+`", "Alt+Backquote", false},  // "Alt+`", not the normalised text
           {ExtraAction::OpenFavorites, "Alt+`", "  alt + backquote ", true},
           {ExtraAction::OpenFavorites, "Ctrl+Alt+P", "Ctrl+`", true},
           {ExtraAction::TogglePause, "Ctrl+Alt+F", "Ctrl+`", true},
           {ExtraAction::TogglePause, "Ctrl+Alt+P", "Ctrl+`", false},  // its own spec
           {ExtraAction::TogglePause, "Ctrl+Foo", "Ctrl+Foo", true},   // an unparsable panel hotkey as text
           {ExtraAction::TogglePause, "Ctrl+Alt+X", "Ctrl+Foo", false},
       }) {
    SCOPED_TRACE(c.spec + " vs " + c.panel);
    EXPECT_EQ(conflicts_with_other_hotkeys(cfg, c.action, c.spec, c.panel), c.conflicts);
  }
}

// The running program with extra hotkeys in its data directory.
class ExtraHotkeyTest : public ::testing::Test {
 protected:
  void start(const std::optional<std::string>& file, std::shared_ptr<shell::WaitClock> clock = nullptr,
             const std::vector<std::string>& occupied = {}) {
    data_ = tmp_.path() / "data";
    if (file) write_file(data_ / "extra-hotkeys.json", *file);
    desktop_ = std::make_unique<Desktop>(tmp_, std::vector<std::string>{"zorvane", "--autostart"}, MapEnvironment{},
                                         std::move(clock));
    for (const auto& spec : occupied) desktop_->hotkeys().occupy(spec);
    mark_ = ProcessLog::mark();
    ASSERT_TRUE(desktop_->start());
    ASSERT_FALSE(desktop_->ready()) << "start-up failed";
    app_ = desktop_->app();
    state_ = desktop_->services()->extra_hotkeys.get();
    ASSERT_TRUE(state_);
  }
  void TearDown() override {
    gate_.open();
    state_.reset();
    app_.reset();
    if (desktop_) {
      EXPECT_EQ(desktop_->stop(), 0);
      EXPECT_TRUE(desktop_->hotkeys().registered().empty());
    }
  }
  platform::MemoryHotkeys& hotkeys() { return desktop_->hotkeys(); }
  // In byte order.
  std::vector<std::string> registered() {
    auto r = hotkeys().registered();
    std::sort(r.begin(), r.end());
    return r;
  }
  std::optional<std::string> file() { return read_file(data_ / "extra-hotkeys.json"); }
  tl::expected<ExtraHotkeyStatus, std::string> set(ExtraAction action, std::optional<std::string> spec) {
    return set_extra_hotkey(app_, state_, desktop_->hotkey_links(), action, std::move(spec));
  }

  TempDir tmp_;
  std::filesystem::path data_;
  std::unique_ptr<Desktop> desktop_;
  shell::AppHandle app_;
  std::shared_ptr<ExtraHotkeyState> state_;
  std::uintmax_t mark_ = 0;
  testing::MainThreadGate gate_;
};

TEST_F(ExtraHotkeyTest, StartUpRegistersEachActionAfterTheSummonHotkeyAndEachPressRunsItsAction) {
  start("{\"openFavorites\":\"Ctrl+Alt+F\",\"togglePause\":\"Ctrl+Alt+P\"}");
  std::vector<std::string> hotkey_lines;
  for (const auto& m : ProcessLog::messages_since(mark_)) {
    if (m.find("hotkey") != std::string::npos) hotkey_lines.push_back(m);
  }
  EXPECT_EQ(hotkey_lines, (std::vector<std::string>{"INFO global hotkey registered: Ctrl+`",
                                                    "INFO extra hotkey registered: OpenFavorites = Ctrl+Alt+F",
                                                    "INFO extra hotkey registered: TogglePause = Ctrl+Alt+P"}));
  EXPECT_EQ(hotkeys().registered(), (std::vector<std::string>{"Ctrl+`", "Ctrl+Alt+F", "Ctrl+Alt+P"}));
  EXPECT_EQ(state_->status_list(), (ExtraHotkeyStatus{"Ctrl+Alt+F", "Ctrl+Alt+P", {}}));

  // The panel's native window is gone: the show is reported as failed, not as done.
  auto panel_window = desktop_->probe().windows->window("panel");
  ASSERT_TRUE(panel_window);
  auto knobs = panel_window->knobs();
  knobs.native = false;
  panel_window->set_knobs(knobs);
  auto mark = ProcessLog::mark();
  ASSERT_TRUE(hotkeys().press("Ctrl+Alt+F"));
  ASSERT_TRUE(eventually([&] { return ProcessLog::contains(mark, "ERROR favorites: show failed: panel HWND unavailable"); }));
  EXPECT_EQ(ProcessLog::messages_since(mark),
            (std::vector<std::string>{"INFO extra hotkey: OpenFavorites", "INFO hotkey flow triggered (source=favorites)",
                                      "INFO hotkey flow step 1: target unavailable (paste will copy only) (source=favorites)",
                                      "ERROR favorites: show failed: panel HWND unavailable"}));
  mark = ProcessLog::mark();
  ASSERT_TRUE(hotkeys().press("Ctrl+Alt+P"));
  // The pause toggle with its notification.
  ASSERT_TRUE(eventually([&] { return !desktop_->notifications().shown().empty(); }));
  EXPECT_EQ(desktop_->notifications().shown(),
            (std::vector<std::pair<std::string, std::string>>{{"Zorvane", "Clipboard recording paused"}}));
  EXPECT_EQ(ProcessLog::messages_since(mark),
            (std::vector<std::string>{"INFO extra hotkey: TogglePause", "INFO clipboard recording paused"}));
  EXPECT_EQ(desktop_->state()->core()->read_settings()->paused, true);
}

TEST_F(ExtraHotkeyTest, AtStartUpThePanelHotkeyAndARefusedSpecLeaveTheirActionInactive) {
  start("{\"openFavorites\":\"ctrl+backquote\",\"togglePause\":\"Ctrl+Alt+P\"}", nullptr, {"Ctrl+Alt+P"});
  EXPECT_TRUE(ProcessLog::contains(mark_, "WARN extra hotkey OpenFavorites = Ctrl+` is the panel hotkey: not registered"));
  EXPECT_TRUE(ProcessLog::contains(
      mark_, "WARN extra hotkey TogglePause = Ctrl+Alt+P not registered: hotkey registration failed: RegisterHotKey(Ctrl+Alt+P) "
             "failed (may be occupied by another app): " +
                 std::string(platform::MemoryHotkeys::kOccupiedText)));
  EXPECT_EQ(hotkeys().registered(), std::vector<std::string>{"Ctrl+`"});
  const auto status = state_->status_list();
  EXPECT_EQ(status, (ExtraHotkeyStatus{"Ctrl+`", "Ctrl+Alt+P", {ExtraAction::OpenFavorites, ExtraAction::TogglePause}}));
  EXPECT_EQ(json::to_json(status),
            "{\"openFavorites\":\"Ctrl+`\",\"togglePause\":\"Ctrl+Alt+P\",\"inactive\":[\"openFavorites\",\"togglePause\"]}");

  // Setting the same spec again retries it.
  hotkeys().release("Ctrl+Alt+P");
  auto r = set(ExtraAction::TogglePause, "Ctrl+Alt+P");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (ExtraHotkeyStatus{"Ctrl+`", "Ctrl+Alt+P", {ExtraAction::OpenFavorites}}));
  EXPECT_EQ(hotkeys().registered(), (std::vector<std::string>{"Ctrl+`", "Ctrl+Alt+P"}));
}

TEST_F(ExtraHotkeyTest, SettingChangingAndTurningOffAHotkeyRegistersAndSavesIt) {
  start(std::nullopt);
  EXPECT_FALSE(file());

  auto mark = ProcessLog::mark();
  auto r = set(ExtraAction::OpenFavorites, " ctrl+alt+f ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (ExtraHotkeyStatus{"Ctrl+Alt+F", std::nullopt, {}}));
  EXPECT_EQ(file(), "{\n  \"openFavorites\": \"Ctrl+Alt+F\"\n}");
  EXPECT_FALSE(std::filesystem::exists(data_ / "extra-hotkeys.json.tmp"));
  EXPECT_TRUE(ProcessLog::contains(mark, "INFO extra hotkey OpenFavorites set to Ctrl+Alt+F"));
  EXPECT_EQ(hotkeys().registered(), (std::vector<std::string>{"Ctrl+`", "Ctrl+Alt+F"}));
  EXPECT_TRUE(state_->uses_spec("Ctrl+Alt+F"));
  EXPECT_FALSE(state_->uses_spec("ctrl+alt+f"));  // character for character

  ASSERT_TRUE(set(ExtraAction::TogglePause, "Ctrl+Alt+P"));
  EXPECT_EQ(file(), "{\n  \"openFavorites\": \"Ctrl+Alt+F\",\n  \"togglePause\": \"Ctrl+Alt+P\"\n}");

  // The same spec again: nothing is registered or written.
  const auto attempts = hotkeys().registration_attempts();
  std::filesystem::remove(data_ / "extra-hotkeys.json");
  mark = ProcessLog::mark();
  r = set(ExtraAction::OpenFavorites, "Ctrl+Alt+F");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ExtraHotkeyStatus{"Ctrl+Alt+F", "Ctrl+Alt+P", {}}));
  EXPECT_EQ(hotkeys().registration_attempts(), attempts);
  EXPECT_FALSE(file());
  EXPECT_TRUE(ProcessLog::messages_since(mark).empty());

  // A change stops the old hotkey before registering the new one.
  ASSERT_TRUE(set(ExtraAction::OpenFavorites, "Ctrl+Alt+G"));
  EXPECT_EQ(hotkeys().registered(), (std::vector<std::string>{"Ctrl+`", "Ctrl+Alt+P", "Ctrl+Alt+G"}));

  // Off: blank, absent.
  mark = ProcessLog::mark();
  for (const std::optional<std::string>& off : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    r = set(ExtraAction::TogglePause, off);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (ExtraHotkeyStatus{"Ctrl+Alt+G", std::nullopt, {}}));
    EXPECT_EQ(file(), "{\n  \"openFavorites\": \"Ctrl+Alt+G\"\n}");
    EXPECT_EQ(hotkeys().registered(), (std::vector<std::string>{"Ctrl+`", "Ctrl+Alt+G"}));
  }
  EXPECT_TRUE(ProcessLog::contains(mark, "INFO extra hotkey TogglePause set to off"));
  ASSERT_TRUE(set(ExtraAction::OpenFavorites, ""));
  EXPECT_EQ(file(), "{}");
  EXPECT_EQ(hotkeys().registered(), std::vector<std::string>{"Ctrl+`"});
}

TEST_F(ExtraHotkeyTest, ARefusedChangeLeavesTheFileAndTheRegistrationsAsTheyWere) {
  const std::string saved = "{\"openFavorites\":\"Ctrl+Alt+F\",\"togglePause\":\"Ctrl+Alt+P\"}";
  start(saved);
  hotkeys().occupy("Ctrl+Alt+K");
  std::filesystem::create_directories(data_ / "blocked");
  const std::string refusal =
      "hotkey registration failed: RegisterHotKey(Ctrl+Alt+K) failed (may be occupied by another app): " +
      std::string(platform::MemoryHotkeys::kOccupiedText);
  struct Case {
    std::string name;
    ExtraAction action;
    std::optional<std::string> spec;
    std::string error;
    std::function<void()> before;
  };
  const std::vector<Case> cases = {
      {"invalid", ExtraAction::OpenFavorites, "Ctrl+Foo",
       "INVALID_HOTKEY:invalid hotkey spec: unrecognized hotkey token 'Foo' in 'Ctrl+Foo'", nullptr},
      {"the panel hotkey", ExtraAction::OpenFavorites, "Control+Backquote", "HOTKEY_IN_USE:Ctrl+`", nullptr},
      {"the panel hotkey, normalised", ExtraAction::TogglePause, "ctrl+`", "HOTKEY_IN_USE:Ctrl+`", nullptr},
      {"the other action's hotkey", ExtraAction::OpenFavorites, "control+alt+p", "HOTKEY_IN_USE:Ctrl+Alt+P", nullptr},
      {"held by another program", ExtraAction::OpenFavorites, "Ctrl+Alt+K", "HOTKEY_REGISTER_FAILED:Ctrl+Alt+K", nullptr},
      {"save fails", ExtraAction::OpenFavorites, "Ctrl+Alt+L", "SAVE_FAILED:Is a directory",
       [&] { std::filesystem::create_directories(data_ / "extra-hotkeys.json.tmp"); }},
      {"turning off, save fails", ExtraAction::TogglePause, std::nullopt, "SAVE_FAILED:Is a directory", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    const auto mark = ProcessLog::mark();
    EXPECT_EQ(set(c.action, c.spec), tl::unexpected(c.error));
    EXPECT_EQ(file(), saved);
    EXPECT_EQ(registered(), (std::vector<std::string>{"Ctrl+Alt+F", "Ctrl+Alt+P", "Ctrl+`"}));
    EXPECT_EQ(state_->status_list(), (ExtraHotkeyStatus{"Ctrl+Alt+F", "Ctrl+Alt+P", {}}));
    if (c.name == "held by another program") {
      EXPECT_TRUE(ProcessLog::contains(mark, "WARN extra hotkey OpenFavorites = Ctrl+Alt+K refused: " + refusal));
    }
    if (c.name == "invalid") {
      // The log names the command that ran.
      const std::string detail = "invalid hotkey 'Ctrl+Foo': invalid hotkey spec: unrecognized hotkey token 'Foo' in 'Ctrl+Foo'";
      EXPECT_TRUE(ProcessLog::contains(mark, "WARN set_extra_hotkey rejected " + detail));
      EXPECT_FALSE(ProcessLog::contains(mark, "WARN set_settings rejected " + detail));
    }
    EXPECT_FALSE(ProcessLog::contains(mark, "INFO extra hotkey OpenFavorites set to Ctrl+Alt+L"));
  }
  // The restored hotkeys work.
  const auto mark = ProcessLog::mark();
  ASSERT_TRUE(hotkeys().press("Ctrl+Alt+F"));
  EXPECT_TRUE(ProcessLog::contains(mark, "INFO extra hotkey: OpenFavorites"));
}

TEST_F(ExtraHotkeyTest, AChangeTheBusyMainThreadDoesNotReachInThreeSecondsIsAbandoned) {
  auto clock = std::make_shared<shell::ManualWaitClock>();
  start(std::nullopt, clock);
  // The pending-delete timer, the automatic clipboard worker and the tray motion worker wait on
  // the clock for good.
  const std::size_t waiting = 3;
  ASSERT_TRUE(eventually([&] { return clock->waiters() == waiting; })) << clock->waiters();
  gate_.close(*app_);
  auto r = std::async(std::launch::async, [&] { return set(ExtraAction::OpenFavorites, "Ctrl+Alt+F"); });
  ASSERT_TRUE(eventually([&] { return clock->waiters() > waiting; }));
  clock->advance(3s);
  EXPECT_EQ(r.get(), tl::unexpected(std::string("HOTKEY_REGISTER_FAILED:timeout")));
  const auto attempts = hotkeys().registration_attempts();
  gate_.open();
  ASSERT_TRUE(run_on_main_thread_wait(*app_, [] {}));
  EXPECT_EQ(hotkeys().registration_attempts(), attempts);  // the step never ran
  EXPECT_EQ(hotkeys().registered(), std::vector<std::string>{"Ctrl+`"});
  EXPECT_FALSE(file());
  EXPECT_EQ(state_->status_list(), (ExtraHotkeyStatus{}));
}

TEST_F(ExtraHotkeyTest, AShellThatRefusesThePostFailsTheChangeWithItsText) {
  start(std::nullopt);
  desktop_->probe().request_exit_from_system();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(desktop_->probe().mutex);
    return desktop_->probe().ended;
  }));
  EXPECT_EQ(state_->set_action(app_, desktop_->hotkey_links(), ExtraAction::OpenFavorites, "Ctrl+Alt+F"),
            tl::unexpected(std::string("HOTKEY_REGISTER_FAILED:the event loop has ended")));
  EXPECT_FALSE(file());
}

}  // namespace
}  // namespace zorvane::desktop
