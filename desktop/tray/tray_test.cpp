/*
 * Exercises the tray menu, its pictures and notices, the quit path and the modes of private files,
 * for the most part against a whole desktop program started in a temporary directory. Such a test
 * builds a Desktop, starts it, acts through the fake tray or calls the function under test, and
 * then stops it and expects exit code 0. Pauses, menu refreshes and picture changes finish on
 * other threads, so their results are awaited with eventually and not read at once. Log lines are
 * searched from a mark taken before the action, so that lines of earlier steps cannot satisfy a
 * check.
 */
#include "desktop/tray/tray.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "desktop/app/desktop_fixture.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/tray/tray_frames.hpp"
#include "desktop/update/updater_test_support.hpp"

namespace zorvane::desktop {
namespace {

using testing::Desktop;
using testing::eventually;
using testing::ProcessLog;
using testing::TempDir;

// The UI language comes from this one variable, so a test's expected texts do not hang on the
// language of the machine it runs on. The tests pass both "zh" and "zh_CN" and expect Chinese for
// either.
MapEnvironment locale(const char* value) {
  MapEnvironment env;
  env.set("ZORVANE_LOCALE", value);
  return env;
}

// Flattens a menu so that order, ids and texts are compared in one go and a mismatch prints
// readably. A quit entry gives "quit=Quit"; a separator has no id or label worth comparing and
// gives "---".
std::vector<std::string> labels(const std::vector<shell::MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.separator() ? "---" : e.id + "=" + e.label);
  return out;
}

// Compares pixels with a freshly decoded frame. An empty icon or a frame that fails to decode
// gives false, so two missing pictures never count as a match.
bool shows(const std::optional<shell::Image>& icon, TrayFrame frame) {
  auto want = decode_tray_frame(frame);
  return icon && want && icon->rgba == want->rgba;
}

// Asks the store and not the pause state in memory, so it proves that a toggle was written. A
// failed read gives nullopt, which equals neither true nor false and so cannot satisfy a
// comparison with either.
std::optional<bool> stored_paused(Desktop& d) {
  auto s = d.state()->core()->read_settings();
  if (!s) return std::nullopt;
  return s->paused;
}

// The restart entry exists only when a version is given, and then stands between the separator and
// the quit entry: five entries without an update, six with one. Later tests wait for these sizes
// and look for the pause entry at index 2, so a new entry above it means changing them too.
TEST(TrayMenu, EntriesByLanguagePauseAndUpdate) {
  struct Case {
    bool english;
    bool paused;
    std::optional<std::string> version;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {true, false, std::nullopt,
       {"show_panel=Open Panel", "open_settings=Settings…", "toggle_pause=Pause Recording", "---", "quit=Quit"}},
      {true, true, "1.4.0",
       {"show_panel=Open Panel", "open_settings=Settings…", "toggle_pause=Resume Recording", "---",
        "restart_to_update=Restart to Update to 1.4.0", "quit=Quit"}},
      {false, false, std::nullopt,
       {"show_panel=打开面板", "open_settings=设置…", "toggle_pause=暂停记录", "---", "quit=退出"}},
      {false, true, "2.0.0-beta.1",
       {"show_panel=打开面板", "open_settings=设置…", "toggle_pause=恢复记录", "---",
        "restart_to_update=重启以更新到 2.0.0-beta.1", "quit=退出"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labels(tray_menu_entries(c.english, c.paused, c.version)), c.want);
  }
  EXPECT_EQ(tray_tooltip(true), "Zorvane Clipboard");
  EXPECT_EQ(tray_tooltip(false), "Zorvane 剪贴板");
}

// The menu's items reach the links the tray was built with, each handed the application.
TEST(Tray, MenuItemsReachTheLinksTheTrayWasBuiltWith) {
  // No main loop runs here. The menu handler is called directly on the test's thread, and its
  // effect is read as soon as it returns.
  auto built = shell::Builder(std::make_unique<shell::MemoryBackend>()).build(shell::AppContext{"test.tray", "T", "0", {}});
  ASSERT_TRUE(built);
  const shell::AppHandle app = *built;
  std::vector<std::string> reached;
  auto link = [&](std::string name) {
    // The name is copied because the parameter ends with the call that makes the link. The vector
    // and the application are held by reference, so both have to outlive the tray state that
    // receives the links.
    return [&reached, &app, name](const shell::AppHandle& a) {
      EXPECT_EQ(a, app) << name;
      reached.push_back(name);
    };
  };
  TrayLinks links;
  links.open_settings = link("settings");
  links.restart_to_update = link("restart");
  links.quit = link("quit");
  const auto tray = std::make_shared<TrayState>();
  ASSERT_TRUE(build_tray(app, tray, false, std::move(links)));

  struct Case {
    const char* item;
    std::vector<std::string> want;
  };
  // Each item must reach its own link and no other; an id the menu does not know must reach none.
  const Case cases[] = {
      {"open_settings", {"settings"}},
      {"restart_to_update", {"restart"}},
      {"quit", {"quit"}},
      {"no_such_item", {}},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so that a wrong link or one called twice shows up in the comparison.
    reached.clear();
    handle_tray_menu_event(app, *tray, c.item);
    EXPECT_EQ(reached, c.want) << c.item;
  }
}

// Starts the program once in each language and compares the live tray with the same functions that
// the menu test checks word for word, so the texts are not repeated here.
TEST(Tray, IsBuiltAtStartUpInTheUiLanguageWithTheRestPicture) {
  for (const char* lang : {"en", "zh_CN"}) {
    TempDir tmp;
    Desktop desktop(tmp, {"zorvane", "--autostart"}, locale(lang));
    ASSERT_TRUE(desktop.start());
    ASSERT_FALSE(desktop.ready());
    const bool english = std::string(lang) == "en";
    EXPECT_EQ(desktop.tray().tooltip(), tray_tooltip(english));
    EXPECT_EQ(labels(desktop.tray().menu()), labels(tray_menu_entries(english, false, std::nullopt)));
    // The list grows with each picture the tray accepts, so a single entry also proves that
    // start-up did not replace its first picture.
    ASSERT_EQ(desktop.tray().icons().size(), 1U);
    EXPECT_TRUE(shows(desktop.tray().icons()[0], TrayFrame::Rest));
    EXPECT_EQ(desktop.stop(), 0);
  }
}

TEST(Tray, PauseFromTheMenuStoresRelabelsAndShowsPausedWithoutANotification) {
  TempDir tmp;
  const auto mark = ProcessLog::mark();
  Desktop desktop(tmp, {"zorvane", "--autostart"}, locale("en"));
  ASSERT_TRUE(desktop.start());
  // Menu choices are made on the main thread, and the call returns before the pause has
  // necessarily reached the store, hence the waits that follow.
  desktop.on_main([&] { desktop.tray().choose("toggle_pause"); });
  ASSERT_TRUE(eventually([&] { return stored_paused(desktop) == true; }));
  // The store, the menu label and the picture are changed by separate steps, so each has its own
  // wait; seeing one does not prove the next.
  ASSERT_TRUE(eventually([&] { return desktop.tray().menu().at(2).label == "Resume Recording"; }));
  ASSERT_TRUE(eventually([&] { return shows(desktop.tray().icons().back(), TrayFrame::Paused); }));
  // The worker logs after the store has told the tray, so the line may come a little later.
  EXPECT_TRUE(eventually([&] { return ProcessLog::contains(mark, "INFO clipboard recording paused"); }));

  // Two quick toggles from paused: the second flips the first's request, so recording is paused
  // again at the end, whatever order the worker and the second request meet in.
  toggle_pause(desktop.app(), desktop.state(), false);
  // Recording is paused at this point, so the first call asks for false. If that call is still in
  // flight, this one flips the requested false to true; if it has ended, this one flips the
  // settled false to true. Both ways end at paused.
  toggle_pause(desktop.app(), desktop.state(), false);
  // A count of zero means that both toggles have settled. Reading the store earlier could catch
  // the false between them.
  ASSERT_TRUE(eventually([&] {
    auto p = desktop.state()->pause_state();
    std::lock_guard g(p->mutex);
    return p->in_flight == 0;
  }));
  EXPECT_EQ(stored_paused(desktop), true);
  {
    auto p = desktop.state()->pause_state();
    std::lock_guard g(p->mutex);
    // With no toggle in flight the request is cleared, and the settled value alone says whether
    // recording is paused.
    EXPECT_FALSE(p->requested);
    EXPECT_TRUE(p->paused);
  }
  ASSERT_TRUE(eventually([&] { return desktop.tray().menu().at(2).label == "Resume Recording"; }));
  // Neither the menu item nor the calls above, which pass false as their last argument, may show a
  // notice.
  EXPECT_TRUE(desktop.notifications().shown().empty());
  EXPECT_EQ(desktop.stop(), 0);
}

// Sets up the overlap by hand instead of racing two threads, so the in-flight case is met in every
// run.
TEST(Tray, AToggleWhileAnotherIsInFlightFlipsTheRequestedValue) {
  TempDir tmp;
  Desktop desktop(tmp, {"zorvane", "--autostart"}, locale("en"));
  ASSERT_TRUE(desktop.start());
  auto p = desktop.state()->pause_state();
  {
    // As if a toggle to paused were still running.
    std::lock_guard g(p->mutex);
    // The settled value and the request differ on purpose. Flipping the settled false would ask
    // for a pause, while flipping the requested true asks for recording to resume.
    p->paused = false;
    p->requested = true;
    p->in_flight = 1;
  }
  const auto mark = ProcessLog::mark();
  toggle_pause(desktop.app(), desktop.state(), false);
  // The store held false from the start, so this line, and not the stored value, tells that the
  // toggle really asked to resume.
  ASSERT_TRUE(eventually([&] { return ProcessLog::contains(mark, "INFO clipboard recording resumed"); }));
  EXPECT_EQ(stored_paused(desktop), false);
  {
    std::lock_guard g(p->mutex);
    // The new toggle counted itself up to 2 and back down to 1. As the count did not reach zero,
    // its request of false stays in place.
    EXPECT_EQ(p->in_flight, 1U) << "the other toggle is still counted";
    EXPECT_EQ(p->requested, false) << "the newest request";
    // Takes back the pretended toggle, since no worker exists that would count it down.
    p->in_flight = 0;
    p->requested.reset();
  }
  EXPECT_EQ(desktop.stop(), 0);
}

// The last argument of toggle_pause asks for the notice; here it is true, unlike in the tests
// above that expect silence.
TEST(Tray, AToggleWithNotifyShowsTheNoticeInTheUiLanguageAndLogsAFailedOne) {
  struct Case {
    const char* lang;
    std::vector<std::pair<std::string, std::string>> want;
  };
  for (const auto& c : {Case{"en", {{"Zorvane", "Clipboard recording paused"}, {"Zorvane", "Clipboard recording resumed"}}},
                        Case{"zh", {{"Zorvane", "已暂停记录剪贴板"}, {"Zorvane", "已恢复记录剪贴板"}}}}) {
    TempDir tmp;
    Desktop desktop(tmp, {"zorvane", "--autostart"}, locale(c.lang));
    ASSERT_TRUE(desktop.start());
    toggle_pause(desktop.app(), desktop.state(), true);
    // Waits for the first notice before toggling again, so the two arrive in the order of the
    // expected list: paused, then resumed.
    ASSERT_TRUE(eventually([&] { return desktop.notifications().shown().size() == 1; }));
    toggle_pause(desktop.app(), desktop.state(), true);
    ASSERT_TRUE(eventually([&] { return desktop.notifications().shown().size() == 2; }));
    EXPECT_EQ(desktop.notifications().shown(), c.want);

    const auto mark = ProcessLog::mark();
    // Refuses one notice only. The third toggle runs into it, and the refusal has to end in a
    // warning in the log.
    desktop.notifications().fail_next(1);
    toggle_pause(desktop.app(), desktop.state(), true);
    ASSERT_TRUE(eventually(
        [&] { return ProcessLog::contains(mark, "WARN could not show updater notification: notification refused"); }));
    EXPECT_EQ(desktop.stop(), 0);
  }
}

TEST(Tray, TheRefreshedMenuShowsTheReadyUpdateAndAFailedRefreshIsLogged) {
  TempDir tmp;
  Desktop desktop(tmp, {"zorvane", "--autostart"}, locale("en"));
  ASSERT_TRUE(desktop.start());
  auto updater = desktop.services()->updater.get();  // the program's own, of a development build
  ASSERT_TRUE(updater);
  // Puts a release straight into the updater, with no check or download. This alone changes no
  // menu, so the refresh has to be posted as well. The lock is a temporary and is released at the
  // end of this statement, before the refresh is asked for.
  updater->lock().hold(held_update("9.1.0"));
  post_tray_menu_refresh(desktop.app(), desktop.tray_state());
  ASSERT_TRUE(eventually([&] { return desktop.tray().menu().size() == 6; }));
  EXPECT_EQ(labels(desktop.tray().menu()),
            (std::vector<std::string>{"show_panel=Open Panel", "open_settings=Settings…", "toggle_pause=Pause Recording",
                                      "---", "restart_to_update=Restart to Update to 9.1.0", "quit=Quit"}));
  // The pause item of the new menu is the one relabelled.
  toggle_pause(desktop.app(), desktop.state(), false);
  // A refresh replaces the whole menu. The label must change in the new one, and a relabelling
  // that still aimed at the replaced entry would leave this wait unmet.
  ASSERT_TRUE(eventually([&] { return desktop.tray().menu().at(2).label == "Resume Recording"; }));

  const auto mark = ProcessLog::mark();
  // One refusal only, so the refresh after it can succeed and show that a failure does not block
  // later ones.
  desktop.tray().fail_next("set_menu", 1);
  post_tray_menu_refresh(desktop.app(), desktop.tray_state());
  ASSERT_TRUE(eventually([&] {
    return ProcessLog::contains(mark, "WARN failed to refresh tray update item: build tray menu failed: set_menu refused");
  }));
  (void)updater->lock().take_ready();
  // With the release taken out of the updater the restart entry goes away, and the menu shrinks
  // from six entries to five.
  post_tray_menu_refresh(desktop.app(), desktop.tray_state());
  ASSERT_TRUE(eventually([&] { return desktop.tray().menu().size() == 5; }));
  // The rebuilt menu has to take its label from the current pause state; a rebuild with the
  // start-up label would read "Pause Recording" here.
  EXPECT_EQ(desktop.tray().menu().at(2).label, "Resume Recording");
  EXPECT_EQ(desktop.stop(), 0);
}

TEST(Tray, ALeftClickAndTheOpenPanelItemStartTheFlowWithSourceTray) {
  TempDir tmp;
  Desktop desktop(tmp, {"zorvane", "--autostart"}, locale("en"));
  ASSERT_TRUE(desktop.start());
  const auto flows = [](std::uintmax_t mark) {
    int n = 0;
    // The whole message is compared, so a flow started by another source is not counted.
    for (const auto& m : ProcessLog::messages_since(mark)) n += m == "INFO hotkey flow triggered (source=tray)";
    return n;
  };
  auto mark = ProcessLog::mark();
  desktop.on_main([&] { desktop.tray().press(shell::TrayButton::LeftPressed); });
  // An empty round trip through the main thread gives work that the press may have posted there a
  // turn before the count is read. Without it a zero could merely mean too early.
  desktop.on_main([] {});
  EXPECT_EQ(flows(mark), 0) << "a press alone shows nothing";
  desktop.on_main([&] { desktop.tray().press(shell::TrayButton::LeftReleased); });
  ASSERT_TRUE(eventually([&] { return flows(mark) == 1; }));
  // A new mark starts the count at zero again, so the flow of the click is not taken for that of
  // the menu item.
  mark = ProcessLog::mark();
  desktop.on_main([&] { desktop.tray().choose("show_panel"); });
  ASSERT_TRUE(eventually([&] { return flows(mark) == 1; }));
  mark = ProcessLog::mark();
  desktop.on_main([&] { desktop.tray().choose("no_such_item"); });
  // Once more a round trip first, because the check expects that nothing happened and so has no
  // event to wait for.
  desktop.on_main([] {});
  EXPECT_EQ(flows(mark), 0);
  EXPECT_EQ(desktop.stop(), 0);
}

TEST(Tray, TheCursorTestUsesTheIconRectangleFromAnyThread) {
  TempDir tmp;
  Desktop desktop(tmp, {"zorvane", "--autostart"}, locale("en"));
  ASSERT_TRUE(desktop.start());
  struct Case {
    std::optional<shell::ScreenRect> rect;
    std::optional<std::pair<int, int>> cursor;
    bool over;
  };
  const shell::ScreenRect r{100, 200, 24, 24};
  // The left and top edges belong to the icon, the right and bottom ones do not. For x = 100 and
  // width 24 the columns 100 to 123 count, so 123 is over the icon and 124 is not; rows run from
  // 200 to 223 likewise. A missing rectangle, a missing cursor position or a width of zero gives
  // false.
  const std::vector<Case> cases = {
      {r, std::pair{100, 200}, true},  {r, std::pair{123, 223}, true},  {r, std::pair{124, 210}, false},
      {r, std::pair{110, 224}, false}, {r, std::pair{99, 210}, false},  {std::nullopt, std::pair{110, 210}, false},
      {r, std::nullopt, false},        {shell::ScreenRect{100, 200, 0, 24}, std::pair{100, 200}, false},
  };
  for (const auto& c : cases) {
    desktop.tray().set_icon_rect(c.rect);
    desktop.tray().set_cursor(c.cursor);
    // Asked first from the test's thread, then from the main thread. The second call would hang if
    // the function posted to the main thread and waited there without noticing that it already
    // runs on it.
    EXPECT_EQ(cursor_over_tray_icon(desktop.app()), c.over);
    EXPECT_EQ(desktop.on_main([&] { return cursor_over_tray_icon(desktop.app()); }), c.over);
  }
  EXPECT_EQ(desktop.stop(), 0);
}

TEST(Tray, ARefusedIconChangeIsLoggedAndTheNextChangeTriesAgain) {
  TempDir tmp;
  Desktop desktop(tmp, {"zorvane", "--autostart"}, locale("en"));
  ASSERT_TRUE(desktop.start());
  const auto mark = ProcessLog::mark();
  // Hits the first toggle, which wants the Paused picture. A refused picture does not enter the
  // list of icons.
  desktop.tray().fail_next("set_icon", 1);
  toggle_pause(desktop.app(), desktop.state(), false);
  ASSERT_TRUE(eventually([&] { return ProcessLog::contains(mark, "WARN failed to update tray icon: set_icon refused"); }));
  toggle_pause(desktop.app(), desktop.state(), false);
  ASSERT_TRUE(eventually([&] { return stored_paused(desktop) == false; }));
  // Two entries are the Rest picture from start-up and the Rest picture of the second toggle. Had
  // Paused been accepted there would be three.
  ASSERT_TRUE(eventually([&] { return desktop.tray().icons().size() == 2; }));
  EXPECT_TRUE(shows(desktop.tray().icons().back(), TrayFrame::Rest)) << "Paused was refused, Rest shown";
  EXPECT_EQ(desktop.stop(), 0);
}

TEST(Tray, ATrayTheShellRefusesEndsStartUpWithTheDialogNamingTheLog) {
  TempDir tmp;
  Desktop desktop(tmp, {"zorvane", "--autostart"}, locale("en"));
  // Set before the program runs, because the tray is created during start-up and a later refusal
  // would come after it.
  desktop.tray().fail_next("create", 1);
  EXPECT_EQ(desktop.run_to_end(), 1);
  // Exactly one dialog is expected: the error, an empty line, then the path of the log.
  EXPECT_EQ(desktop.fatal_errors(),
            std::vector<std::string>{"build tray icon failed: create refused\n\nLog file: " + ProcessLog::file().string()});
}

// A tray without a running motion worker (its thread could not start): the pause path sets the
// picture itself.
// The LAN state that the peer runtime's events carry reaches the tray's motion worker.
TEST(Tray, TheLanStateOfTheGroupChangesThePicture) {
  TempDir tmp;
  Desktop desktop(tmp, {"zorvane", "--autostart"}, locale("en"));
  ASSERT_TRUE(desktop.start());
  struct Case {
    std::optional<std::string> problem;
    TrayFrame shown;
  };
  // The order of the rows matters. Each row expects a picture other than the one before it, so a
  // wait cannot be satisfied by what is already shown. The last row has no problem and must bring
  // Rest back after Attention.
  const Case cases[] = {{"no_peers", TrayFrame::Offline}, {"roster_conflict", TrayFrame::Attention},
                        {std::nullopt, TrayFrame::Rest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem.value_or("none"));
    // With the second and third arguments empty, the event has just the application and the tray
    // state to act on.
    forward_peer_events(desktop.app(), {}, {}, desktop.tray_state(), peer_ui::GroupChanged{PeerState{PeerGroupState{"host", "a", 2, 0, "none"}, c.problem}});
    EXPECT_TRUE(eventually([&] { return shows(desktop.tray().icons().back(), c.shown); }));
  }
  EXPECT_EQ(desktop.stop(), 0);
}

// A peer's join request: a notification in the UI language naming the device (its markup
// escaped), and the settings window opened on its sync page through the links handed over; with
// no links the window still opens, with no page asked for.
TEST(LanNotice, AJoinRequestIsNotifiedAndOpensTheSettingsOnTheSyncPage) {
  // An empty page means that the settings window opens with no page asked for, which is what the
  // row without links expects.
  struct Case {
    const char* lang;
    std::optional<std::string> device;
    bool linked;
    std::vector<std::pair<std::string, std::string>> shown;
    std::optional<std::string> page;
  };
  // A request without a device name shows no notice, yet the settings still open on the sync page.
  // In the first row the name holds angle brackets, so "<1>" must arrive as "&lt;1&gt;".
  const Case cases[] = {
      {"en", "Pad <1>", true,
       {{"\"Pad &lt;1&gt;\" wants to join your sync group", "Open Settings to check the 4 digits, then allow or decline"}},
       "sync"},
      {"zh_CN", "Pad", true, {{"\u201cPad\u201d想加入同步组", "打开设置查看 4 位数字并允许或拒绝"}}, "sync"},
      {"en", std::nullopt, true, {}, "sync"},
      {"en", "Pad", false,
       {{"\"Pad\" wants to join your sync group", "Open Settings to check the 4 digits, then allow or decline"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + (c.linked ? " linked" : " unlinked"));
    TempDir tmp;
    Desktop desktop(tmp, {"zorvane", "--autostart"}, locale(c.lang));
    ASSERT_TRUE(desktop.start());
    const auto mark = ProcessLog::mark();
    // Stays an empty function in the unlinked row. Otherwise it refers to this round's desktop, so
    // it must not be called after the round ends.
    std::function<WindowLinks()> windows;
    if (c.linked) windows = [&desktop] { return desktop.window_links(); };
    forward_peer_events(desktop.app(), {}, windows, {}, peer_ui::JoinRequestNotice{c.device});
    // The notice and the page are read straight after this wait, so both have to be in place by
    // the time the line is logged.
    ASSERT_TRUE(eventually([&] { return ProcessLog::contains(mark, "INFO created and opened settings window"); }));
    EXPECT_EQ(desktop.notifications().shown(), c.shown);
    const auto pending = desktop.settings_pages()->pending();
    EXPECT_EQ(pending ? std::optional(pending->page) : std::nullopt, c.page);
    EXPECT_EQ(desktop.stop(), 0);
  }
}

TEST(Tray, WithoutTheMotionWorkerThePausePathSetsThePictureItself) {
  auto backend = std::make_unique<shell::MemoryBackend>();
  // The fake tray and the probe are fetched first, because the backend is moved into the builder
  // below.
  auto tray = backend->tray();
  auto probe = backend->probe();
  shell::Builder builder(std::move(backend));
  auto built = builder.build(shell::AppContext{"com.vantero.zorvane.tray-test", "Zorvane", "0", {}});
  ASSERT_TRUE(built);
  auto app = *built;
  // The main loop gets a thread of its own, since the test's thread has to stay free to post work
  // to it and wait for the results.
  std::thread loop([app] { app->run({}); });
  ASSERT_TRUE(probe->wait_running());
  ASSERT_TRUE(run_on_main_thread_wait(*app, [&] {
    shell::TraySpec spec;
    // The pause path is handed only the application and a null tray state, so the icon is created
    // under the program's own id for it to be found.
    spec.id = std::string(kTrayId);
    return tray->create(std::move(spec)).has_value();
  }).value());
  TrayState no_worker;
  // A false result tells the caller that no worker took the message. That is the condition under
  // which the pause path has to set the picture on its own.
  ASSERT_FALSE(post_tray_motion(&no_worker, SetPaused{true})) << "no worker runs in this test";
  apply_paused_to_tray(app, nullptr, true);
  // Creating the tray accounts for the first entry, although the spec carries no picture. Paused
  // is then the second and Rest the third.
  ASSERT_TRUE(eventually([&] { return tray->icons().size() == 2; }));
  EXPECT_TRUE(shows(tray->icons().back(), TrayFrame::Paused));
  apply_paused_to_tray(app, nullptr, false);
  ASSERT_TRUE(eventually([&] { return tray->icons().size() == 3; }));
  EXPECT_TRUE(shows(tray->icons().back(), TrayFrame::Rest));
  // Ends the main loop so that the join can return; a thread that is still joinable when destroyed
  // would terminate the process.
  app->exit(0);
  loop.join();
}

TEST(Quit, TheTrayQuitAndSignalsWaitForAPasteAndThenExit) {
  struct Case {
    const char* name;
    bool from_tray;
  };
  for (const auto& c : {Case{"signal", false}, Case{"tray quit", true}}) {
    TempDir tmp;
    Desktop desktop(tmp, {"zorvane", "--autostart"}, locale("en"));
    ASSERT_TRUE(desktop.start());
    const auto mark = ProcessLog::mark();
    // Pretends that a paste is running, which is what the quit path looks at.
    desktop.state()->paste_lock()->store(true);
    if (c.from_tray) {
      desktop.on_main([&] { desktop.tray().choose("quit"); });
    } else {
      desktop.probe().request_exit_from_system();
    }
    ASSERT_TRUE(eventually([&] { return ProcessLog::contains(mark, "INFO quit deferred: paste_in_progress"); })) << c.name;
    EXPECT_FALSE(desktop.ready()) << c.name << ": the program runs on";
    // The user who chose quit in the menu gets a notice saying why nothing happened. A signal has
    // no such user, so the log line is all it leaves.
    if (c.from_tray) {
      EXPECT_EQ(desktop.notifications().shown(),
                (std::vector<std::pair<std::string, std::string>>{{"Zorvane", "Try again once the paste is complete."}}));
    } else {
      EXPECT_TRUE(desktop.notifications().shown().empty());
    }
    // With the flag down the next request goes through, and stop returns the exit code of a normal
    // end.
    desktop.state()->paste_lock()->store(false);
    EXPECT_EQ(desktop.stop(), 0) << c.name << ": a later signal quits";
  }
}

TEST(PrivateFiles, AreCreatedPrivateAndLaxOnesAreTightenedAtStartUp) {
  TempDir tmp;
  // With this mask a file created without an explicit mode usually becomes 0644 and a directory
  // 0755. A stricter mask inherited from the shell could hide a missing mode. The mask belongs to
  // the whole process, so the old one is put back at the end.
  const auto old_mask = ::umask(022);
  const auto data = tmp.path() / "data";
  // Looks at a link itself and not at its target. A missing file gives -1, which equals no
  // expected mode.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  {
    Desktop desktop(tmp, {"zorvane", "--autostart"}, locale("en"));
    ASSERT_TRUE(desktop.start());
    // Something has to be stored for the write-ahead log to be sure to exist, and its mode is
    // checked too.
    desktop.copy("private text", testing::kXclipWindow);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(data / "zorvane.db-wal"); }));
    EXPECT_EQ(mode(data), 0700);
    for (const char* f : {"zorvane.db", "zorvane.db-wal", "zorvane.db-shm", "device-id"}) {
      EXPECT_EQ(mode(data / f), 0600) << f;
    }
    EXPECT_EQ(mode(ProcessLog::file()), 0600);
    EXPECT_EQ(mode(ProcessLog::dir()), 0700);
    EXPECT_EQ(desktop.stop(), 0);
  }
  // What an earlier, laxer run left is tightened; a link inside is left as it is.
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "zorvane.db").c_str(), 0644);
  ::chmod(ProcessLog::file().c_str(), 0644);
  // A directory inside the data directory, so the second run has to tighten entries below the top
  // level and give a directory 0700 rather than 0600.
  std::filesystem::create_directories(data / "blobs");
  ::chmod((data / "blobs").c_str(), 0755);
  { std::ofstream((tmp.path() / "elsewhere")) << "x"; }
  ::chmod((tmp.path() / "elsewhere").c_str(), 0644);
  // chmod follows links, so tightening by path without checking for a link would turn the target's
  // 0644 into 0600.
  std::filesystem::create_symlink(tmp.path() / "elsewhere", data / "a-link");
  {
    // The second run uses the same temporary directory and therefore meets the loosened modes at
    // start-up.
    Desktop desktop(tmp, {"zorvane", "--autostart"}, locale("en"));
    ASSERT_TRUE(desktop.start());
    EXPECT_EQ(mode(data), 0700);
    EXPECT_EQ(mode(data / "zorvane.db"), 0600);
    EXPECT_EQ(mode(data / "blobs"), 0700);
    EXPECT_EQ(mode(ProcessLog::file()), 0600);
    EXPECT_EQ(mode(tmp.path() / "elsewhere"), 0644) << "a link's target is not the program's";
    EXPECT_EQ(desktop.stop(), 0);
  }
  ::umask(old_mask);
}

}  // namespace
}  // namespace zorvane::desktop
