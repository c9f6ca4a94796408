#include "desktop/panel/hotkey_flow.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "desktop/common/unwaited_worker.hpp"
#include "desktop/panel/panel_page.hpp"
#include "desktop/panel/panel_seams.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop {
namespace {

constexpr std::string_view kTriggerWorkerName = "zorvane-trigger";

void run_trigger_job(TriggerJob job) {
  // The item copied just before the trigger belongs in the panel that the trigger shows.
  if (auto state = job.panel->app_state()) state->sync_clipboard_watcher();
  // Shown before its page has the list, the panel would map blank: this (first) show waits for
  // it here, away from the main thread, which goes on loading the page.
  if (const auto& page = job.panel->page()) {
    const auto start = std::chrono::steady_clock::now();
    if (page->wait_drawn()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      base::log_info("the panel's page was loading: the show waited " + std::to_string(ms.count()) + " ms for its list");
    }
  }
  post_panel_toggle(std::move(job));
}

enum class Decision : std::uint8_t { Show, Close, Stale };

}  // namespace

// The unbounded queue between a panel's triggers and its worker, made once even when the first
// triggers race. A job may wait for the page, and the panel's last holder may be a job: the worker
// ends without anyone waiting for it. When it cannot start, every send fails.
struct TriggerWorker {
  UnwaitedWorker<TriggerJob> channel{std::string(kTriggerWorkerName),
                                     "trigger worker " + std::string(kTriggerWorkerName), &run_trigger_job};
};

std::optional<std::uint64_t> current_panel_epoch(const Panel& panel) {
  const auto& status = panel.status();
  if (!status) return std::nullopt;
  return status->epoch_mirror();
}

std::optional<platform::PasteTarget> capture_app_paste_target(const Panel& panel) {
  return capture_app_paste_target(panel, 0);
}

std::optional<platform::PasteTarget> capture_app_paste_target(const Panel& panel, platform::WindowId active) {
  auto state = panel.app_state();
  auto windows = state ? state->window_system() : nullptr;
  if (!windows) return std::nullopt;
  return active != 0 ? platform::paste_target_of(*windows, active) : platform::capture_paste_target(*windows);
}

void start_hotkey_flow(const shell::AppHandle& app, Panel& panel, std::string_view source,
                       std::optional<std::uint64_t> epoch) {
  const std::string src(source);
  base::log_info("hotkey flow triggered (source=" + src + ")");
  TriggerJob job;
  job.epoch = epoch ? *epoch : current_panel_epoch(panel).value_or(0);
  job.paste_target = capture_app_paste_target(panel);
  job.anchor = choose_panel_anchor(panel, source, job.paste_target);
  base::log_info(std::string("hotkey flow step 1: target ") +
                 (job.paste_target ? "captured" : "unavailable (paste will copy only)") + " (source=" + src + ")");
  job.app = app;
  job.panel = panel.shared_from_this();
  job.source = src;
  job.is_hotkey = source == "hotkey";
  auto worker = panel.trigger_worker([] { return std::make_shared<TriggerWorker>(); });
  if (!worker->channel.post(std::move(job))) {
    base::log_error("trigger worker is gone; " + src + " trigger dropped");
  }
}

void post_panel_toggle(TriggerJob job) {
  // The queued task holds the application and its panel only weakly: a task left in the queue
  // must not keep them alive.
  auto app = std::move(job.app);
  auto panel = std::move(job.panel);
  if (!app) return;
  // Refused only once the application is ending, and a trigger then changes nothing.
  (void)app->run_on_main_thread([weak = std::weak_ptr<shell::App>(app), weak_panel = std::weak_ptr<Panel>(panel),
                                 job = std::move(job)]() mutable {
    job.app = weak.lock();
    job.panel = weak_panel.lock();
    if (job.app && job.panel) toggle_panel(std::move(job));
  });
}

void toggle_panel(TriggerJob job) {
  const auto& app = job.app;
  auto state = job.panel->app_state();
  if (state && state->closing.load()) return;
  const auto& panel = job.panel->status();
  if (!panel) return;

  // The window focused now, else the one focused at the trigger (which may be none too).
  auto target = capture_app_paste_target(*job.panel);
  if (!target) target = job.paste_target;

  const bool tray = job.source == "tray";
  std::uint64_t shown_epoch = 0;
  bool was_visible = false;
  const Decision decision = panel->update([&](PanelStatusRecord& r) {
    const std::uint64_t cur = r.epoch;
    const bool stale = tray ? (r.visible && job.epoch != cur) : job.epoch != cur;
    if (stale) return Decision::Stale;
    if (!tray && r.visible && job.is_hotkey) return Decision::Close;
    was_visible = r.visible;
    r.paste_target = target;
    r.epoch = cur + 1;
    r.visible = true;
    r.unfocused = false;
    r.hiding.reset();
    shown_epoch = r.epoch;
    return Decision::Show;
  });

  switch (decision) {
    case Decision::Show: {
      auto shown = place_and_show_panel(app, *job.panel, shown_epoch, job.anchor, show_source_for(job.source), was_visible);
      if (!shown) {
        base::log_error(job.source + ": show failed: " + shown.error());
      } else {
        base::log_info(job.source + ": panel shown");
      }
      return;
    }
    case Decision::Close:
      base::log_info(job.source + ": toggling the visible panel closed");
      spawn_panel_hide(app, *job.panel, PanelHideReason::Hotkey, job.epoch);
      return;
    case Decision::Stale:
      base::log_info(job.source + ": stale request (epoch " + std::to_string(job.epoch) + " is over); ignored");
      return;
  }
}

}  // namespace zorvane::desktop
