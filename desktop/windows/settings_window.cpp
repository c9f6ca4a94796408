#include "desktop/windows/settings_window.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "base/expected_macros.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"
#include "desktop/bridge/events.hpp"
#include "desktop/bridge/command_runtime.hpp"
#include "desktop/common/locale.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/windows/onboarding_window.hpp"
#include "desktop/windows/window_requests.hpp"

namespace zorvane::desktop {

namespace {

void focus_or_create_settings_window(const shell::AppHandle& app, std::optional<SettingsPageRequest> request,
                                     std::function<void()> cancel_pairings) {
  // Held from the look-up to the last window call: two requests in a row make one window.
  base::MutexLock g(app->window_job_mutex());
  auto r = run_on_main_thread_wait(*app, [app, request, cancel_pairings]() -> tl::expected<bool, std::string> {
    // A window the user destroyed counts as absent: App::window makes a new one.
    const bool existed = app->window_exists("settings");
    auto w = app->window("settings");
    if (!w) return tl::unexpected(std::string("the shell has no settings window"));
    if (!existed && cancel_pairings) {
      w->on_event([cancel_pairings](shell::Window&, shell::WindowEvent& e) {
        if (e.kind() == shell::WindowEventKind::Destroyed) cancel_pairings();
      });
    }
    const auto centred_on_monitor = existed ? std::nullopt : centre_under_pointer(*app, *w);
    if (existed && request) {
      if (auto sent = ipc::emit_event(*app, "settings_navigate", *request); !sent) {
        base::log_warn("failed to send settings_navigate: " + sent.error());
      }
    }
    ZV_TRY(w->show(true));
    if (centred_on_monitor) centre_framed(*w, *centred_on_monitor);
    return existed;
  });
  if (!r) {
    base::log_error("failed to create settings window: " + r.error().message());
  } else if (!*r) {
    base::log_error("failed to create settings window: " + r->error());
  } else if (**r) {
    base::log_info("focused existing settings window");
  } else {
    base::log_info("created and opened settings window");
  }
}

}  // namespace

std::string settings_window_title() { return ui_locale_is_english() ? "Zorvane Settings" : "Zorvane 设置"; }

std::optional<std::string> valid_settings_page(std::string_view page) {
  const std::string_view p = base::trim_white_space(page);
  if (p.empty() || p.size() > 32) return std::nullopt;
  for (char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(p);
}

void open_settings_window(const shell::AppHandle& app, const WindowLinks& links, std::optional<std::string> page) {
  std::optional<SettingsPageRequest> request;
  if (auto valid = page ? valid_settings_page(*page) : std::nullopt) {
    if (links.settings_pages) request = links.settings_pages->request(std::move(*valid));
  }
  // The job waits for the main thread, so it never runs there: on the commands' blocking pool, or
  // on a thread of the application's (joined at the end of its run) before the run-time exists.
  auto job = [app, request, cancel = links.cancel_pairings] { focus_or_create_settings_window(app, request, cancel); };
  if (links.runtime && links.runtime->post_blocking(job)) return;
  if (auto started = app->spawn_thread("zorvane-settings-open", [job](std::stop_token) { job(); }); !started) {
    base::log_error("failed to create settings window: " + started.error());
  }
}

void store_onboarding_phase(const shell::AppHandle& app, OnboardingPhase* onboarding, std::optional<std::string> phase) {
  if (onboarding == nullptr) return;
  // Sent under the phase's lock: the shell only queues the event for the page (it never waits
  // for the main thread), and the panel gets the changes in the order they were stored.
  (void)onboarding->set(std::move(phase), [&app](const std::optional<std::string>& now) {
    const json::Value payload = now ? json::Value(*now) : json::Value();
    (void)ipc::emit_event(*app, "onboarding_phase_changed", payload);
  });
}

tl::expected<void, std::string> set_onboarding_phase_checked(const shell::AppHandle& app, OnboardingPhase* onboarding,
                                                             std::string_view window, std::optional<std::string> phase) {
  if (window != "onboarding") return tl::unexpected(std::string("only the onboarding window can set the onboarding phase"));
  store_onboarding_phase(app, onboarding, std::move(phase));
  return {};
}

}  // namespace zorvane::desktop
