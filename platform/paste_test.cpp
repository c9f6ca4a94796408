/*
 * Runs whole pastes against an in-memory clipboard, window system and key sink, and compares the
 * outcome, the recorded actions and the keys sent. Desk sets up the shared scene, and its clock
 * moves when the code under test sleeps, so waits take no real time and can be measured exactly.
 * The cases cover failing steps, activation, the guard, held modifiers, the choice of keystroke
 * and a failed clipboard write.
 */
#include "platform/paste.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory/manual_clock.hpp"
#include "platform/memory/memory_clipboard.hpp"
#include "platform/memory/memory_paste_input.hpp"

namespace zorvane::platform {
namespace {

using Kind = PasteOutcome::Kind;
using Action = MemoryPasteInput::Action;

constexpr WindowId kTarget = 0x400001;
constexpr WindowId kOther = 0x500001;
constexpr WindowId kPanel = 0x600001;

const std::vector<KeyEvent> kCtrlV = {{Key::LeftCtrl, true}, {Key::V, true}, {Key::V, false}, {Key::LeftCtrl, false}};

// A desktop with the target, another program's window and this program's panel, the panel active.
struct Desk {
  MemoryClipboard clipboard;
  MemoryPasteInput input;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  PasteTiming timing;
  // Must agree with the facts given to kTarget in the constructor, or every paste would stop at
  // the first identity check.
  PasteTarget target{kTarget, 77, 0x400000};

  Desk() {
    input.windows().add_window(kTarget, {77, 0x400000, true, false});
    input.windows().add_window(kOther, {88, 0x500000, true, false});
    input.windows().add_window(kPanel, {MemoryWindows::kOwnProcessId, 0x600000, true, false});
    input.windows().set_active(kPanel);
    timing.clock = clock;
    // Without this advance the bounded waits would never reach their deadline, as the manual clock
    // stands still by itself. The clock is captured by shared pointer, so the lambda does not
    // depend on the Desk.
    timing.sleep = [c = clock](std::chrono::milliseconds ms) { c->advance(ms); };
  }

  // An omitted target means the desk's own. To paste with no target a case passes PasteTarget{},
  // whose window is 0.
  PasteOutcome paste(const PasteGuard& guard = {}, std::optional<PasteTarget> t = std::nullopt) {
    WriteOptions w;
    // Pauses of the clipboard write are skipped and do not move the clock, so measured times
    // belong to the steps alone.
    w.sleep = [](std::chrono::milliseconds) {};
    return paste_to_target(t ? t : std::optional(target), TextPayload{"hello"}, guard, clipboard, input, timing, w);
  }
};

std::string copied_only(std::string_view why) { return std::string(why) + "; copied to clipboard only"; }

TEST(PasteToTarget, StepFailuresLeaveTheItemOnTheClipboard) {
  struct Case {
    const char* name;
    std::function<void(Desk&)> arrange;
    std::optional<PasteTarget> target;  // the desk's target when none
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no target captured", [](Desk&) {}, PasteTarget{}, copied_only("no target window was captured for this show")},
      {"target closed since", [](Desk& d) { d.input.windows().remove_window(kTarget); }, std::nullopt,
       copied_only("target window is closed or invalid")},
      {"window id reused by another client",
       [](Desk& d) { d.input.windows().add_window(kTarget, {77, 0x900000, true, false}); }, std::nullopt,
       copied_only("target window is closed or invalid")},
      {"window manager and focus both refuse",
       [](Desk& d) {
         d.input.set_activation_works(false);
         d.input.set_focus_works(false);
       },
       std::nullopt, copied_only("failed to restore target window to foreground")},
      {"keystroke refused by the server", [](Desk& d) { d.input.block_keys("BadAccess"); }, std::nullopt,
       copied_only("SendInput was blocked by the system")},
      {"focus moves to another program while a modifier is released",
       [](Desk& d) {
         // Held for good, so the wait for modifiers runs out and a release has to be injected.
         d.input.hold(Key::RightCtrl, -1);
         // The release itself is the first Keys action. Moving the focus at that moment passes the
         // check before the releases and fails the one before the keystroke.
         d.input.on_action([&d](const Action& a) {
           if (a.kind == Action::Kind::Keys) d.input.windows().set_active(kOther);
         });
       },
       std::nullopt, copied_only("foreground window changed before the keystroke")},
      {"focus is on this program's own window at the keystroke",
       [](Desk& d) {
         // The panel becomes a child of the target, so the target counts as being in front and no
         // activation is tried. The panel's own process id is what stops the paste.
         d.input.windows().add_window(kPanel, {MemoryWindows::kOwnProcessId, 0x600000, true, false}, kTarget);
         d.input.windows().set_active(kPanel);
         d.input.set_activation_works(false);
         d.input.set_focus_works(false);
       },
       std::nullopt, copied_only("foreground window changed before the keystroke")},
  };
  for (const auto& c : cases) {
    Desk d;
    c.arrange(d);
    const PasteOutcome out = d.paste({}, c.target);
    EXPECT_EQ(out, (PasteOutcome{Kind::CopiedOnly, c.message})) << c.name;
    // One write even in failed cases: the steps run after it and do not undo or repeat it.
    EXPECT_EQ(d.clipboard.writes().size(), 1u) << c.name;
    const auto keys = d.input.sent_keys();
    // Looks for a V press and not for an empty list, because the case with a held modifier does
    // send a release.
    EXPECT_EQ(std::find(keys.begin(), keys.end(), KeyEvent{Key::V, true}), keys.end()) << c.name;
  }
}

TEST(PasteToTarget, BringsTheTargetForwardThenPastes) {
  struct Case {
    const char* name;
    bool already_active;
    bool activation_works;
    std::vector<Action::Kind> actions;
  };
  const std::vector<Case> cases = {
      {"already in front", true, true, {Action::Kind::Keys}},
      {"window manager activates it", false, true, {Action::Kind::Activate, Action::Kind::Keys}},
      {"activation ignored, focus taken",
       false,
       false,
       {Action::Kind::Activate, Action::Kind::RaiseAndFocus, Action::Kind::Keys}},
  };
  for (const auto& c : cases) {
    Desk d;
    if (c.already_active) d.input.windows().set_active(kTarget);
    d.input.set_activation_works(c.activation_works);
    const auto start = d.clock->monotonic();
    EXPECT_EQ(d.paste(), (PasteOutcome{Kind::Pasted, {}})) << c.name;
    std::vector<Action::Kind> kinds;
    for (const auto& a : d.input.actions()) kinds.push_back(a.kind);
    EXPECT_EQ(kinds, c.actions) << c.name;
    // Rules out stray releases too: with no modifier held, the keystroke is all that is sent.
    EXPECT_EQ(d.input.sent_keys(), kCtrlV) << c.name;
    // The activation wait gives up after 150 ms of 5 ms polls.
    if (!c.activation_works) {
      // Looks at 0, 5, … 145 ms make 30 pauses, and the last look falls at 150. Focus then
      // succeeds at its first look and no modifier is held, so nothing is added.
      EXPECT_EQ(d.clock->monotonic() - start, std::chrono::milliseconds(150)) << c.name;
    }
  }
}

TEST(PasteToTarget, GuardFailingAtAnyCallStopsBeforeTheKeystroke) {
  // Calls: step 2, the checks of step 4 (one when the target is already in front) and step 7.
  for (int fail_at = 1;; ++fail_at) {
    Desk d;
    // Forces the longest route that still succeeds, through activation, its wait and then
    // raise_and_focus, so that every check in it gets a turn to fail.
    d.input.set_activation_works(false);
    int calls = 0;
    const PasteGuard guard = [&]() -> tl::expected<void, std::string> {
      // The counter goes up on each call, so exactly one call fails: with fail_at 3 it is the
      // check after the activation wait.
      if (++calls == fail_at) return tl::unexpected(std::string("the panel was shown again before the paste"));
      return {};
    };
    const PasteOutcome out = d.paste(guard);
    // The first success means fail_at has passed the number of guard calls, which ends the loop.
    if (out.kind == Kind::Pasted) {
      EXPECT_EQ(fail_at, 6);  // 2, three checks of step 4, 7: five calls
      break;
    }
    EXPECT_EQ(out, (PasteOutcome{Kind::CopiedOnly, copied_only("the panel was shown again before the paste")}))
        << fail_at;
    EXPECT_TRUE(d.input.sent_keys().empty()) << fail_at;
    // Ends the loop if a paste with fail_at 6 or more still does not succeed.
    ASSERT_LT(fail_at, 6);
  }
}

TEST(PasteToTarget, HeldModifiersAreReleasedAfterTheWait) {
  struct Case {
    const char* name;
    std::vector<std::pair<Key, int>> held;
    std::vector<KeyEvent> releases;
  };
  const std::vector<Case> cases = {
      {"let go within the wait", {{Key::RightCtrl, 10}}, {}},
      {"right Ctrl still held", {{Key::RightCtrl, -1}}, {{Key::RightCtrl, false}}},
      {"several, released in table order",
       {{Key::RightCtrl, -1}, {Key::LeftAlt, -1}, {Key::LeftShift, 3}},
       {{Key::LeftAlt, false}, {Key::RightCtrl, false}}},
  };
  for (const auto& c : cases) {
    Desk d;
    d.input.windows().set_active(kTarget);
    // The number is how many looks find the key down, -1 for no end. The 300 ms wait has about 60
    // looks, so 10 and 3 run out well within it.
    for (const auto& [key, looks] : c.held) d.input.hold(key, looks);
    EXPECT_EQ(d.paste().kind, Kind::Pasted) << c.name;
    // Releases must come before the whole keystroke; one sent in the middle could lift a modifier
    // the paste needs.
    std::vector<KeyEvent> expected = c.releases;
    expected.insert(expected.end(), kCtrlV.begin(), kCtrlV.end());
    EXPECT_EQ(d.input.sent_keys(), expected) << c.name;
  }
}

TEST(PasteToTarget, TerminalsGetTheirKeystrokeAndXtermItsPrimary) {
  struct Case {
    std::string executable;
    std::vector<std::string> classes;
    KeystrokeKind kind;
  };
  const std::vector<Case> cases = {
      {"gedit", {"gedit", "Gedit"}, KeystrokeKind::CtrlV},
      {"", {}, KeystrokeKind::CtrlV},
      {"gnome-terminal-server", {}, KeystrokeKind::CtrlShiftV},
      {"Konsole", {}, KeystrokeKind::CtrlShiftV},
      {"kitty", {}, KeystrokeKind::CtrlShiftV},
      {"python3", {"terminator", "Terminator"}, KeystrokeKind::CtrlShiftV},
      {"xterm", {}, KeystrokeKind::ShiftInsert},
      {"urxvt", {}, KeystrokeKind::ShiftInsert},
      {"WindowsTerminal.exe", {}, KeystrokeKind::CtrlShiftV},
      {"PuTTY.EXE", {}, KeystrokeKind::ShiftInsert},
      {"notepad.exe", {}, KeystrokeKind::CtrlV},
      {"xterm.real", {}, KeystrokeKind::CtrlV},
  };
  for (const auto& c : cases) {
    Desk d;
    d.input.windows().set_active(kTarget);
    d.input.set_executable(kTarget, c.executable);
    d.input.set_classes(kTarget, c.classes);
    EXPECT_EQ(d.paste().kind, Kind::Pasted) << c.executable;
    // Compares with the function's own result, so this shows that the right kind was chosen; the
    // literal sequences after the loop pin what each kind sends.
    EXPECT_EQ(d.input.sent_keys(), keystroke_events(c.kind)) << c.executable;
    EXPECT_EQ(d.clipboard.writes().at(0).selections, c.kind == KeystrokeKind::ShiftInsert
                                                         ? WriteSelections::ClipboardAndPrimary
                                                         : WriteSelections::Clipboard)
        << c.executable;
  }
  EXPECT_EQ(keystroke_events(KeystrokeKind::ShiftInsert),
            (std::vector<KeyEvent>{{Key::LeftShift, true}, {Key::Insert, true}, {Key::Insert, false}, {Key::LeftShift, false}}));
  EXPECT_EQ(keystroke_events(KeystrokeKind::CtrlShiftV),
            (std::vector<KeyEvent>{{Key::LeftCtrl, true}, {Key::LeftShift, true}, {Key::V, true}, {Key::V, false},
                                   {Key::LeftShift, false}, {Key::LeftCtrl, false}}));
}

TEST(PasteToTarget, FailedWriteTouchesNoWindow) {
  Desk d;
  // Six failures use up the first attempt and its five retries.
  d.clipboard.fail_next_opens(6);
  EXPECT_EQ(d.paste(), (PasteOutcome{Kind::Failed, "clipboard error: OpenClipboard failed after 5 retries"}));
  // No action at all, neither activation nor keys, since the steps are not started after a failed
  // write.
  EXPECT_TRUE(d.input.actions().empty());
}

}  // namespace
}  // namespace zorvane::platform
