#include "desktop/windows/onboarding_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "desktop/bridge/command_runtime.hpp"
#include "desktop/windows/launch_show.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/windows/settings_window.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop {

namespace {

int clamp_offset(double v) {
  const double r = std::round(v);  // halves away from zero
  constexpr double lo = std::numeric_limits<int>::min();
  constexpr double hi = std::numeric_limits<int>::max();
  return static_cast<int>(std::clamp(r, lo, hi));
}

std::string main_thread_text(const MainThreadError& e) { return e.message(); }

// What the window's handler keeps of its links: the window lives inside the application, which
// owns them.
struct WeakWindowLinks {
  std::weak_ptr<AppState> state;
  std::weak_ptr<ipc::CommandRuntime> runtime;
  std::weak_ptr<OnboardingPhase> onboarding_phase;
};

// The user's close control counts as skipping; the close itself runs off the main thread, which
// then destroys the window.
void on_onboarding_window_event(const std::weak_ptr<shell::App>& weak, const WeakWindowLinks& links, shell::Window&,
                                shell::WindowEvent& e) {
  auto app = weak.lock();
  if (!app) return;
  if (e.kind() == shell::WindowEventKind::CloseRequested) {
    e.prevent_close();
    auto job = [app, state = links.state] {
      if (auto r = close_onboarding_window(app, state.lock(), true, false); !r) {
        base::log_warn("could not close onboarding: " + r.error());
      }
    };
    if (auto rt = links.runtime.lock(); rt && rt->post_blocking(job)) return;
    // Before the run-time exists: on a thread of the application's, joined at the end of its run.
    if (auto started = app->spawn_thread("zorvane-onboarding-close", [job](std::stop_token) { job(); }); !started) {
      base::log_warn("could not close onboarding: " + started.error());
    }
  } else if (e.kind() == shell::WindowEventKind::Destroyed) {
    store_onboarding_phase(app, links.onboarding_phase.lock().get(), std::nullopt);
  }
}

}  // namespace

shell::WindowConfig onboarding_window_config() {
  return shell::WindowConfig{std::string(kOnboardingLabel), "onboarding.html", "Zorvane", 720, 540, 0, 0, true};
}

// Main thread: centres the new window on the monitor under the pointer; when anything cannot be
// read the window stays where the window system put it.
std::optional<shell::Monitor> centre_under_pointer(shell::App& app, shell::Window& w) {
  shell::Screen* screen = app.screen();
  if (screen == nullptr) return std::nullopt;
  auto state = screen->monitors();
  auto outer = w.outer_rect();
  if (!state || !outer) return std::nullopt;
  const shell::Monitor* under = nullptr;
  for (const auto& m : state->monitors) {
    const auto& b = m.bounds;
    if (state->cursor_x >= b.x && state->cursor_x < b.x + b.w && state->cursor_y >= b.y && state->cursor_y < b.y + b.h) {
      under = &m;
      break;
    }
  }
  if (under == nullptr) return std::nullopt;
  const shell::IntRect at = centred_on(*under, shell::Extents{outer->w, outer->h});
  w.move_resize(shell::IntRect{at.x, at.y, outer->w, outer->h});
  return *under;
}

void centre_framed(shell::Window& w, const shell::Monitor& monitor) {
  const auto outer = w.outer_rect();
  if (!outer) return;
  const shell::IntRect at = centred_on(monitor, shell::Extents{outer->w, outer->h});
  if (at.x == outer->x && at.y == outer->y) return;
  w.move_resize(shell::IntRect{at.x, at.y, outer->w, outer->h});
}

shell::IntRect centred_on(const shell::Monitor& monitor, shell::Extents outer) {
  // The outer rectangle and the monitor are both in physical pixels on this window system, so
  // the window's size needs no further scaling.
  const auto& b = monitor.bounds;
  const double dx = std::max(0.0, (b.w - outer.w) / 2.0);
  const double dy = std::max(0.0, (b.h - outer.h) / 2.0);
  return shell::IntRect{clamp_offset(b.x + dx), clamp_offset(b.y + dy), outer.w, outer.h};
}

tl::expected<bool, std::string> open_onboarding_window(const shell::AppHandle& app, const WindowLinks& links,
                                                       OnboardingOpen mode) {
  const auto& state = links.state;
  if (!state) return false;
  base::MutexLock g(state->onboarding_window_mutex);
  const bool existed = app->window_exists(kOnboardingLabel);
  // Every open reads the settings first: a store that cannot read them fails a restart too.
  if (!state->core()) return false;
  ZV_ASSIGN_OR_RETURN(auto settings, state->core()->read_settings(), error.message());
  const bool ended = settings.onboarding_status || settings.onboarding_version != 0;
  if (!existed && mode == OnboardingOpen::IfNeeded && ended) return false;
  std::weak_ptr<shell::App> weak = app;
  const WeakWindowLinks weak_links{links.state, links.runtime, links.onboarding_phase};
  ZV_ASSIGN_OR_RETURN(auto r, run_on_main_thread_wait(*app, [app, weak, weak_links, existed]() -> tl::expected<bool, std::string> {
    auto w = app->window(kOnboardingLabel);
    if (!w) return tl::unexpected(std::string("the shell has no onboarding window"));
    std::optional<shell::Monitor> centred_on_monitor;
    if (!existed) {
      w->on_event([weak, weak_links](shell::Window& win, shell::WindowEvent& e) {
        on_onboarding_window_event(weak, weak_links, win, e);
      });
      centred_on_monitor = centre_under_pointer(*app, *w);
    }
    // Showing with activation also un-minimises an existing window.
    ZV_TRY(w->show(true));
    if (centred_on_monitor) centre_framed(*w, *centred_on_monitor);
    return true;
  }), main_thread_text(error));
  return r;
}

tl::expected<void, std::string> close_onboarding_window(const shell::AppHandle& app,
                                                        const std::shared_ptr<AppState>& state, bool skipped,
                                                        bool show_panel, const std::shared_ptr<Panel>& panel) {
  // Without the application's state there is no setting to write and no open to wait for: only
  // the window is closed.
  std::optional<base::MutexLock> g;
  if (state) g.emplace(state->onboarding_window_mutex);
  if (!app->window_exists(kOnboardingLabel)) return {};
  if (state && state->core()) {
    auto& core = *state->core();
    ZV_ASSIGN_OR_RETURN(auto settings, core.read_settings(), error.message());
    store::SettingsPatch patch;
    if (!skipped) {
      patch.onboarding_status = std::optional(store::OnboardingStatus::Completed);
    } else {
      patch.onboarding_status = settings.onboarding_status ? settings.onboarding_status
                                                            : std::optional(store::OnboardingStatus::Skipped);
    }
    patch.onboarding_version = settings.onboarding_version == 0 ? 1 : settings.onboarding_version;
    ZV_TRY(core.update_settings(patch), error.message());
  }
  auto closed = run_on_main_thread_wait(*app, [app] {
    if (auto w = app->window(kOnboardingLabel)) w->close();
    return true;
  });
  if (!closed) return tl::unexpected(main_thread_text(closed.error()));
  if (show_panel) spawn_launch_show(app, panel ? *panel : *std::make_shared<Panel>());
  return {};
}

tl::expected<bool, std::string> open_onboarding_if_needed(const shell::AppHandle& app, const WindowLinks& links) {
  return open_onboarding_window(app, links, OnboardingOpen::IfNeeded);
}

}  // namespace zorvane::desktop
