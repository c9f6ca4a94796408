/*
 * Puts a payload on the clipboard, then tries to deliver it to a target window by synthesised
 * keys. paste_to_target picks the keystroke from the target's executable and class names, writes
 * the clipboard and hands over to Steps, which runs its checks in a fixed order and stops at the
 * first error. The target's identity and the caller's guard are checked again after the waits,
 * since both can change meanwhile. A failed write gives Failed, a failed step CopiedOnly with that
 * step's text.
 */
#include "platform/paste.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "base/text.hpp"

namespace zorvane::platform {
namespace {

using std::chrono::milliseconds;

struct KindRow {
  // Must be lower case, since the lookup lowers its argument and not the row.
  std::string_view name;
  KeystrokeKind kind;
};

// Executable names, lower-cased. The ".exe" rows are those of the program's other platform,
// kept so that a name recorded there still maps the same way.
constexpr std::array<KindRow, 40> kKindRows{{
    {"wt.exe", KeystrokeKind::CtrlShiftV},
    {"windowsterminal.exe", KeystrokeKind::CtrlShiftV},
    {"alacritty.exe", KeystrokeKind::CtrlShiftV},
    {"wezterm-gui.exe", KeystrokeKind::CtrlShiftV},
    {"tabby.exe", KeystrokeKind::CtrlShiftV},
    {"hyper.exe", KeystrokeKind::CtrlShiftV},
    {"putty.exe", KeystrokeKind::ShiftInsert},
    {"kitty.exe", KeystrokeKind::ShiftInsert},
    {"mintty.exe", KeystrokeKind::ShiftInsert},
    {"xshell.exe", KeystrokeKind::ShiftInsert},
    {"conhost.exe", KeystrokeKind::ShiftInsert},
    {"git-bash.exe", KeystrokeKind::ShiftInsert},
    {"mobaxterm.exe", KeystrokeKind::ShiftInsert},
    {"securecrt.exe", KeystrokeKind::ShiftInsert},
    {"gnome-terminal-server", KeystrokeKind::CtrlShiftV},
    {"konsole", KeystrokeKind::CtrlShiftV},
    {"xfce4-terminal", KeystrokeKind::CtrlShiftV},
    {"mate-terminal", KeystrokeKind::CtrlShiftV},
    {"lxterminal", KeystrokeKind::CtrlShiftV},
    {"qterminal", KeystrokeKind::CtrlShiftV},
    {"tilix", KeystrokeKind::CtrlShiftV},
    {"terminator", KeystrokeKind::CtrlShiftV},
    {"kitty", KeystrokeKind::CtrlShiftV},
    {"alacritty", KeystrokeKind::CtrlShiftV},
    {"wezterm-gui", KeystrokeKind::CtrlShiftV},
    {"foot", KeystrokeKind::CtrlShiftV},
    {"st", KeystrokeKind::CtrlShiftV},
    {"sakura", KeystrokeKind::CtrlShiftV},
    {"terminology", KeystrokeKind::CtrlShiftV},
    {"guake", KeystrokeKind::CtrlShiftV},
    {"tilda", KeystrokeKind::CtrlShiftV},
    {"xterm", KeystrokeKind::ShiftInsert},
    {"uxterm", KeystrokeKind::ShiftInsert},
    {"urxvt", KeystrokeKind::ShiftInsert},
    {"rxvt", KeystrokeKind::ShiftInsert},
    // Class names of terminals whose executable is an interpreter or a generic host.
    {"gnome-terminal", KeystrokeKind::CtrlShiftV},
    {"org.gnome.terminal", KeystrokeKind::CtrlShiftV},
    {"terminator.py", KeystrokeKind::CtrlShiftV},
    {"guake.py", KeystrokeKind::CtrlShiftV},
    {"rxvt-unicode", KeystrokeKind::ShiftInsert},
}};

constexpr std::string_view kCopiedOnly = "; copied to clipboard only";
constexpr std::string_view kNoTarget = "no target window was captured for this show";
constexpr std::string_view kClosed = "target window is closed or invalid";
constexpr std::string_view kNotRestored = "failed to restore target window to foreground";
constexpr std::string_view kChanged = "foreground window changed before the keystroke";
constexpr std::string_view kBlocked = "SendInput was blocked by the system";

constexpr milliseconds kPoll{5};
constexpr milliseconds kActivationWait{150};
constexpr milliseconds kFocusWait{60};
constexpr milliseconds kModifierWait{300};

using Step = tl::expected<void, std::string>;

// One paste attempt. It keeps references to the target, guard and input, so these must outlive it.
// Timing is copied, so the default clock can be filled in without touching the caller's.
class Steps {
 public:
  Steps(const PasteTarget& target, const PasteGuard& guard, PasteInput& input, const PasteTiming& timing)
      : target_(target), guard_(guard), input_(input), timing_(timing) {
    if (!timing_.clock) timing_.clock = std::make_shared<SystemWatchClock>();
    // Window 0 leaves recorded_ empty, which validate() reports as no target captured and not as a
    // closed window.
    if (target.window != 0) recorded_ = TargetIdentity{target.process_id, target.thread_id};
  }

  Step run(KeystrokeKind kind) {
    if (auto r = validate(); !r) return r;
    if (auto r = run_guard(); !r) return r;
    if (auto r = check_integrity(); !r) return r;
    if (auto r = restore_foreground(); !r) return r;
    // Built ahead of the last check, so that sending follows that check directly.
    keystroke_ = keystroke_events(kind);
    // A modifier still down would combine with the injected keys: a held Alt turns Ctrl+V into
    // Ctrl+Alt+V.
    if (auto r = release_held_modifiers(); !r) return r;
    if (auto r = verify_foreground_target(); !r) return r;
    if (!input_.send_keys(keystroke_)) return tl::unexpected(std::string(kBlocked));
    return {};
  }

 private:
  Step validate() { return check_target_identity(recorded_, window_identity(input_, target_.window)); }

  // An empty guard counts as consent.
  Step run_guard() { return guard_ ? guard_() : Step{}; }

  // X11 has no integrity levels between clients: any client may send events to any window, so
  // this step always succeeds.
  static Step check_integrity() { return {}; }

  Step check() {
    if (auto r = run_guard(); !r) return r;
    return validate();
  }

  bool target_is_foreground() {
    const WindowId active = input_.active_window();
    if (active == 0) return false;
    if (active == target_.window) return true;
    // The active window may be a child of the target, so top-level windows are compared. The test
    // for 0 matters: two windows that cannot be found would both give 0 and look equal.
    const WindowId root = input_.top_level(active);
    return root != 0 && root == input_.top_level(target_.window);
  }

  void sleep(milliseconds ms) {
    if (timing_.sleep) {
      timing_.sleep(ms);
    } else {
      std::this_thread::sleep_for(ms);
    }
  }

  template <class Pred>
  bool wait_until(milliseconds limit, Pred pred) {
    const auto deadline = timing_.clock->monotonic() + limit;
    while (timing_.clock->monotonic() < deadline) {
      if (pred()) return true;
      sleep(kPoll);
    }
    // A last look at the deadline, so a change during the final pause still counts and pred runs
    // at least once even for a limit of 0.
    return pred();
  }

  Step restore_foreground() {
    if (auto r = check(); !r) return r;
    if (target_is_foreground()) return {};
    input_.request_activation(target_.window);
    if (wait_until(kActivationWait, [&] { return target_is_foreground(); })) return {};
    // Up to 150 ms have gone by. If the target has closed or the guard now objects, focus must not
    // be taken.
    if (auto r = check(); !r) return r;
    input_.raise_and_focus(target_.window);
    if (auto r = check(); !r) return r;
    if (wait_until(kFocusWait, [&] { return target_is_foreground(); })) return {};
    return tl::unexpected(std::string(kNotRestored));
  }

  Step release_held_modifiers() {
    std::vector<Key> held;
    // held lives outside the lambda and is overwritten by each look, so after a timeout it has the
    // keys of the last look; one let go during the wait is no longer in it.
    if (wait_until(kModifierWait, [&] {
          held = input_.held_modifiers();
          return held.empty();
        })) {
      return {};
    }
    std::vector<KeyEvent> releases;
    for (const Key key : kModifierKeys) {
      if (std::find(held.begin(), held.end(), key) != held.end()) releases.push_back({key, false});
    }
    if (releases.empty()) return {};
    // Releases are input too and would reach whichever window has the focus, hence a check before
    // them; run() checks once more after them.
    if (auto r = verify_foreground_target(); !r) return r;
    (void)input_.send_keys(releases);  // the keystroke after it is what must arrive
    sleep(kPoll);
    return {};
  }

  Step verify_foreground_target() {
    // Comes first, so that a vanished target is reported as closed and not as a changed
    // foreground.
    if (auto r = validate(); !r) return r;
    const WindowId active = input_.active_window();
    WindowId active_root = active != 0 ? input_.top_level(active) : 0;
    if (active_root == 0) active_root = active;
    const auto facts = active != 0 ? input_.facts(active) : std::nullopt;
    // The active window's own process is tested as well as its root's identity: a window of this
    // program placed under the target shares the target's root and would otherwise pass.
    const bool holds = target_is_foreground() && facts && facts->process_id != input_.own_process_id() &&
                       check_target_identity(recorded_, window_identity(input_, active_root));
    if (!holds) return tl::unexpected(std::string(kChanged));
    return run_guard();
  }

  const PasteTarget& target_;
  const PasteGuard& guard_;
  PasteInput& input_;
  PasteTiming timing_;
  std::optional<TargetIdentity> recorded_;
  std::vector<KeyEvent> keystroke_;
};

}  // namespace

KeystrokeKind paste_keystroke_kind(std::string_view executable_name) {
  const std::string name = base::to_ascii_lower(executable_name);
  for (const auto& row : kKindRows) {
    if (row.name == name) return row.kind;
  }
  // Also the answer for an empty name or a near miss such as "xterm.real".
  return KeystrokeKind::CtrlV;
}

KeystrokeKind keystroke_kind_for(std::string_view executable_name, std::span<const std::string> window_classes) {
  const KeystrokeKind by_name = paste_keystroke_kind(executable_name);
  // CtrlV doubles as "no row matched", as no row of the table carries it; a row added with CtrlV
  // would not stop the search through the classes.
  if (by_name != KeystrokeKind::CtrlV) return by_name;
  for (const auto& c : window_classes) {
    if (const KeystrokeKind k = paste_keystroke_kind(c); k != KeystrokeKind::CtrlV) return k;
  }
  return KeystrokeKind::CtrlV;
}

std::vector<KeyEvent> keystroke_events(KeystrokeKind kind) {
  switch (kind) {
    case KeystrokeKind::CtrlShiftV:
      // Releases mirror the presses, so the modifiers enclose the V press and release and none
      // stays down.
      return {{Key::LeftCtrl, true}, {Key::LeftShift, true}, {Key::V, true},
              {Key::V, false},       {Key::LeftShift, false}, {Key::LeftCtrl, false}};
    case KeystrokeKind::ShiftInsert:
      return {{Key::LeftShift, true}, {Key::Insert, true}, {Key::Insert, false}, {Key::LeftShift, false}};
    case KeystrokeKind::CtrlV: break;
  }
  return {{Key::LeftCtrl, true}, {Key::V, true}, {Key::V, false}, {Key::LeftCtrl, false}};
}

tl::expected<void, std::string> check_target_identity(const std::optional<TargetIdentity>& recorded,
                                                      const std::optional<TargetIdentity>& current) {
  if (!recorded) return tl::unexpected(std::string(kNoTarget));
  // A recorded {77, 0x400000} against a current {77, 0x900000} counts as closed: the window id
  // exists, but another client owns it.
  if (!current || recorded->process_id == 0 || *recorded != *current) return tl::unexpected(std::string(kClosed));
  return {};
}

PasteOutcome paste_to_target(const std::optional<PasteTarget>& target, const ClipboardPayload& payload,
                             const PasteGuard& guard, ClipboardSink& sink, PasteInput& input,
                             const PasteTiming& timing, const WriteOptions& write) {
  const PasteTarget t = target.value_or(PasteTarget{});
  KeystrokeKind kind = KeystrokeKind::CtrlV;
  if (t.window != 0) {
    // Asked before the write, because the kind decides whether PRIMARY is written too.
    kind = keystroke_kind_for(input.executable_name(t.window).value_or(""), input.window_classes(t.window));
  }
  WriteOptions options = write;
  // xterm and its kin paste PRIMARY on Shift+Insert.
  if (kind == KeystrokeKind::ShiftInsert) options.selections = WriteSelections::ClipboardAndPrimary;
  // Nothing has been activated or typed yet, so a failed write leaves the user's windows as they
  // were.
  if (auto written = write_clipboard_payload(sink, payload, options); !written) {
    return {PasteOutcome::Kind::Failed, written.error().message()};
  }
  Steps steps(t, guard, input, timing);
  if (auto r = steps.run(kind); !r) return {PasteOutcome::Kind::CopiedOnly, r.error() + std::string(kCopiedOnly)};
  return {PasteOutcome::Kind::Pasted, {}};
}

}  // namespace zorvane::platform
