/*
 * Shows, hides, fades and pins the panel window, and keeps the window, the status record and the
 * events sent to the page in step. A change is decided in one update under the status lock and
 * carried out after it; a show or hide moves the epoch one further, and requests name the epoch
 * they were made for, so a late one is seen to be stale. Workers do the sleeping and waiting and
 * send the window steps to the main thread, holding the application and the panel weakly in what
 * they post. A fading hide runs from begin_panel_fade through a sleep on the worker to
 * finish_panel_fade. Focus losses and outside clicks first pass hold_for_tray_click, which can put
 * them off until a click on the tray icon is over. After a change of focus, visibility or pin,
 * sync_outside_click_hook works out afresh whether clicks outside the panel need watching.
 */
#include "desktop/panel/panel.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/expected_macros.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "desktop/panel/hotkey_flow.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/panel/panel_placement.hpp"
#include "desktop/panel/panel_handle.hpp"
#include "desktop/panel/panel_page.hpp"
#include "desktop/panel/panel_state.hpp"
#include "desktop/panel/panel_seams.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop {

namespace zj = zorvane::json;

template <zj::SelfOf<PanelShownPayload> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::field("seq", v.seq), zj::field("passive", v.passive), zj::field("source", v.source),
                    zj::field("epoch", v.epoch));
}
// The names that go out differ from the members where those have two words: `for_paste` is sent as
// "forPaste", and `delay_ms` below as "delayMs".
template <zj::SelfOf<PanelHiddenPayload> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::field("forPaste", v.for_paste), zj::field("seq", v.seq), zj::field("transient", v.transient),
                    zj::field("epoch", v.epoch));
}
template <zj::SelfOf<PanelWillHidePayload> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::field("seq", v.seq), zj::field("reason", v.reason), zj::field("delayMs", v.delay_ms),
                    zj::field("epoch", v.epoch));
}
template <zj::SelfOf<PanelHideCancelledPayload> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::field("epoch", v.epoch));
}

namespace {

constexpr std::string_view kPanelLabel = "panel";
// Shared by a missing window and one without a native handle, so callers cannot tell the two apart
// by the text.
constexpr std::string_view kNoWindow = "panel HWND unavailable";

template <class T>
std::string to_json(const T& payload) {
  std::string out;
  // Records of numbers, booleans and a fixed word: writing cannot fail.
  (void)zj::write_json(out, payload);
  return out;
}

const char* bool_text(bool v) { return v ? "true" : "false"; }

// Milliseconds on the application's clock, so that all tray times are comparable. A time before
// the clock's epoch becomes 0 and does not wrap to a huge unsigned value.
std::uint64_t now_ms(shell::App& app) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A time that lies ahead counts as just now: since(5, 9) is 0, where plain subtraction would wrap.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Sleeps on the application's clock; false when the application stopped the thread first.
bool sleep_for(shell::App& app, std::chrono::milliseconds d, const std::stop_token& stop) {
  base::Mutex m;
  std::condition_variable cv;
  // The callback takes the mutex before it notifies, so a stop that falls between the loop's check
  // and its wait is not lost.
  std::stop_callback wake(stop, [&] {
    base::MutexLock g(m);
    cv.notify_all();
  });
  // Taken after the callback is registered: with a stop already requested, the callback runs
  // inside that constructor and needs the mutex itself. Being declared later, the lock is also
  // released before the callback's destructor, which waits for a running callback.
  base::MutexLock lock(m);
  auto& clock = app.clock();
  // Fixed once, so that early wake-ups do not lengthen the sleep.
  const auto until = shell::WaitClock::saturating_add(clock.now(), d);
  while (!stop.stop_requested() && clock.now() < until) clock.wait_until(lock, cv, until);
  return !stop.stop_requested();
}

// Without the application's state the answer is true: the panel then hides when it loses the
// focus.
bool collapse_on_blur(const Panel& panel) {
  auto state = panel.app_state();
  if (!state) return true;
  base::MutexLock g(state->pause_state()->mutex);
  return state->pause_state()->collapse_on_blur;
}

// fetch_add returns the old value, so the first show gets 1. Without the application's state the
// answer is 1 each time.
std::uint64_t next_show_seq(const Panel& panel) {
  auto state = panel.app_state();
  return state ? state->show_seq.fetch_add(1) + 1 : 1;
}

std::uint64_t next_hide_seq(const Panel& panel) {
  auto state = panel.app_state();
  return state ? state->hide_seq.fetch_add(1) + 1 : 1;
}

// The number the next panel_hidden will carry, read without using it up. With the counter at 4
// this gives 5, and next_hide_seq then gives 5 too, unless another hide comes in between.
std::uint64_t coming_hide_seq(const Panel& panel) {
  auto state = panel.app_state();
  return state ? state->hide_seq.load() + 1 : 1;
}

void emit_shown(shell::App& app, const Panel& panel, bool passive, PanelShowSource source, std::uint64_t epoch) {
  app.emit("panel_shown",
           panel_payload_json(PanelShownPayload{next_show_seq(panel), passive, std::string(show_source_text(source)), epoch}));
}

// The failed show's roll-back: hidden, unpinned, one epoch further, unless something changed it.
void roll_back_show(PanelStatus& status, std::uint64_t epoch) {
  status.update([&](PanelStatusRecord& r) {
    if (r.epoch != epoch || !r.visible) return;
    r.visible = false;
    r.unfocused = false;
    r.pinned = false;
    r.hiding.reset();
    // Forward and not back to the earlier value: requests already made for the failed show's epoch
    // have to stay stale.
    r.epoch = epoch + 1;
  });
}

// Starts a short-lived worker of the application; a failure is logged (the work is lost).
void spawn_worker(shell::App& app, std::string name, std::function<void(const std::stop_token&)> body) {
  auto started = app.spawn_thread(name, [body = std::move(body)](std::stop_token stop) { body(stop); });
  if (!started) base::log_warn(name + " could not start: " + started.error());
}

// True while a tray click counts as going on: for kTrayPressWindow from the press, or, once a
// release is noted, for kTrayReleaseWindow from the release. The release replaces the press as the
// starting point, so a long press whose own time has run out opens the window again when it ends.
bool in_click_window(const PanelState::TrayClickHold& h, std::uint64_t now) REQUIRES(h.mutex) {
  if (!h.press_at) return false;
  if (h.release_at) return since(now, *h.release_at) < static_cast<std::uint64_t>(kTrayReleaseWindow.count());
  return since(now, *h.press_at) < static_cast<std::uint64_t>(kTrayPressWindow.count());
}

void tray_release_worker(const shell::AppHandle& app, Panel& panel, const std::stop_token& stop);

// ---- the outside-click watch ----

void on_watched_press(const std::weak_ptr<shell::App>& weak, const std::weak_ptr<Panel>& weak_panel, int x, int y,
                      unsigned button) {
  if (button < 1 || button > 3) return;  // the wheel and side buttons do not count
  auto app = weak.lock();
  if (!app) return;
  auto handle = weak_panel.lock();
  if (!handle) return;
  const auto& status = handle->status();
  const auto& panel = handle->state();
  if (!status || !panel) return;
  // Read before the checks below, so that the hide is meant for the panel as it was at the click.
  // One shown again since has a later epoch and stays open.
  const std::uint64_t epoch = status->epoch_mirror();
  {
    // A press that was on its way when the watch was disarmed or shut down is dropped here.
    base::MutexLock g(panel->hook.mutex);
    if (!panel->hook.armed || panel->hook.shutdown) return;
  }
  auto window = app->window(kPanelLabel);
  if (!window) return;
  auto rect = window->last_outer_rect();
  if (!rect) return;
  // The right and bottom edges lie outside: with x 100 and w 400, 499 is still inside the panel
  // and 500 is not.
  if (x < rect->x || x >= rect->x + rect->w || y < rect->y || y >= rect->y + rect->h) {
    handle_outside_click(app, *handle, epoch);
  }
}

// Makes the watch the first time it is wanted and from then on arms and disarms that one. A panel
// without a native window counts as not wanting it.
void arm_outside_click_hook(shell::App& app, Panel& handle, bool arm) {
  const auto& panel = handle.state();
  if (!panel) return;
  auto window = app.window(kPanelLabel);
  const bool wanted = arm && window && window->has_native_handle();
  // Both texts are gathered under the hook lock and logged after it is released.
  std::optional<std::string> failure;
  std::optional<std::string> change;
  {
    base::MutexLock g(panel->hook.mutex);
    // Once stop_outside_click_hook has run, a late call must not make a new watch.
    if (panel->hook.shutdown) {
      panel->hook.armed = false;
      return;
    }
    if (!panel->hook.watch && wanted) {
      shell::Screen* screen = app.screen();
      if (screen == nullptr) {
        failure = "no screen";
      } else {
        auto started = screen->start_click_watch(
            "zorvane-outside-click",
            // The watch belongs to the panel's state: it holds the panel weakly, as it does the application.
            [weak = std::weak_ptr<shell::App>(app.shared_from_this()),
             weak_panel = handle.weak_from_this()](int x, int y, unsigned button) {
              on_watched_press(weak, weak_panel, x, y, button);
            });
        if (started) {
          panel->hook.watch = std::move(*started);
        } else {
          failure = started.error();
        }
      }
    }
    const bool was = panel->hook.armed;
    if (panel->hook.watch) {
      auto r = panel->hook.watch->arm(wanted);
      if (!r) failure = r.error();
      // A disarm that fails leaves this false as well; on_watched_press then ignores whatever
      // presses still come.
      panel->hook.armed = wanted && r.has_value();
    } else {
      panel->hook.armed = false;
    }
    if (panel->hook.armed != was) change = panel->hook.armed ? "outside-click hook installed" : "outside-click hook removed";
    if (failure && panel->hook.warned) failure.reset();  // said already
    if (failure) panel->hook.warned = true;
    // A success ends the silence, so the next failure is logged again. Three failures in a row
    // give one warning; failure, success, failure give two.
    if (panel->hook.armed) panel->hook.warned = false;
  }
  if (failure) base::log_warn("outside-click hook could not be installed: " + *failure);
  if (change) base::log_info(*change);
}

void stop_outside_click_hook(const Panel& handle) {
  const auto& panel = handle.state();
  if (!panel) return;
  std::unique_ptr<shell::ClickWatch> watch;
  {
    base::MutexLock g(panel->hook.mutex);
    // The mark is set in the same locked step that takes the watch out, so an arm that follows
    // cannot put another in its place.
    panel->hook.shutdown = true;
    panel->hook.armed = false;
    watch = std::move(panel->hook.watch);
  }
  // Outside the lock: the watch's thread may be waiting for it in its press callback.
  if (watch) watch->stop();
}

// ---- window events ----

void on_panel_window_tracked(const std::weak_ptr<shell::App>& weak, Panel& panel, shell::Window& window,
                             shell::WindowEvent& e) {
  auto app = weak.lock();
  if (!app) return;
  switch (e.kind()) {
    case shell::WindowEventKind::Moved:
    // A move or resize is passed on to be noted; the hides, the end of a fade and the teardown
    // flush what is pending.
    case shell::WindowEventKind::Resized: note_panel_geometry_change(*app, panel, window); return;
    case shell::WindowEventKind::FocusGained: handle_panel_focus(*app, panel); return;
    case shell::WindowEventKind::FocusLost:
      // True means that nothing holds the blur back. On false the release worker takes it up again
      // once the tray click is over.
      if (hold_for_tray_click(app, panel, HoldKind::Blur)) {
        handle_panel_blur(*app, panel);
      } else {
        base::log_info("panel lost focus during a tray click; held until the click is over");
      }
      return;
    case shell::WindowEventKind::PressWhileInactive: {
      // The user clicks into the panel while another application is active: that one is where
      // the paste goes now.
      auto target = capture_app_paste_target(panel, e.active_window());
      if (const auto& status = panel.status()) {
        // The target was looked up before this lock is taken. A result of none replaces the old
        // target too, while a hidden panel keeps the one it has.
        status->update([&](PanelStatusRecord& r) {
          if (r.visible) r.paste_target = target;
        });
      }
      return;
    }
    // Dealt with by the second subscription, the one install_panel_close_handler makes.
    case shell::WindowEventKind::CloseRequested:
    case shell::WindowEventKind::Destroyed: return;
  }
}

}  // namespace

std::string panel_payload_json(const PanelShownPayload& p) { return to_json(p); }
std::string panel_payload_json(const PanelHiddenPayload& p) { return to_json(p); }
std::string panel_payload_json(const PanelWillHidePayload& p) { return to_json(p); }
std::string panel_payload_json(const PanelHideCancelledPayload& p) { return to_json(p); }

// ---- main thread ----

tl::expected<bool, std::string> show_panel_window(shell::App& app, const Panel& handle, shell::Window& window,
                                                  bool without_activation) {
  // Refused before anything on the window is changed. On success the value tells whether the
  // window became active, which is false for a show without activation.
  if (!window.has_native_handle()) return tl::unexpected(std::string(kNoWindow));
  bool reduce_motion = false;
  if (const auto& panel = handle.state()) {
    shell::Screen* screen = app.screen();
    reduce_motion = screen != nullptr && !screen->animations_enabled();
    // Kept for run_panel_hide, which hides without a fade when this is set.
    panel->reduce_motion.store(reduce_motion);
  }
  // An active show maps at the first strength of its appear animation; any other at full.
  const bool appear = !without_activation && !reduce_motion;
  const double first = appear ? kPanelAppearFrom : 1.0;
  // Set before the window is mapped, so that it does not flash up at full strength first. It also
  // replaces whatever strength an interrupted fade-out has left.
  window.fade(first, first, std::chrono::milliseconds::zero());
  window.set_keep_above(true);
  auto shown = window.show(!without_activation);
  if (!shown) return tl::unexpected(std::string(kNoWindow));
  if (appear) window.fade(kPanelAppearFrom, 1.0, kPanelAppear);
  if (without_activation) return false;
  if (!*shown) base::log_warn("panel shown without activation (the foreground lock held); click it to focus");
  return *shown;
}

// Carries out a show that the status already records as visible at `epoch`, which is why a failure
// has to roll the status back. Runs on the main thread.
tl::expected<void, std::string> place_and_show_panel(const shell::AppHandle& app, Panel& panel, std::uint64_t epoch,
                                                     const PanelAnchor& anchor, PanelShowSource source,
                                                     bool was_visible) {
  if (auto o = panel.overrides(); o && o->place_and_show_panel) {
    return o->place_and_show_panel(epoch, anchor, source, was_visible);
  }
  const auto& status = panel.status();
  auto window = app->window(kPanelLabel);
  // A panel that is already visible stays where it is and is just brought up again.
  if (window && !was_visible) place_panel(*app, panel, *window, anchor);
  auto shown = window ? show_panel_window(*app, panel, *window, false) : tl::expected<bool, std::string>(tl::unexpect, std::string(kNoWindow));
  if (!shown) {
    if (status) roll_back_show(*status, epoch);
    return tl::unexpected(shown.error());
  }
  // A window that did not get the focus cannot lose it, so no blur would close the panel. Marking
  // it unfocused lets the sync below arm the outside-click watch instead.
  if (!*shown && status) {
    status->update([&](PanelStatusRecord& r) {
      if (r.epoch == epoch && r.visible) r.unfocused = true;
    });
  }
  emit_shown(*app, panel, false, source, epoch);
  sync_outside_click_hook(*app, panel);
  return {};
}

// Brings back, without the focus, a panel that was hidden. `epoch` is that of the hidden state: a
// hide that went from 5 to 6 is undone by passing 6, and the panel is then visible at 7. If a
// trigger has shown it in the meantime, the call is stale and changes nothing.
std::optional<std::uint64_t> reshow_panel_passively(shell::App& app, Panel& panel, shell::Window& window,
                                                    std::uint64_t epoch) {
  const auto& status = panel.status();
  if (!status) return std::nullopt;
  const auto e = status->update([&](PanelStatusRecord& r) -> std::optional<std::uint64_t> {
    if (r.epoch != epoch || r.visible) return std::nullopt;
    r.epoch = epoch + 1;
    r.visible = true;
    // It comes up without activation, so it counts as unfocused from the start and the sync below
    // can arm the watch. The pin is left as it is: a transient hide kept it for this moment.
    r.unfocused = true;
    r.hiding.reset();
    return r.epoch;
  });
  if (!e) {
    base::log_info("passive re-show is stale; dropped");
    return std::nullopt;
  }
  auto shown = show_panel_window(app, panel, window, true);
  if (!shown) {
    base::log_error("passive re-show failed: " + shown.error());
    // Needs the new epoch: the roll-back acts on the record just made and would ignore the
    // caller's older number.
    roll_back_show(*status, *e);
    return std::nullopt;
  }
  emit_shown(app, panel, true, PanelShowSource::Paste, *e);
  sync_outside_click_hook(app, panel);
  return e;
}

namespace {

// The second half of a hide. The status already says hidden at epoch `e`, and `before` is the
// record as it stood earlier. With a native window this hides it and sends the event; without one
// it puts the status back and returns an error.
tl::expected<void, std::string> hide_panel_window(shell::App& app, Panel& panel, shell::Window& window,
                                                  const PanelStatusRecord& before, std::uint64_t e, bool transient,
                                                  bool for_paste) {
  if (window.has_native_handle()) {
    window.hide();
    app.emit("panel_hidden", panel_payload_json(PanelHiddenPayload{for_paste, next_hide_seq(panel), transient, e}));
    // A transient hide leaves the pending deletes pending. Any other commits them, on a worker, so
    // that the main thread does not wait for it.
    if (!transient) {
      if (auto state = panel.app_state()) {
        spawn_worker(app, "zorvane-delete-commit",
                     [deletes = state->pending_deletes()](const std::stop_token&) { (void)deletes->commit_all(); });
      }
    }
    sync_outside_click_hook(app, panel);
    return {};
  }
  bool rolled_back = false;
  if (const auto& status = panel.status()) {
    status->update([&](PanelStatusRecord& r) {
      // Restores the record only when nothing has moved it since: a hide from 5 to 6 goes back to
      // 5 if the status is still hidden at 6.
      if (r.epoch != e || r.visible) return;
      // The whole record returns, pin and epoch included, because the panel on screen is still the
      // one of that epoch.
      r = before;
      // No fade survives a failed hide. With the mark left in place, the next hide would join a
      // fade that nobody is running.
      r.hiding.reset();
      rolled_back = true;
    });
  }
  base::log_error("native hide failed (" + std::string(kNoWindow) + "); state rolled back=" + bool_text(rolled_back) +
                  "; no panel_hidden sent");
  return tl::unexpected(std::string(kNoWindow));
}

}  // namespace

// Hides at once, without a fade, on the main thread. With `check` off it hides the panel whatever
// its epoch is; otherwise an old `epoch` gives Stale. An error means that the native window was
// missing.
tl::expected<HideNow, std::string> hide_panel_now(shell::App& app, Panel& panel, shell::Window& window, bool check,
                                                  std::uint64_t epoch, bool transient, bool for_paste) {
  flush_pending_geometry(app, panel, window);
  const auto& status = panel.status();
  if (!status) return HideNow{HideNow::Kind::AlreadyHidden, 0};
  PanelStatusRecord before;
  const HideNow decided = status->update([&](PanelStatusRecord& r) {
    before = r;
    // Tested before visibility, so an old request reports Stale even when the panel is hidden by
    // now. run_panel_hide treats Stale as a hide that did not happen, and AlreadyHidden as done.
    if (check && epoch != r.epoch) return HideNow{HideNow::Kind::Stale, r.epoch};
    if (!r.visible) return HideNow{HideNow::Kind::AlreadyHidden, r.epoch};
    r.visible = false;
    r.unfocused = false;
    r.hiding.reset();
    // A transient hide keeps the pin, so that the passive re-show brings the panel back pinned.
    if (!transient) r.pinned = false;
    r.epoch += 1;
    return HideNow{HideNow::Kind::Hidden, r.epoch};
  });
  if (decided.kind != HideNow::Kind::Hidden) return decided;
  ZV_TRY(hide_panel_window(app, panel, window, before, decided.epoch, transient, for_paste));
  return decided;
}

// Claims the fade of `epoch` in the status, then starts it on the window and tells the page. The
// panel stays visible and its epoch unchanged while it fades, so a show in that time moves the
// epoch on and thereby cancels the hide.
FadeBegin begin_panel_fade(shell::App& app, const Panel& panel, PanelHideReason reason, std::uint64_t epoch,
                           std::chrono::milliseconds delay) {
  const auto& status = panel.status();
  if (!status) return FadeBegin{FadeBegin::Kind::NotVisible, epoch};
  const FadeBegin begun = status->update([&](PanelStatusRecord& r) {
    if (epoch != r.epoch) return FadeBegin{FadeBegin::Kind::Stale, epoch};
    if (!r.visible) return FadeBegin{FadeBegin::Kind::NotVisible, epoch};
    // A second hide of the same panel starts nothing. It gets the running fade's epoch and joins
    // it.
    if (r.hiding) return FadeBegin{FadeBegin::Kind::AlreadyFading, *r.hiding};
    r.hiding = epoch;
    return FadeBegin{FadeBegin::Kind::Started, epoch};
  });
  if (begun.kind == FadeBegin::Kind::Started) {
    if (auto window = app.window(kPanelLabel)) window->fade(1.0, 0.0, kPanelFadeOut);
    app.emit_to(kPanelLabel, "panel_will_hide",
                panel_payload_json(PanelWillHidePayload{coming_hide_seq(panel), std::string(hide_reason_text(reason)),
                                                        static_cast<std::uint64_t>(delay.count()), epoch}));
  }
  return begun;
}

// Ends a fade by hiding the panel, and returns true when the hide was cancelled or failed. For a
// fade of epoch 5, the first finish hides at 6 and notes 5 as the last fade; a second finish for 5
// finds that note and returns false, as the panel is hidden. If a show has moved the epoch to 6,
// finishing 5 is cancelled and returns true.
bool finish_panel_fade(shell::App& app, Panel& panel, shell::Window& window, std::uint64_t epoch) {
  flush_pending_geometry(app, panel, window);
  const auto& status = panel.status();
  if (!status) return true;
  enum class Step : std::uint8_t { Done, Hide, Cancelled };
  PanelStatusRecord before;
  std::uint64_t e = 0;
  const Step step = status->update([&](PanelStatusRecord& r) {
    before = r;
    // Has to come before the epoch test: after the first finish the epoch is 6, and a worker that
    // joined fade 5 would otherwise report a cancellation.
    if (r.last_fade_hide == epoch) return Step::Done;
    if (epoch == r.epoch && r.visible) {
      r.visible = false;
      r.unfocused = false;
      r.pinned = false;
      r.hiding.reset();
      r.epoch += 1;
      r.last_fade_hide = epoch;
      e = r.epoch;
      return Step::Hide;
    }
    // Takes away this fade's own mark and leaves one that belongs to another epoch.
    if (r.hiding == epoch) r.hiding.reset();
    return Step::Cancelled;
  });
  switch (step) {
    case Step::Done: return false;
    case Step::Cancelled: return true;
    case Step::Hide: return !hide_panel_window(app, panel, window, before, e, false, false).has_value();
  }
  return true;
}

void handle_panel_blur(shell::App& app, Panel& panel) {
  // Read before the update, so that the pause state's lock is not taken inside the status lock.
  const bool collapse = collapse_on_blur(panel);
  const auto& status = panel.status();
  if (!status) return;
  enum class Step : std::uint8_t { Nothing, Hide, Stay };
  std::uint64_t epoch = 0;
  const Step step = status->update([&](PanelStatusRecord& r) {
    if (!r.visible) return Step::Nothing;
    if (collapse && !r.pinned) {
      // Taken in the same step that decides to hide, so the worker's request names the very panel
      // that lost the focus.
      epoch = r.epoch;
      return Step::Hide;
    }
    // A panel that stays without the focus is marked, and the sync then decides whether an outside
    // click may close it.
    r.unfocused = true;
    return Step::Stay;
  });
  if (step == Step::Hide) {
    base::log_info("panel lost focus; hiding");
    spawn_panel_hide(app.shared_from_this(), panel, PanelHideReason::Blur, epoch);
  } else if (step == Step::Stay) {
    base::log_info(std::string("panel lost focus; staying (collapse_on_blur=") + bool_text(collapse) + ")");
    sync_outside_click_hook(app, panel);
  }
}

// With the mark gone the sync disarms the outside-click watch; from here on losing the focus is
// what closes the panel.
void handle_panel_focus(shell::App& app, Panel& panel) {
  if (const auto& status = panel.status()) {
    status->update([](PanelStatusRecord& r) { r.unfocused = false; });
  }
  sync_outside_click_hook(app, panel);
}

// Settles on the main thread what a tray click held back. It does nothing if the panel has the
// focus again, is hidden or is being torn down, so a click that brought the panel back does not
// close it.
void release_tray_hold(shell::App& app, Panel& handle, shell::Window& window, bool blur_held, bool outside_pending) {
  const auto& panel = handle.state();
  if (panel && panel->teardown.load()) return;
  auto focus = window.has_focus();
  // A focus that cannot be read counts like one that is held: nothing is closed on a doubt.
  if (!focus || *focus) return;
  const auto& status = handle.status();
  if (!status) return;
  const auto r = status->copy();
  if (!r.visible) return;
  // A held outside click counts only for a panel marked as unfocused, the state in which the watch
  // is armed. Otherwise a held blur, if there is one, decides.
  const bool outside = outside_pending && r.unfocused;
  if (blur_held && !outside) {
    // With the mark already set, this loss of focus is on record and is not handled a second time.
    if (!r.unfocused) {
      base::log_info("blur held during a tray click: the panel has no focus now");
      handle_panel_blur(app, handle);
    }
    return;
  }
  if (!outside) return;
  if (collapse_on_blur(handle) && !r.pinned) {
    base::log_info("outside click held during a tray click; hiding");
    spawn_panel_hide(app.shared_from_this(), handle, PanelHideReason::Blur, r.epoch);
  }
}

// Works out from the current status whether the watch is wanted, so it can be called after any
// change and any number of times. The panel must be visible, unfocused and unpinned, and set to
// collapse on blur. A panel that has the focus needs no watch, since its blur does the closing.
void sync_outside_click_hook(shell::App& app, Panel& handle) {
  const auto& panel = handle.state();
  if (panel && panel->teardown.load()) {
    // During the teardown the watch can be switched off but not on.
    arm_outside_click_hook(app, handle, false);
    return;
  }
  bool arm = false;
  if (const auto& status = handle.status()) {
    const auto r = status->copy();
    arm = !r.pinned && r.unfocused && r.visible;
  }
  arm = arm && collapse_on_blur(handle);
  arm_outside_click_hook(app, handle, arm);
}

bool apply_panel_pin(shell::App& app, Panel& panel, std::uint64_t epoch, bool pinned) {
  const auto& status = panel.status();
  const bool applied = status && status->update([&](PanelStatusRecord& r) {
    // A request made for a panel shown at 5 does not pin the one shown at 7. Pinning itself leaves
    // the epoch as it is.
    if (r.epoch != epoch) return false;
    r.pinned = pinned;
    return true;
  });
  if (!applied) {
    base::log_info("pin request is stale; dropped");
    return false;
  }
  base::log_info(std::string("panel pinned = ") + bool_text(pinned));
  // Pinning disarms the watch, and unpinning arms it again if the panel is still without the
  // focus.
  sync_outside_click_hook(app, panel);
  return true;
}

std::optional<PanelForPaste> read_panel_for_paste(const Panel& panel, std::optional<std::uint64_t> epoch) {
  const auto& status = panel.status();
  if (!status) return std::nullopt;
  // Epoch, target and pin are read in one locked step, so they belong to the same show. Without a
  // given epoch any visible panel will do; a hidden one gives none.
  return status->update([&](PanelStatusRecord& r) -> std::optional<PanelForPaste> {
    if (!r.visible || (epoch && *epoch != r.epoch)) return std::nullopt;
    return PanelForPaste{r.epoch, r.paste_target, r.pinned};
  });
}

// ---- workers ----

bool run_panel_hide(const shell::AppHandle& app, Panel& handle, PanelHideReason reason, std::uint64_t epoch,
                    const std::stop_token& stop) {
  const auto& panel = handle.state();
  // Reasons with a value above 2 skip the fade, so the order of the enumerators in PanelHideReason
  // is part of the behaviour. Reduced motion does the same for the remaining reasons.
  const bool immediate = static_cast<std::uint8_t>(reason) > 2 || (panel && panel->reduce_motion.load());
  std::weak_ptr<shell::App> weak = app;
  // Held weakly, as the application is: a step the main thread never runs keeps neither.
  std::weak_ptr<Panel> weak_panel = handle.weak_from_this();
  if (immediate) {
    auto r = run_on_main_thread_confirmed(*app, kMainThreadConfirmTimeout,
                                          [weak, weak_panel, epoch]() -> tl::expected<HideNow, std::string> {
                                            auto a = weak.lock();
                                            auto p = weak_panel.lock();
                                            auto w = a && p ? a->window(kPanelLabel) : nullptr;
                                            if (!w) return tl::unexpected(std::string(kNoWindow));
                                            return hide_panel_now(*a, *p, *w, true, epoch, false, false);
                                          });
    if (!r) {
      base::log_warn("hide not performed: " + r.error().message());
      return true;
    }
    // `r` is the outcome of reaching the main thread, and `*r` that of the hide itself. A failed
    // or stale hide counts as cancelled, a panel already hidden does not.
    return !r->has_value() || (*r)->kind == HideNow::Kind::Stale;
  }
  // The fade begins on the main thread, and the worker waits for the answer, which tells whether
  // it leads this fade, joins one or has nothing to do.
  auto begun = run_on_main_thread_confirmed(*app, kMainThreadConfirmTimeout, [weak, weak_panel, reason, epoch] {
    auto a = weak.lock();
    auto p = weak_panel.lock();
    if (!a || !p) return FadeBegin{FadeBegin::Kind::NotVisible, epoch};
    return begin_panel_fade(*a, *p, reason, epoch, kPanelFadeDelay);
  });
  if (!begun) {
    base::log_warn("fade not started: " + begun.error().message());
    return true;
  }
  switch (begun->kind) {
    case FadeBegin::Kind::NotVisible: return false;
    case FadeBegin::Kind::Stale:
      base::log_info("hide request is stale (the panel was shown or hidden since); dropped");
      return true;
    // A stop merely cuts the sleep short: the finishing step is still asked for, so that the
    // fade's mark is not left behind.
    case FadeBegin::Kind::Started: (void)sleep_for(*app, kPanelFadeDelay, stop); break;
    // The joining worker asks for the same finish as the one that started the fade. Whichever
    // comes first hides the panel, and the other is told that it is done.
    case FadeBegin::Kind::AlreadyFading: (void)sleep_for(*app, kPanelFadeJoinDelay, stop); break;
  }
  // For a worker that joined, this is the epoch read from the status and not its own argument.
  const std::uint64_t fade_epoch = begun->epoch;
  auto finished = run_on_main_thread_wait(*app, [weak, weak_panel, fade_epoch] {
    auto a = weak.lock();
    auto p = weak_panel.lock();
    auto w = a && p ? a->window(kPanelLabel) : nullptr;
    if (!w) return true;
    return finish_panel_fade(*a, *p, *w, fade_epoch);
  });
  bool cancelled = true;
  if (!finished) {
    base::log_warn("fade completion not performed: " + finished.error().message());
  } else {
    cancelled = *finished;
  }
  // Left to the worker that started the fade, so that a joined one does not announce the same
  // cancellation twice.
  if (begun->kind == FadeBegin::Kind::Started && cancelled) {
    // A show since has given the window its strength; without one it comes back to full.
    post_to_main_thread(*app, [weak, weak_panel, fade_epoch] {
      auto a = weak.lock();
      auto p = weak_panel.lock();
      auto status = a && p ? p->status() : nullptr;
      auto w = a ? a->window(kPanelLabel) : nullptr;
      if (!status || !w) return;
      const auto r = status->copy();
      if (r.visible && r.epoch == fade_epoch) w->fade(1.0, 1.0, std::chrono::milliseconds::zero());
    });
    app->emit_to(kPanelLabel, "panel_hide_cancelled", panel_payload_json(PanelHideCancelledPayload{fade_epoch}));
  }
  return cancelled;
}

// Returns without waiting for the hide. Whether the panel is still the one of `epoch` is decided
// on the main thread when the hide gets there, so a show in between makes the request stale.
void spawn_panel_hide(const shell::AppHandle& app, Panel& panel, PanelHideReason reason, std::uint64_t epoch) {
  if (auto o = panel.overrides(); o && o->spawn_panel_hide) {
    o->spawn_panel_hide(reason, epoch);
    return;
  }
  spawn_worker(*app, "zorvane-panel-hide",
               [weak = std::weak_ptr<shell::App>(app), weak_panel = panel.weak_from_this(), reason, epoch](
                   const std::stop_token& stop) {
                 auto a = weak.lock();
                 auto p = weak_panel.lock();
                 if (a && p) (void)run_panel_hide(a, *p, reason, epoch, stop);
               });
}

// Hides without a fade and waits for it, so the caller knows the outcome before it pastes. The
// result is an error text, the new epoch of the hidden panel, or NotPerformed when the panel was
// already hidden or had moved on. That new epoch is the one a passive re-show has to name.
PasteHide hide_panel_for_paste(const shell::AppHandle& app, Panel& panel, std::uint64_t epoch, bool transient) {
  std::weak_ptr<shell::App> weak = app;
  auto r = run_on_main_thread_confirmed(*app, kMainThreadConfirmTimeout,
                                        [weak, weak_panel = panel.weak_from_this(), epoch,
                                         transient]() -> tl::expected<HideNow, std::string> {
                                          auto a = weak.lock();
                                          auto p = weak_panel.lock();
                                          auto w = a && p ? a->window(kPanelLabel) : nullptr;
                                          if (!w) return tl::unexpected(std::string(kNoWindow));
                                          return hide_panel_now(*a, *p, *w, true, epoch, transient, true);
                                        });
  if (!r) return PasteHide{r.error().message()};
  if (!r->has_value()) return PasteHide{"native hide failed: " + r->error()};
  if ((*r)->kind == HideNow::Kind::Hidden) return PasteHide{PasteHide::Hidden{(*r)->epoch}};
  return PasteHide{PasteHide::NotPerformed{}};
}

std::optional<std::uint64_t> passive_reshow_panel(const shell::AppHandle& app, Panel& panel, std::uint64_t epoch) {
  std::weak_ptr<shell::App> weak = app;
  auto r = run_on_main_thread_confirmed(*app, kMainThreadConfirmTimeout,
                                        [weak, weak_panel = panel.weak_from_this(), epoch]() -> std::optional<std::uint64_t> {
                                          auto a = weak.lock();
                                          auto p = weak_panel.lock();
                                          auto w = a && p ? a->window(kPanelLabel) : nullptr;
                                          if (!w) return std::nullopt;
                                          return reshow_panel_passively(*a, *p, *w, epoch);
                                        });
  // None stands for three things here: the main thread was not reached, the request was stale, or
  // the show failed. Each of them is logged where it is noticed, except a missing window.
  if (!r) {
    base::log_warn("passive re-show not performed: " + r.error().message());
    return std::nullopt;
  }
  return *r;
}

// `click_epoch` is the epoch at the press, not at this call. On false the click was held or
// dropped by the tray logic, and no hide is started.
void handle_outside_click(const shell::AppHandle& app, Panel& panel, std::uint64_t click_epoch) {
  if (hold_for_tray_click(app, panel, HoldKind::OutsideClick)) {
    spawn_panel_hide(app, panel, PanelHideReason::Blur, click_epoch);
  } else {
    base::log_info("outside click during a tray click; held until the click is over");
  }
}

// Decides whether a focus loss or outside click may act now (true) or belongs to a click on the
// tray icon (false). Such a click takes the focus away before its own trigger arrives, and hiding
// at once would make that trigger show the panel again instead of finding it visible. What is held
// is settled later by the release worker.
bool hold_for_tray_click(const shell::AppHandle& app, Panel& handle, HoldKind kind) {
  const auto& panel = handle.state();
  if (!panel) return true;
  bool over_icon = false;
  {
    std::function<bool()> test;
    {
      // Copied out under its own lock and called after that lock is released.
      base::MutexLock g(panel->cursor_mutex);
      test = panel->cursor_over_tray_icon;
    }
    // Before the hold lock: the test asks the window system.
    if (test) over_icon = test();
  }
  bool start_worker = false;
  bool proceed = true;
  {
    auto& h = panel->tray;
    base::MutexLock g(h.mutex);
    const std::uint64_t now = now_ms(*app);
    const auto hold = [&]() REQUIRES(h.mutex) {
      // One worker settles both kinds, so it is started only when nothing was held before.
      const bool none_before = !h.blur_held && !h.outside_click_pending;
      if (kind == HoldKind::Blur) {
        h.blur_held = true;
        start_worker = none_before;
      } else if (h.press_at && !h.release_at) {
        h.outside_click_pending = true;
        // Ties the held click to this press. Another press raises the generation, and the worker
        // then drops the click.
        h.outside_generation = h.generation;
        start_worker = none_before;
      }  // an outside click after the release is dropped
      proceed = false;
    };
    const auto recent = [&]() REQUIRES(h.mutex) {
      // True for kTrayReleaseWindow after the cursor was first found over the icon. It covers the
      // time in which no press has been reported yet.
      return h.held_at && since(now, *h.held_at) < static_cast<std::uint64_t>(kTrayReleaseWindow.count());
    };
    // A known press or release is tried first. The cursor's place is a stand-by for an event that
    // arrives ahead of the press.
    if (in_click_window(h, now)) {
      hold();
    } else if (over_icon && !recent()) {
      // No press is known, but the cursor is over the icon, so one is taken to be coming. A blur
      // is held for the worker, while an outside click is dropped, as nothing records it.
      h.held_at = now;
      proceed = false;
      if (kind == HoldKind::Blur) {
        start_worker = !h.blur_held && !h.outside_click_pending;
        h.blur_held = true;
      }
    } else if (recent()) {
      hold();
    }
  }
  // Started after the tray lock is released. The worker sleeps before its first look.
  if (start_worker) {
    spawn_worker(*app, "zorvane-tray-release",
                 [weak = std::weak_ptr<shell::App>(app), weak_panel = handle.weak_from_this()](const std::stop_token& stop) {
                   auto a = weak.lock();
                   auto p = weak_panel.lock();
                   if (a && p) tray_release_worker(a, *p, stop);
                 });
  }
  return proceed;
}

namespace {

// Looks at the held events every kTrayWorkerLook until the tray click is over, then posts
// release_tray_hold once and ends.
void tray_release_worker(const shell::AppHandle& app, Panel& handle, const std::stop_token& stop) {
  const auto& panel = handle.state();
  if (!panel) return;
  for (;;) {
    if (!sleep_for(*app, kTrayWorkerLook, stop)) return;
    bool blur = false, outside = false;
    {
      auto& h = panel->tray;
      base::MutexLock g(h.mutex);
      if (!h.blur_held && !h.outside_click_pending) return;
      const std::uint64_t now = now_ms(*app);
      const bool recent =
          h.held_at && since(now, *h.held_at) < static_cast<std::uint64_t>(kTrayReleaseWindow.count());
      // A new press in the meantime opens the window again, so the worker goes on waiting with it.
      if (in_click_window(h, now) || recent) continue;
      blur = h.blur_held;
      // An outside click held at generation 3 is dropped if a second press has made it 4; a held
      // blur has no such limit.
      outside = h.outside_click_pending && h.outside_generation == h.generation;
      // Both flags are cleared in the same locked step that reads them, so the next event held
      // finds none before it and starts a worker of its own.
      h.blur_held = false;
      h.outside_click_pending = false;
    }
    post_to_main_thread(*app, [weak = std::weak_ptr<shell::App>(app), weak_panel = handle.weak_from_this(), blur, outside] {
      auto a = weak.lock();
      auto p = weak_panel.lock();
      auto w = a && p ? a->window(kPanelLabel) : nullptr;
      if (w) release_tray_hold(*a, *p, *w, blur, outside);
    });
    return;
  }
}

}  // namespace

// Begins a new click: without the old release the time counts from this press, and the note about
// the cursor is no longer needed now that the press is known. The generation makes outside clicks
// held for an earlier press void. A held blur stays, because it still has to be settled.
void tray_press_started(const shell::AppHandle& app, const Panel& handle) {
  const auto& panel = handle.state();
  if (!panel) return;
  base::MutexLock g(panel->tray.mutex);
  panel->tray.press_at = now_ms(*app);
  panel->tray.release_at.reset();
  panel->tray.held_at.reset();
  panel->tray.generation += 1;
}

void tray_press_released(const shell::AppHandle& app, const Panel& handle) {
  const auto& panel = handle.state();
  if (!panel) return;
  base::MutexLock g(panel->tray.mutex);
  panel->tray.release_at = now_ms(*app);
}

// Replaces the test. An empty function means that the cursor is not taken to be over the icon,
// which leaves the press and release times to decide.
void set_cursor_over_tray_icon(const Panel& handle, std::function<bool()> test) {
  const auto& panel = handle.state();
  if (!panel) return;
  base::MutexLock g(panel->cursor_mutex);
  panel->cursor_over_tray_icon = std::move(test);
}

PanelSnapshot panel_state_snapshot(const Panel& panel) {
  const auto& status = panel.status();
  return status ? status->snapshot() : PanelSnapshot{};
}

// Refuses a paste when the panel was shown or hidden again since, or when its target is another
// one now. A target of none is compared as a default PasteTarget, so none against none passes and
// none against a captured window does not.
tl::expected<void, std::string> check_paste_target(std::uint64_t paste_epoch, std::uint64_t panel_epoch,
                                                   const std::optional<platform::PasteTarget>& current,
                                                   const std::optional<platform::PasteTarget>& expected) {
  if (paste_epoch != panel_epoch) return tl::unexpected(std::string("the panel was shown again before the paste"));
  if (current.value_or(platform::PasteTarget{}) != expected.value_or(platform::PasteTarget{})) {
    return tl::unexpected(std::string("the paste target changed while the paste was being prepared"));
  }
  return {};
}

tl::expected<void, std::string> check_paste_against_panel(const Panel& panel, std::uint64_t paste_epoch,
                                                          const std::optional<platform::PasteTarget>& expected) {
  const auto& status = panel.status();
  // One copy gives epoch and target from the same moment; two separate reads could mix two shows.
  const auto r = status ? status->copy() : PanelStatusRecord{};
  return check_paste_target(paste_epoch, r.epoch, r.paste_target, expected);
}

// For callers that are not on the main thread. The status is read when the task runs, so it is the
// state of that moment that decides.
void post_hook_resync(const shell::AppHandle& app, Panel& panel) {
  post_to_main_thread(*app, [weak = std::weak_ptr<shell::App>(app), weak_panel = panel.weak_from_this()] {
    auto a = weak.lock();
    auto p = weak_panel.lock();
    if (a && p) sync_outside_click_hook(*a, *p);
  });
}

// ---- the panel window ----

tl::expected<void, std::string> init_panel_window(const shell::AppHandle& app, Panel& panel) {
  auto window = app->window(kPanelLabel);
  if (!window) return tl::unexpected("panel window '" + std::string(kPanelLabel) + "' not found");
  if (!window->has_native_handle()) return tl::unexpected(std::string("failed to get the panel's native window"));
  window->set_skip_taskbar_pager(true);
  window->set_keep_above(true);
  // The window's handlers hold the panel weakly, as they do the application.
  window->on_event([weak = std::weak_ptr<shell::App>(app), weak_panel = panel.weak_from_this()](shell::Window& w,
                                                                                               shell::WindowEvent& e) {
    if (auto p = weak_panel.lock()) on_panel_window_tracked(weak, *p, w, e);
  });
  // Hidden directly, with no event and no step of the epoch, since this does not end a show.
  window->hide();
  if (const auto& page = panel.page(); page && window->draws_page()) page->expect_page();
  base::log_info("frameless topmost utility panel initialized");
  return {};
}

void prepare_panel_first_show(shell::App& app) {
  if (auto window = app.window(kPanelLabel)) window->prepare_first_show();
}

void install_panel_close_handler(const shell::AppHandle& app, Panel& panel) {
  auto window = app->window(kPanelLabel);
  if (!window) return;
  window->on_event([weak = std::weak_ptr<shell::App>(app), weak_panel = panel.weak_from_this()](shell::Window&,
                                                                                               shell::WindowEvent& e) {
    auto a = weak.lock();
    auto held = weak_panel.lock();
    if (!a || !held) return;
    if (e.kind() == shell::WindowEventKind::CloseRequested) {
      // The panel window is never destroyed by a close: it hides.
      e.prevent_close();
      const auto& status = held->status();
      // The epoch of this moment: if the panel is shown again before the worker gets to it, the
      // close is stale and the new show stays.
      spawn_panel_hide(a, *held, PanelHideReason::Close, status ? status->epoch_mirror() : 0);
    } else if (e.kind() == shell::WindowEventKind::Destroyed) {
      teardown_panel(a, *held);
    }
  });
}

void teardown_panel(const shell::AppHandle& app, Panel& handle) {
  const auto& panel = handle.state();
  // The exchange lets one call through, so a second teardown does nothing.
  if (!panel || panel->torn_down.exchange(true)) return;
  if (auto window = app->window(kPanelLabel)) flush_pending_geometry(*app, handle, *window);
  flush_geometry_at_exit(handle);
  // Set before the watch is stopped, so that a sync from here on can only disarm and held tray
  // events are let go. The geometry is flushed before that.
  panel->teardown.store(true);
  stop_outside_click_hook(handle);
  base::log_info("panel monitors torn down");
}

}  // namespace zorvane::desktop
