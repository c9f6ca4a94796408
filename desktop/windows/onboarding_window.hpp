// The onboarding window: opened on a first manual start (or always, on request), closed with the
// outcome recorded in the settings, and its phase cleared when the window goes away.
//
// Both calls wait for the main thread, so they run on a blocking thread (never the main thread);
// one process-wide lock serialises them, so a close cannot slip between an open's check and its
// creation.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "desktop/panel/panel_handle.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/windows.hpp"
#include "desktop/windows/settings_window.hpp"

namespace zorvane::desktop {

inline constexpr std::string_view kOnboardingLabel = "onboarding";

// The window's fixed configuration (label, page, title, inner size).
[[nodiscard]] shell::WindowConfig onboarding_window_config();

enum class OnboardingOpen : std::uint8_t { Always, IfNeeded };

// True when the window was shown or brought forward; false when it was not due (if-needed and the
// onboarding already ended once) or `links` has no state yet. Store and window errors are
// returned as their text. A window it creates keeps `links` weakly for its close control (the
// close then runs on the run-time's blocking pool) and for clearing the phase when it goes away.
[[nodiscard]] tl::expected<bool, std::string> open_onboarding_window(const shell::AppHandle& app,
                                                                   const WindowLinks& links, OnboardingOpen mode);
// Opens the onboarding window when it is due; true when it was opened or brought forward.
[[nodiscard]] tl::expected<bool, std::string> open_onboarding_if_needed(const shell::AppHandle& app,
                                                                      const WindowLinks& links);

// Records the outcome in the history of `state` (nothing recorded without one) and closes the
// window; a successful no-op when it is not open. `skipped` never overwrites a stored outcome (an
// earlier completion stays); the version becomes 1 when it is still 0. With `show_panel` the panel
// `panel` is shown as after a manual start (one with no parts when it is none).
[[nodiscard]] tl::expected<void, std::string> close_onboarding_window(const shell::AppHandle& app,
                                                                    const std::shared_ptr<AppState>& state, bool skipped,
                                                                    bool show_panel,
                                                                    const std::shared_ptr<Panel>& panel = nullptr);

// The top-left corner that centres `outer` (physical pixels) on `monitor`: halves rounded away
// from zero, offsets clamped to the 32-bit range, never left of or above the monitor.
[[nodiscard]] shell::IntRect centred_on(const shell::Monitor& monitor, shell::Extents outer);
// Main thread: centres a window not shown yet on the monitor under the pointer, and answers that
// monitor; when anything cannot be read the window stays where the window system puts it (none).
// Before the window manager frames the window its outer size is its client area's, so once shown
// it is centred again by `centre_framed`.
std::optional<shell::Monitor> centre_under_pointer(shell::App& app, shell::Window& w);
// Main thread, after the show: centres the window by its outer rectangle as the window manager
// framed it (its frame extents), on the monitor `centre_under_pointer` chose; nothing when it is
// already there or its rectangle cannot be read.
void centre_framed(shell::Window& w, const shell::Monitor& monitor);

}  // namespace zorvane::desktop
