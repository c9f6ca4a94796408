// Global hotkeys: the text form of a hotkey (a spec such as "Ctrl+Shift+V"), its parse and canonical
// print, and the registration of one hotkey on a thread of its own that calls a callback at every
// press. The thread and the grab belong to a `HotkeyBackend` (memory/ for tests, x11/ here); the
// identifier counter, the ready hand-shake, the error texts and the stop are the same for all.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

#include "platform/platform_error.hpp"

namespace zorvane::platform {

// Modifier bits of `HotkeySpec::modifiers`.
inline constexpr std::uint8_t kHotkeyCtrl = 1;
inline constexpr std::uint8_t kHotkeyAlt = 2;
inline constexpr std::uint8_t kHotkeyShift = 4;
inline constexpr std::uint8_t kHotkeyMeta = 8;

inline constexpr std::size_t kHotkeyKeyCount = 74;
inline constexpr std::uint8_t kHotkeyKeyF1 = 36;
inline constexpr std::uint8_t kHotkeyKeyF12 = 47;

// One key of the key table: its canonical name and its Win32 virtual-key code (the numbering the
// other backends translate from).
struct HotkeyKey {
  std::string_view name;
  std::uint16_t virtual_key = 0;
};

// The 74 keys, by index: A-Z, 0-9, F1-F12, ` - = [ ] \ ; ' , . /, Space, Tab, Enter, Escape,
// Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right.
[[nodiscard]] const std::array<HotkeyKey, kHotkeyKeyCount>& hotkey_keys() noexcept;

struct HotkeySpec {
  std::uint8_t key = 0;        // index into the key table, 0..73
  std::uint8_t modifiers = 0;  // kHotkeyCtrl | kHotkeyAlt | kHotkeyShift | kHotkeyMeta

  // Errors use the spec variant ("invalid hotkey spec: {}").
  [[nodiscard]] static tl::expected<HotkeySpec, PlatformError> parse(std::string_view spec);
  // Modifiers in the order Ctrl, Alt, Shift, Meta, then the key's name, joined by "+".
  [[nodiscard]] std::string fmt() const;

  friend bool operator==(const HotkeySpec&, const HotkeySpec&) = default;
};

// parse, then fmt; or the parse error.
[[nodiscard]] tl::expected<std::string, PlatformError> canonical_hotkey(std::string_view spec);

// Called on the hotkey's own thread with the hotkey identifier at every press; must return quickly.
using HotkeyCallback = std::shared_ptr<const std::function<void(std::uint32_t)>>;

// The thread name of a hotkey: "zorvane-win32-hotkey-{id}". The kernel keeps only its first 15
// bytes, so logs name a hotkey thread by its identifier (`HotkeyThread::id`).
[[nodiscard]] std::string hotkey_thread_name(std::uint32_t id);

// A backend's refusal of a combination the system will not give it (another program holds it):
// "RegisterHotKey({canonical spec}) failed (may be occupied by another app): {reason}", the reason
// in the system's words.
[[nodiscard]] std::string hotkey_refused_text(std::string_view canonical_spec, std::string_view reason);
// A registration error's text as the user reads it: a refusal without the system's reason (an X
// error name says nothing to the user; the log keeps the whole text); any other text unchanged.
[[nodiscard]] std::string hotkey_error_for_user(std::string_view error);

// The backend's part of one registered hotkey, alive while its thread runs.
class HotkeyGrab {
 public:
  virtual ~HotkeyGrab() = default;
  // Runs on the hotkey thread after a successful registration: calls `on_press` once per press
  // until wake_for_stop(); releases the registration before it returns. A backend that loses its
  // connection returns the reason (the thread logs it).
  [[nodiscard]] virtual tl::expected<void, std::string> run(const std::function<void()>& on_press) = 0;
  // Makes run() return soon. Callable from any thread, more than once.
  virtual void wake_for_stop() noexcept = 0;
};

// The service that registers hotkeys (X11: a connection and a key grab per hotkey; memory: tests).
// spawn_hotkey_thread uses it only until the new thread has reported; a running hotkey does not
// need it any more.
class HotkeyBackend {
 public:
  virtual ~HotkeyBackend() = default;
  // Runs on the new hotkey thread: registers the combination. Errors are the registration texts
  // (without the "hotkey registration failed: " prefix); a failed registration leaves nothing held.
  [[nodiscard]] virtual tl::expected<std::unique_ptr<HotkeyGrab>, std::string> grab(
      std::uint32_t id, HotkeySpec spec) = 0;
};

// The handle of one registered hotkey. Move-only; destroying it stops it.
class HotkeyThread {
 public:
  HotkeyThread(HotkeyThread&&) noexcept = default;
  HotkeyThread& operator=(HotkeyThread&& other) noexcept;
  ~HotkeyThread();

  // Asks the thread to end and joins it; from the hotkey's own callback it returns at once (the
  // thread ends by itself after the callback). The registration is released when the thread ends.
  void stop();

  // The identifier: unique in the process, counted from 1 across all backends.
  [[nodiscard]] std::uint32_t id() const noexcept { return id_; }
  // The full thread name ("zorvane-win32-hotkey-{id}").
  [[nodiscard]] std::string name() const { return hotkey_thread_name(id_); }
  [[nodiscard]] HotkeySpec spec() const noexcept { return spec_; }
  // Whether stop() has not been called yet.
  [[nodiscard]] bool running() const noexcept { return thread_.joinable() || grab_ != nullptr; }

 private:
  friend tl::expected<HotkeyThread, PlatformError> spawn_hotkey_thread(HotkeyBackend&, std::uint8_t,
                                                                         std::uint8_t, HotkeyCallback);
  HotkeyThread(std::uint32_t id, HotkeySpec spec, std::shared_ptr<HotkeyGrab> grab, std::thread thread);

  std::uint32_t id_ = 0;
  HotkeySpec spec_;
  std::shared_ptr<HotkeyGrab> grab_;
  std::thread thread_;
};

// Parses the spec (a parse error is returned unchanged), then spawn_hotkey_thread.
[[nodiscard]] tl::expected<HotkeyThread, PlatformError> register_hotkey(HotkeyBackend& backend,
                                                                        std::string_view spec,
                                                                        HotkeyCallback callback);

// Takes the next identifier, starts the thread "zorvane-win32-hotkey-{id}" and blocks until it has
// registered the hotkey or failed. Errors use the registration variant: "spawn Win32 hotkey thread
// failed: {}", "Win32 hotkey thread exited before ready", or the backend's own text. A failure
// leaves no thread and no registration behind.
[[nodiscard]] tl::expected<HotkeyThread, PlatformError> spawn_hotkey_thread(HotkeyBackend& backend,
                                                                            std::uint8_t key,
                                                                            std::uint8_t modifiers,
                                                                            HotkeyCallback callback);

}  // namespace zorvane::platform
