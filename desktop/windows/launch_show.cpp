/*
 * Starts the hotkey flow from worker threads, after a wait that a stop request cuts short. One
 * path tries the onboarding first and goes on to the panel only if no window opened; the other
 * goes straight to the wait. Both share ownership of the panel, which keeps it alive meanwhile.
 */
#include "desktop/windows/launch_show.hpp"

#include <condition_variable>
#include <utility>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "desktop/panel/hotkey_flow.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/windows/onboarding_window.hpp"

namespace zorvane::desktop {
namespace {

constexpr std::chrono::milliseconds kLaunchShowDelay{600};

}  // namespace

// Sleeps on the application's wait clock; false when the application stopped the thread first.
bool sleep_unless_stopped(shell::WaitClock& clock, const std::stop_token& stop, std::chrono::milliseconds d) {
  base::Mutex m;
  std::condition_variable cv;
  // Registered before the lock is taken: a stop already requested runs the callback right here.
  std::stop_callback wake(stop, [&] {
    // Without this lock the notify could fall between the loop's stop check and its wait, and the
    // sleeper would miss it until the deadline.
    base::MutexLock g(m);
    cv.notify_all();
  });
  // Declared after the callback, so it unlocks first: the callback's destructor waits for a run in
  // progress, which needs this mutex.
  base::MutexLock lock(m);
  const auto deadline = shell::WaitClock::saturating_add(clock.now(), d);
  while (!stop.stop_requested() && clock.now() < deadline) clock.wait_until(lock, cv, deadline);
  return !stop.stop_requested();
}

void request_launch_show(const shell::AppHandle& app, Panel& panel, std::function<WindowLinks()> links,
                         std::string source, bool delay) {
  // Read at the request, not after the delay, so the flow gets the epoch of that moment.
  const auto epoch = current_panel_epoch(panel);
  spawn_or_warn(*app, "zorvane-launch-task", [app, panel = panel.shared_from_this(), links = std::move(links),
                                              source = std::move(source), delay, epoch](std::stop_token stop) {
    auto onboarding = open_onboarding_if_needed(app, links ? links() : WindowLinks{});
    if (!onboarding) {
      // A failed open is only logged; the panel still follows.
      base::log_warn("could not open onboarding: " + onboarding.error());
    } else if (*onboarding) {
      return;
    }
    if (delay && !sleep_unless_stopped(app->clock(), stop, kLaunchShowDelay)) return;
    start_hotkey_flow(app, *panel, source, epoch);
  });
}

void spawn_launch_show(const shell::AppHandle& app, Panel& panel) {
  const auto epoch = current_panel_epoch(panel);
  spawn_or_warn(*app, "zorvane-launch-show", [app, panel = panel.shared_from_this(), epoch](std::stop_token stop) {
    if (!sleep_unless_stopped(app->clock(), stop, kLaunchShowDelay)) return;
    base::log_info("manual launch; showing the panel");
    start_hotkey_flow(app, *panel, "launch", epoch);
  });
}

}  // namespace zorvane::desktop
