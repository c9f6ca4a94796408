// Pasting into the window the user was working in: the clipboard is written first, then eight
// steps check the target, bring it to the front and synthesise the paste keystroke. A step that
// fails leaves the item on the clipboard ("…; copied to clipboard only"). The window system and
// the synthesised input are reached through `PasteInput` (memory/ for tests, x11/ here).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/clipboard_write.hpp"
#include "platform/clock.hpp"
#include "platform/paste_target.hpp"

namespace zorvane::platform {

enum class KeystrokeKind : std::uint8_t { CtrlV, CtrlShiftV, ShiftInsert };

// The keys a paste presses, and the physical modifier keys whose hold is looked for, the latter in
// the order in which releases are injected.
enum class Key : std::uint8_t {
  LeftAlt,
  RightAlt,
  LeftShift,
  RightShift,
  LeftSuper,
  RightSuper,
  LeftCtrl,
  RightCtrl,
  V,
  Insert,
};
inline constexpr std::array<Key, 8> kModifierKeys{Key::LeftAlt,   Key::RightAlt,  Key::LeftShift, Key::RightShift,
                                                  Key::LeftSuper, Key::RightSuper, Key::LeftCtrl, Key::RightCtrl};

struct KeyEvent {
  Key key = Key::V;
  bool down = true;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The window system and synthesised input of a paste. Calls come from the paste's thread.
class PasteInput : public WindowSystem {
 public:
  // Asks the window manager to activate the window (as a pager would); does not wait.
  virtual void request_activation(WindowId window) = 0;
  // Raises the window and gives it the input focus; does not wait.
  virtual void raise_and_focus(WindowId window) = 0;
  // The modifier keys held down now, in kModifierKeys order.
  [[nodiscard]] virtual std::vector<Key> held_modifiers() = 0;
  // Synthesises the events in order; an error text when any could not be delivered.
  [[nodiscard]] virtual tl::expected<void, std::string> send_keys(std::span<const KeyEvent> events) = 0;
  // The executable file name of the window's process, and the window's class names (instance and
  // class); none when unknown.
  [[nodiscard]] virtual std::optional<std::string> executable_name(WindowId window) = 0;
  [[nodiscard]] virtual std::vector<std::string> window_classes(WindowId window) = 0;
};

// Which keystroke pastes in an application, by its executable file name (ASCII case-insensitive,
// exact): terminals take Ctrl+Shift+V or Shift+Insert, every other name Ctrl+V.
[[nodiscard]] KeystrokeKind paste_keystroke_kind(std::string_view executable_name);
// The kind by the executable name, and when that gives Ctrl+V, by the window's class names (a
// terminal that runs under an interpreter has the interpreter's executable).
[[nodiscard]] KeystrokeKind keystroke_kind_for(std::string_view executable_name,
                                               std::span<const std::string> window_classes);
[[nodiscard]] std::vector<KeyEvent> keystroke_events(KeystrokeKind kind);

struct PasteOutcome {
  enum class Kind : std::uint8_t { Pasted, CopiedOnly, Failed };
  Kind kind = Kind::Pasted;
  std::string message;  // empty for Pasted
  friend bool operator==(const PasteOutcome&, const PasteOutcome&) = default;
};

// Checked before the foreground is taken, in every check while it is taken and last before the
// keystroke: an error text stops the paste.
using PasteGuard = std::function<tl::expected<void, std::string>()>;

struct PasteTiming {
  // The clock of the bounded waits and the pauses between their polls; the system clock and
  // std::this_thread::sleep_for when null.
  std::shared_ptr<WatchClock> clock;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// "no target window was captured for this show" / "target window is closed or invalid".
[[nodiscard]] tl::expected<void, std::string> check_target_identity(const std::optional<TargetIdentity>& recorded,
                                                                    const std::optional<TargetIdentity>& current);

// Writes the payload (PRIMARY too when the target pastes with Shift+Insert), then runs the steps.
// Blocks the calling thread for the whole paste: at most about a second of bounded waits.
[[nodiscard]] PasteOutcome paste_to_target(const std::optional<PasteTarget>& target, const ClipboardPayload& payload,
                                           const PasteGuard& guard, ClipboardSink& sink, PasteInput& input,
                                           const PasteTiming& timing = {}, const WriteOptions& write = {});

}  // namespace zorvane::platform
