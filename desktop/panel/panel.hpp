// The panel's visibility: every way it is shown and hidden, the fading hide with its
// cancellation, the hide on focus loss or on a click outside it, the hold of those events during
// a click on the tray icon, and the four events that tell the panel page what happened.
//
// Every show and every hide advances the panel epoch (`PanelStatus`) by one; a failed show or
// hide advances it once more, so that a request made for it is stale. Every event carries the
// epoch after the change; every request names the epoch it was made for and is dropped, with an
// INFO line, when that epoch is no longer current.
//
// Every function reaches the panel's objects through the `Panel` handed to it
// (desktop/panel/panel_handle.hpp); what it starts or posts keeps that panel for as long as it runs.
//
// Threads: functions marked "main thread" change the window and must run there. The others are
// for workers (they block on the main thread's confirmation, 300 ms, or without limit at the end
// of a fade) and must not run on the main thread. The `PanelStatus` lock is held only inside its
// `update` calls: no window call, event or log line happens under it, and the tray-click lock is
// never taken together with it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "desktop/panel/panel_handle.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/paste_target.hpp"

namespace zorvane::desktop {

inline constexpr std::chrono::milliseconds kPanelFadeDelay{90};
inline constexpr std::chrono::milliseconds kPanelFadeJoinDelay{120};
// The window's own fades (the page draws none of the whole panel): an active show comes up from
// kPanelAppearFrom to full strength over kPanelAppear, a fading hide goes to nothing over
// kPanelFadeOut, before the window is hidden after kPanelFadeDelay.
inline constexpr std::chrono::milliseconds kPanelAppear{120};
inline constexpr std::chrono::milliseconds kPanelFadeOut{85};
inline constexpr double kPanelAppearFrom = 0.6;
inline constexpr std::chrono::milliseconds kTrayReleaseWindow{600};
inline constexpr std::chrono::milliseconds kTrayPressWindow{3000};
inline constexpr std::chrono::milliseconds kTrayWorkerLook{50};

// ---- the four page events, with the JSON core ----
struct PanelShownPayload {
  std::uint64_t seq = 0;
  bool passive = false;
  std::string source;
  std::uint64_t epoch = 0;
};
struct PanelHiddenPayload {
  bool for_paste = false;
  std::uint64_t seq = 0;
  bool transient = false;
  std::uint64_t epoch = 0;
};
struct PanelWillHidePayload {
  std::uint64_t seq = 0;
  std::string reason;
  std::uint64_t delay_ms = 0;
  std::uint64_t epoch = 0;
};
struct PanelHideCancelledPayload {
  std::uint64_t epoch = 0;
};
[[nodiscard]] std::string panel_payload_json(const PanelShownPayload& p);
[[nodiscard]] std::string panel_payload_json(const PanelHiddenPayload& p);
[[nodiscard]] std::string panel_payload_json(const PanelWillHidePayload& p);
[[nodiscard]] std::string panel_payload_json(const PanelHideCancelledPayload& p);

// ---- main thread ----
// Shows the window, with or without trying to activate it; whether it became the active window,
// or "panel HWND unavailable". Writes the reduce-motion flag.
[[nodiscard]] tl::expected<bool, std::string> show_panel_window(shell::App& app, const Panel& panel,
                                                                shell::Window& window, bool without_activation);
struct HideNow {
  enum class Kind : std::uint8_t { Hidden, AlreadyHidden, Stale };
  Kind kind = Kind::Hidden;
  std::uint64_t epoch = 0;  // Hidden: the new epoch
};
[[nodiscard]] tl::expected<HideNow, std::string> hide_panel_now(shell::App& app, Panel& panel, shell::Window& window,
                                                                bool check, std::uint64_t epoch, bool transient,
                                                                bool for_paste);
[[nodiscard]] std::optional<std::uint64_t> reshow_panel_passively(shell::App& app, Panel& panel, shell::Window& window,
                                                                  std::uint64_t epoch);
struct FadeBegin {
  enum class Kind : std::uint8_t { NotVisible, Stale, Started, AlreadyFading };
  Kind kind = Kind::NotVisible;
  std::uint64_t epoch = 0;  // Started: the given epoch; AlreadyFading: the fade in progress
};
[[nodiscard]] FadeBegin begin_panel_fade(shell::App& app, const Panel& panel, PanelHideReason reason,
                                         std::uint64_t epoch, std::chrono::milliseconds delay);
// Cancelled (the fade was overtaken, or the native hide failed).
[[nodiscard]] bool finish_panel_fade(shell::App& app, Panel& panel, shell::Window& window, std::uint64_t epoch);
void handle_panel_blur(shell::App& app, Panel& panel);
void handle_panel_focus(shell::App& app, Panel& panel);
void release_tray_hold(shell::App& app, Panel& panel, shell::Window& window, bool blur_held, bool outside_pending);
void sync_outside_click_hook(shell::App& app, Panel& panel);
// The pin step; whether it applied.
[[nodiscard]] bool apply_panel_pin(shell::App& app, Panel& panel, std::uint64_t epoch, bool pinned);
struct PanelForPaste {
  std::uint64_t epoch = 0;
  std::optional<platform::PasteTarget> paste_target;
  bool pinned = false;
  friend bool operator==(const PanelForPaste&, const PanelForPaste&) = default;
};
// The panel status read for paste; none: not visible (or not the request's epoch).
[[nodiscard]] std::optional<PanelForPaste> read_panel_for_paste(const Panel& panel, std::optional<std::uint64_t> epoch);

// ---- any thread (workers) ----
// Cancelled (bool). A stop request cuts the fade's wait short.
[[nodiscard]] bool run_panel_hide(const shell::AppHandle& app, Panel& panel, PanelHideReason reason,
                                  std::uint64_t epoch, const std::stop_token& stop = {});
struct PasteHide {
  struct Hidden {
    std::uint64_t epoch;
  };
  struct NotPerformed {};
  std::variant<Hidden, NotPerformed, std::string> outcome;  // string: the error text
};
[[nodiscard]] PasteHide hide_panel_for_paste(const shell::AppHandle& app, Panel& panel, std::uint64_t epoch,
                                           bool transient);
[[nodiscard]] std::optional<std::uint64_t> passive_reshow_panel(const shell::AppHandle& app, Panel& panel,
                                                                std::uint64_t epoch);
void handle_outside_click(const shell::AppHandle& app, Panel& panel, std::uint64_t click_epoch);
enum class HoldKind : std::uint8_t { Blur = 0, OutsideClick = 1 };
// Proceed (true), or held until the tray click is over.
[[nodiscard]] bool hold_for_tray_click(const shell::AppHandle& app, Panel& panel, HoldKind kind);
void tray_press_started(const shell::AppHandle& app, const Panel& panel);
void tray_press_released(const shell::AppHandle& app, const Panel& panel);
// The tray's test whether the pointer is over its icon (set by the tray; false without it).
void set_cursor_over_tray_icon(const Panel& panel, std::function<bool()> test);
[[nodiscard]] PanelSnapshot panel_state_snapshot(const Panel& panel);
// "the panel was shown again before the paste" / "the paste target changed while the paste was
// being prepared".
[[nodiscard]] tl::expected<void, std::string> check_paste_target(std::uint64_t paste_epoch, std::uint64_t panel_epoch,
                                                               const std::optional<platform::PasteTarget>& current,
                                                               const std::optional<platform::PasteTarget>& expected);
[[nodiscard]] tl::expected<void, std::string> check_paste_against_panel(
    const Panel& panel, std::uint64_t paste_epoch, const std::optional<platform::PasteTarget>& expected);
// Posts sync_outside_click_hook without waiting (after the settings change).
void post_hook_resync(const shell::AppHandle& app, Panel& panel);

// ---- the panel window ----
// Main thread, at setup: the window's hints, its event tracking, hidden.
[[nodiscard]] tl::expected<void, std::string> init_panel_window(const shell::AppHandle& app, Panel& panel);
// Main thread, once the page has drawn its list and before the summon hotkey works: the panel,
// hidden since start, draws once away from the screen, so that its first show is no slower than
// a later one.
void prepare_panel_first_show(shell::App& app);
void install_panel_close_handler(const shell::AppHandle& app, Panel& panel);
// Main thread, at exit (and when the window is destroyed): geometry flushed, click watch stopped.
void teardown_panel(const shell::AppHandle& app, Panel& panel);

}  // namespace zorvane::desktop
