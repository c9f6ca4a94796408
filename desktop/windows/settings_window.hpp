// The settings window and the onboarding phase: opening or bringing forward the settings window on
// a requested page, and the phase the onboarding page sets for the panel page to follow.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

namespace ipc {
class CommandRuntime;
}
class AppState;
class OnboardingPhase;
class SettingsPageRequests;

// What the settings and onboarding windows use, handed by their callers: the application's state
// (the stored onboarding outcome), the commands' run-time, whose blocking pool runs their window
// jobs, the pending settings page and the onboarding phase. Each is none until start-up has made
// it: then no onboarding opens, no page is requested, no phase is kept, and a job runs on a thread
// of its own.
struct WindowLinks {
  std::shared_ptr<AppState> state;
  std::shared_ptr<ipc::CommandRuntime> runtime;
  // Run on the main thread once the settings window is destroyed: cancels the cloud pairings its
  // page opened, which nobody could follow any more. None: nothing to cancel.
  std::function<void()> cancel_pairings;
  std::shared_ptr<SettingsPageRequests> settings_pages;
  std::shared_ptr<OnboardingPhase> onboarding_phase;
};

// "Zorvane Settings", or "Zorvane 设置" when the UI language is not English.
[[nodiscard]] std::string settings_window_title();

// The page name trimmed, when it is 1 to 32 of [a-z0-9_-]; none otherwise.
[[nodiscard]] std::optional<std::string> valid_settings_page(std::string_view page);

// Records a valid page as the pending request (replacing an older one), then creates the settings
// window, or brings it forward and sends it `settings_navigate` for the request, from a blocking
// job. An invalid page counts as none. Any thread; does not wait.
void open_settings_window(const shell::AppHandle& app, const WindowLinks& links, std::optional<std::string> page);

// Sets `onboarding` to `phase` and, when it changed, tells the panel page (`onboarding_phase_changed`).
// Nothing without one. Any thread.
void store_onboarding_phase(const shell::AppHandle& app, OnboardingPhase* onboarding, std::optional<std::string> phase);

// "only the onboarding window can set the onboarding phase" unless `window` is "onboarding".
[[nodiscard]] tl::expected<void, std::string> set_onboarding_phase_checked(const shell::AppHandle& app,
                                                                         OnboardingPhase* onboarding,
                                                                         std::string_view window,
                                                                         std::optional<std::string> phase);

}  // namespace zorvane::desktop
