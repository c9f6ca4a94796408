// What a launch shows: the onboarding when it is due, else the panel after the launch's short
// delay; also the panel's delayed show once the onboarding closes.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "desktop/panel/panel_handle.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/wait_clock.hpp"
#include "desktop/windows/settings_window.hpp"

namespace zorvane::desktop {

// Shows onboarding when it is due, else starts the hotkey flow with `source` (600 ms later with
// `delay`), from a worker. The worker reads the onboarding window's links from `links` when it
// starts (none when empty).
void request_launch_show(const shell::AppHandle& app, Panel& panel, std::function<WindowLinks()> links,
                         std::string source, bool delay);
// Shows the panel from the thread "zorvane-launch-show" after 600 ms.
void spawn_launch_show(const shell::AppHandle& app, Panel& panel);

// Sleeps on the application's wait clock; false when the application stopped the thread first.
bool sleep_unless_stopped(shell::WaitClock& clock, const std::stop_token& stop, std::chrono::milliseconds d);

}  // namespace zorvane::desktop
