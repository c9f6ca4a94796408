#include "desktop/hotkeys/hotkeys.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "desktop/panel/hotkey_flow.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/panel/panel.hpp"
#include "desktop/panel/panel_page.hpp"
#include "desktop/hotkeys/summon_hotkey.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop {
namespace {

// The failure of a hotkey step's main-thread round trip, in the caller's words.
std::string step_failure(const MainThreadError& e, std::string_view dispatch_prefix, std::string_view timed_out) {
  if (e.kind() == MainThreadError::Kind::Dispatch) return std::string(dispatch_prefix) + e.shell_text();
  return std::string(timed_out);
}

// On the main thread: false for the summon hotkey itself, else whether a trial registration works.
bool probe_hotkey_step(const std::shared_ptr<AppState>& state, const SummonHotkey& summon, const std::string& candidate) {
  const std::string registered = summon.registered_spec();
  auto canonical = platform::canonical_hotkey(registered);
  const bool same = canonical ? *canonical == candidate : registered == candidate;
  if (same) return false;
  auto trial = register_app_hotkey(state, candidate, [] {});
  if (!trial) return false;
  trial->stop();
  return true;
}

// On the main thread, with the slot locked throughout: stop the old hotkey first (so the same spec
// registers again), register the new one, and put the old one back when that fails.
tl::expected<void, std::string> update_hotkey_step(const shell::AppHandle& app, const HotkeyLinks& links,
                                                   const std::string& old_spec, const std::string& new_spec) {
  SummonHotkey& summon = *links.summon;
  return summon.with_slot([&](std::optional<platform::HotkeyThread>& slot) -> tl::expected<void, std::string> {
    if (slot) {
      slot->stop();
      slot.reset();
    }
    auto fresh = register_summon_hotkey(app, links, new_spec);
    if (fresh) {
      slot.emplace(std::move(*fresh));
      summon.set_registered_spec(new_spec);
      base::log_info("re-registered global hotkey: " + new_spec);
      return {};
    }
    base::log_warn("failed to register hotkey '" + new_spec + "': " + fresh.error() + "; restoring '" + old_spec + "'");
    if (auto restored = register_summon_hotkey(app, links, old_spec)) slot.emplace(std::move(*restored));
    return tl::unexpected(std::move(fresh.error()));
  });
}

}  // namespace

std::string normalize_hotkey(std::string_view spec) {
  const auto trimmed = base::trim_white_space(spec);
  if (trimmed == "Alt+Backquote") return "Ctrl+`";
  if (auto canonical = platform::canonical_hotkey(trimmed)) return std::move(*canonical);
  return std::string(trimmed);
}

tl::expected<std::string, std::string> validate_settings_hotkey(std::string_view spec, std::string_view command) {
  const auto trimmed = base::trim_white_space(spec);
  auto canonical = platform::canonical_hotkey(trimmed);
  if (!canonical) {
    const std::string error = canonical.error().message();
    base::log_warn(std::string(command) + " rejected invalid hotkey '" + std::string(trimmed) + "': " + error);
    return tl::unexpected("INVALID_HOTKEY:" + error);
  }
  return std::move(*canonical);
}

tl::expected<platform::HotkeyThread, std::string> register_app_hotkey(const std::shared_ptr<AppState>& state,
                                                                     std::string_view spec,
                                                                     std::function<void()> on_press) {
  auto backend = state ? state->hotkey_backend() : nullptr;
  if (!backend) {
    return tl::unexpected(platform::PlatformError::hotkey_registration("no hotkey service").message());
  }
  auto callback = std::make_shared<const std::function<void(std::uint32_t)>>(
      [on_press = std::move(on_press)](std::uint32_t) { on_press(); });
  ZV_ASSIGN_OR_RETURN(auto thread, platform::register_hotkey(*backend, spec, std::move(callback)), error.message());
  return thread;
}

tl::expected<platform::HotkeyThread, std::string> register_summon_hotkey(const shell::AppHandle& app,
                                                                        const HotkeyLinks& links,
                                                                        const std::string& spec) {
  // Weak: the application keeps the hotkey, which must keep neither the application nor the
  // panel alive.
  return register_app_hotkey(links.state, spec, [weak = std::weak_ptr<shell::App>(app),
                                                 weak_panel = std::weak_ptr<Panel>(links.panel)] {
    auto a = weak.lock();
    if (!a) return;
    auto panel = weak_panel.lock();
    if (!panel) panel = std::make_shared<Panel>();
    start_hotkey_flow(a, *panel, "hotkey", std::nullopt);
  });
}

namespace {

// Registers the summon hotkey now; a failure is kept for the pages to show (without the system's
// reason, which the log keeps). Either way `told` runs afterwards.
void register_summon_hotkey_now(const shell::AppHandle& app, const HotkeyLinks& links, const std::string& spec,
                                bool data_dir_overridden, const std::function<void()>& told) {
  SummonHotkey& summon = *links.summon;
  auto thread = register_summon_hotkey(app, links, spec);
  if (!thread) {
    base::log_warn("failed to register initial hotkey '" + spec + "': " + thread.error());
    // A second installation (data directory override) often runs beside the first, which holds
    // the hotkey: that is no error for its settings page to show.
    if (!data_dir_overridden) summon.set_hotkey_error(spec + ": " + platform::hotkey_error_for_user(thread.error()));
  } else {
    summon.with_slot([&](std::optional<platform::HotkeyThread>& slot) { slot.emplace(std::move(*thread)); });
    summon.set_hotkey_error(std::nullopt);
    base::log_info("global hotkey registered: " + spec);
  }
  if (told) told();
}

// The page's wait_drawn(), giving way (false) once `stop` is asked for: the application's end asks
// the waiting thread to stop and joins it. The page's stage knows no stop, so the wait for the
// list goes in short steps.
bool wait_drawn_unless_stopped(PanelPageList& page, const std::stop_token& stop) {
  constexpr std::chrono::milliseconds kStopCheck{50};
  if (page.stage() != PanelPageList::Stage::Loading) return true;
  const auto until = std::chrono::steady_clock::now() + PanelPageList::kListWait;
  while (!stop.stop_requested() && page.stage() == PanelPageList::Stage::Loading) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    (void)page.wait_listed(std::min(kStopCheck, left));
  }
  if (stop.stop_requested()) return false;
  if (page.stage() == PanelPageList::Stage::Listed) std::this_thread::sleep_for(PanelPageList::kListDrawn);
  return true;
}

}  // namespace

void register_initial_summon_hotkey(const shell::AppHandle& app, Panel& panel, const std::shared_ptr<SummonHotkey>& summon,
                                    const std::string& spec, bool data_dir_overridden, std::function<void()> told) {
  auto state = panel.app_state();
  if (!state || !summon) return;
  // A summon while the panel's page is still loading would map it blank: the hotkey is registered
  // once the page has drawn its list (or gave up waiting), from a thread of its own.
  auto page = panel.page();
  if (page && page->stage() == PanelPageList::Stage::Loading) {
    auto started = app->spawn_thread(
        "zorvane-hotkey-wait", [weak = std::weak_ptr<shell::App>(app), weak_panel = panel.weak_from_this(),
                                weak_summon = std::weak_ptr<SummonHotkey>(summon), page, spec, data_dir_overridden,
                                told](std::stop_token stop) {
          if (!wait_drawn_unless_stopped(*page, stop)) return;
          auto app = weak.lock();
          if (!app) return;
          (void)app->run_on_main_thread([weak, weak_panel, weak_summon, spec, data_dir_overridden, told] {
            auto app = weak.lock();
            auto panel = app ? weak_panel.lock() : nullptr;
            auto state = panel ? panel->app_state() : nullptr;
            auto summon = state ? weak_summon.lock() : nullptr;
            // A hotkey set from the settings meanwhile stays.
            if (!summon || summon->registered()) return;
            prepare_panel_first_show(*app);
            register_summon_hotkey_now(app, HotkeyLinks{state, panel, summon}, spec, data_dir_overridden, told);
          });
        });
    if (started) return;
    base::log_warn("registering the summon hotkey without waiting for the panel: " + started.error());
  }
  register_summon_hotkey_now(app, HotkeyLinks{state, panel.shared_from_this(), summon}, spec, data_dir_overridden, told);
}

tl::expected<bool, std::string> probe_hotkey_on_main_thread(const shell::AppHandle& app, const HotkeyLinks& links,
                                                            std::string candidate) {
  // One deadline for the whole wait: a probe the main thread starts late gets no time beyond it
  // (its answer is dropped), and one not started by then never runs.
  ZV_ASSIGN_OR_RETURN(auto answer, run_on_main_thread_limited(*app, kHotkeyStepLimit, std::chrono::nanoseconds::zero(),
                                                              [state = links.state, summon = links.summon,
                                                               candidate = std::move(candidate)] {
                                                                return state && summon && probe_hotkey_step(state, *summon, candidate);
                                                              }),
      step_failure(error, "failed to dispatch hotkey probe to main thread: ", "hotkey probe timed out"));
  return answer;
}

tl::expected<void, std::string> update_hotkey_on_main_thread(const shell::AppHandle& app, const HotkeyLinks& links,
                                                             std::string old_spec, std::string new_spec) {
  ZV_ASSIGN_OR_RETURN(auto reply, run_on_main_thread_limited(
      *app, kHotkeyStepLimit, kHotkeyStepGrace,
      [app, links, old_spec = std::move(old_spec), new_spec = std::move(new_spec)]() -> tl::expected<void, std::string> {
        if (!links.state || !links.summon) {
          return tl::unexpected(platform::PlatformError::hotkey_registration("no hotkey service").message());
        }
        return update_hotkey_step(app, links, old_spec, new_spec);
      }), step_failure(error, "failed to dispatch hotkey update to main thread: ",
                                       "hotkey registration timed out"));
  return reply;
}

tl::expected<bool, std::string> probe_hotkey(const shell::AppHandle& app, const HotkeyLinks& links,
                                             std::string_view hotkey) {
  auto candidate = validate_settings_hotkey(hotkey, "probe_hotkey");
  if (!candidate) return false;
  return probe_hotkey_on_main_thread(app, links, std::move(*candidate));
}

}  // namespace zorvane::desktop
