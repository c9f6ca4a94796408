/*
 * Works out where the panel goes on the virtual screen, applies that to the window, and carries
 * the user's own moves and resizes into a stored record. The pure functions at the top do the
 * arithmetic; the registry holds the result in memory and passes the same records through a
 * channel to its worker, which saves them. On the window side, place_panel flushes a pending
 * change, reads the remembered size and moves the window, while note_panel_geometry_change filters
 * out the events that move causes. A user change waits in the memo until flush_pending_geometry
 * takes it, either after a quiet spell or at the next placement.
 */
#include "desktop/panel/panel_placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/log.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/panel/panel_handle.hpp"
#include "desktop/panel/panel_state.hpp"
#include "desktop/shell/shell.hpp"
#include "base/mutex.hpp"
#include "desktop/state/state.hpp"
#include "base/overloaded.hpp"

namespace zorvane::desktop {
namespace {

// Guards sizes and scales before they are divided by or stored; zero, negative, infinite and
// not-a-number values are refused together.
bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

double right(const shell::RectF& r) { return r.x + r.w; }
double bottom(const shell::RectF& r) { return r.y + r.h; }

// Per axis: how far the point lies outside [lo, hi); 0 inside.
double outside(double v, double lo, double hi) {
  // A point exactly on hi is out of range yet gets distance 0, so a pointer on a monitor's bottom
  // edge is still nearest to that monitor.
  if (v < lo) return lo - v;
  if (v >= hi) return v - hi;
  return 0;
}

// Times before the clock's epoch become 0, since a negative count turned unsigned would wrap to a
// huge one and upset the quiet-time arithmetic.
std::uint64_t clock_ms(shell::WaitClock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool within(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

// Whole numbers for the log line; snprintf cuts a value too long for the buffer instead of writing
// past it.
std::string fixed0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

// Tests the full bounds, not the work area, so a point over a reserved strip such as a taskbar
// still belongs to its monitor.
std::optional<std::size_t> monitor_at_point(const std::vector<MonitorInfo>& monitors, double x, double y) {
  if (monitors.empty()) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& b = monitors[i].bounds;
    if (x >= b.x && x < right(b) && y >= b.y && y < bottom(b)) return i;
  }
  if (monitors.size() == 1) return 0;
  std::optional<std::size_t> best;
  double best_d = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& b = monitors[i].bounds;
    const double dx = outside(x, b.x, right(b));
    const double dy = outside(y, b.y, bottom(b));
    const double d = dx * dx + dy * dy;
    // The strict comparison keeps the earlier monitor on a tie. With monitors spanning 0 to 100
    // and 300 to 400, x = 250 is 150 from the first and 50 from the second, so the second wins.
    if (!best || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

// Chooses the monitor first, because its scale turns the logical size and gaps into physical
// pixels. At scale 1.5 a 440 × 560 panel becomes 660 × 840 and the 12 px gap becomes 18.
std::optional<Placement> compute_placement(const std::vector<MonitorInfo>& monitors, double cursor_x,
                                           double cursor_y, const PanelAnchor& anchor, double w, double h) {
  double px = cursor_x, py = cursor_y, vgap = 0, hgap = 0, anchor_h = 0;
  switch (anchor.kind) {
    case PanelAnchor::Kind::Caret:
      px = anchor.caret.x;
      // The anchor point is the caret's bottom edge. Its height is kept as well, so that a panel
      // flipped above can clear the caret's top.
      py = double(anchor.caret.y) + double(anchor.caret.h);
      vgap = 8;
      anchor_h = anchor.caret.h;
      break;
    case PanelAnchor::Kind::Mouse:
      vgap = 12;
      hgap = 12;
      break;
    case PanelAnchor::Kind::Center: break;
  }
  const auto index = monitor_at_point(monitors, px, py);
  if (!index) return std::nullopt;
  const auto& m = monitors[*index];
  const double s = m.scale;
  const auto& wa = m.work_area;
  // The size is cut to the work area before the limits are derived, so a panel larger than the
  // screen ends at the corner with the work area's size. A work-area side that is not a number
  // cuts nothing.
  const double pw = std::isnan(wa.w) ? w * s : std::min(w * s, wa.w);
  const double ph = std::isnan(wa.h) ? h * s : std::min(h * s, wa.h);
  const double max_x = wa.x + (wa.w - pw);
  const double max_y = wa.y + (wa.h - ph);
  double x = 0, y = 0;
  if (anchor.kind == PanelAnchor::Kind::Center) {
    x = wa.x + (wa.w - pw) * 0.5;
    y = wa.y + (wa.h - ph) * 0.5;
  } else {
    const double below = py + vgap * s;
    // Flips above the anchor when there is no room below. For a caret at y = 800, 20 high, on a
    // 1040 px work area at scale 1, below is 828 but the limit is 480, so y = 820 - 20 - 8 - 560 =
    // 232.
    y = below <= max_y ? below : py - anchor_h - vgap * s - ph;
    x = px + hgap * s;
  }
  // max() first so that a corner limit below the work area's own corner still yields the corner.
  x = std::max(std::min(x, max_x), wa.x);
  y = std::max(std::min(y, max_y), wa.y);
  return Placement{*index, x, y, pw, ph};
}

// One bad side discards both, so a stored -1 × 700 gives the full default and not a mix of stored
// and default sides.
std::pair<double, double> logical_panel_size(const std::optional<store::WindowState>& state) {
  if (state && state->size && positive_finite(state->size->w) && positive_finite(state->size->h)) {
    return {std::max(state->size->w, kMinPanelSide), std::max(state->size->h, kMinPanelSide)};
  }
  return {kDefaultPanelWidth, kDefaultPanelHeight};
}

std::int32_t round_to_pixel(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // The range is checked before the cast, because converting a double outside the 32-bit range is
  // undefined behaviour. Infinities end here too.
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// The scale is part of the key, so one monitor used at 1.00 and at 1.50 has two separate entries.
std::string position_key(std::string_view monitor_name, double scale) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", scale);
  std::string key(monitor_name);
  key += '@';
  key += buf;
  return key;
}

// Works on the caller's copy and touches nothing until a monitor has been found, so a refused
// rectangle leaves the state as it was.
bool record_panel_geometry(store::WindowState& state, const std::vector<MonitorInfo>& monitors,
                           const PanelRect& rect) {
  if (monitors.empty() || !positive_finite(rect.w) || !positive_finite(rect.h)) return false;
  std::optional<std::size_t> best;
  double best_overlap = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& b = monitors[i].bounds;
    const double ow = std::min(rect.x + rect.w, right(b)) - std::max(rect.x, b.x);
    const double oh = std::min(rect.y + rect.h, bottom(b)) - std::max(rect.y, b.y);
    const double overlap = ow > 0 && oh > 0 ? ow * oh : 0;
    // Here >= lets the later monitor win a tie, the opposite of monitor_at_point.
    if (overlap > 0 && (!best || overlap >= best_overlap)) {
      best = i;
      best_overlap = overlap;
    }
  }
  if (!best) return false;
  const auto& m = monitors[*best];
  // A zero, negative or non-finite scale would spoil the divisions below, so such a monitor counts
  // as 1.0.
  const double s = positive_finite(m.scale) ? m.scale : 1.0;
  const store::WindowState old = state;
  state.size = store::WindowSize{std::max(rect.w / s, kMinPanelSide), std::max(rect.h / s, kMinPanelSide)};
  const std::string key = position_key(m.name, m.scale);
  state.positions[key] = store::WindowPoint{(rect.x - m.work_area.x) / s, (rect.y - m.work_area.y) / s};
  // A loop and not a single erase, since a loaded state may hold more keys than the limit. The key
  // just written is stepped over even when it sorts first; above the limit there is another key to
  // take.
  while (state.positions.size() > kMaxPositionKeys) {
    auto it = state.positions.begin();
    if (it->first == key) ++it;
    state.positions.erase(it);
  }
  // Exact comparison; a not-a-number value never equals anything, so it always counts as a change.
  if (!old.size || old.size->w != state.size->w || old.size->h != state.size->h) return true;
  // With equal sizes established, the two maps can be walked in step. An insertion paired with an
  // eviction keeps the size but shows up below as a differing key.
  if (old.positions.size() != state.positions.size()) return true;
  auto b = state.positions.cbegin();
  for (auto a = old.positions.cbegin(); a != old.positions.cend(); ++a, ++b) {
    if (a->first != b->first || a->second.x != b->second.x || a->second.y != b->second.y) return true;
  }
  return false;
}

// ---- the registry ----

std::shared_ptr<GeometryRegistry> GeometryRegistry::start(std::shared_ptr<shell::WaitClock> clock, LoadFn load,
                                                          SaveFn save, const SpawnFn& spawn) {
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  std::shared_ptr<GeometryRegistry> registry(new GeometryRegistry(std::move(clock)));
  // The worker holds the registry weakly through its own copy of the shared part's owner: it
  // keeps the registry alive while it drains the channel.
  auto started = spawn([registry, load = std::move(load), save = std::move(save)](std::stop_token stop) {
    registry->worker(stop, load, save);
  });
  if (!started) base::log_error("geometry store worker could not start: " + started.error());
  return registry;
}

GeometryRegistry::~GeometryRegistry() = default;

// Runs through the worker's stop callback. The flag is set under the mutex so that a worker
// between testing its condition and going to sleep cannot miss the wake-up.
void GeometryRegistry::close() {
  {
    base::MutexLock g(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Keeps a private `state` that follows the channel in order and publishes it to geometry_. Loading
// and saving run without the mutex, so snapshot() and insert_with_seq() do not wait for the store.
void GeometryRegistry::worker(const std::stop_token& stop, const LoadFn& load, const SaveFn& save) {
  // If stop was requested already, the callback runs right here; the loop then still drains what
  // was queued before it returns.
  std::stop_callback on_stop(stop, [this] { close(); });
  store::WindowState state = load ? load().value_or(store::WindowState{}) : store::WindowState{};
  {
    base::MutexLock g(mutex_);
    geometry_ = state;
  }
  for (;;) {
    Message message;
    {
      base::MutexLock lock(mutex_);
      cv_.wait(lock, [&]() REQUIRES(mutex_) { return closed_ || !channel_.empty(); });
      if (channel_.empty()) return;  // closed and drained
      message = std::move(channel_.front());
      channel_.pop_front();
    }
    if (auto* record = std::get_if<Record>(&message)) {
      // An unchanged rectangle is not written again. After a failed save the private state keeps
      // the change, so the next changed record writes it too.
      if (record_panel_geometry(state, record->monitors, record->rect) && save) {
        if (auto r = save(state); !r) base::log_warn("saving panel geometry failed: " + r.error());
      }
      base::MutexLock g(mutex_);
      // Keeps an older record from overwriting newer memory. If records 4 and 5 were both applied
      // on insertion, applied_ is 5: finishing 4 leaves geometry_ alone, and finishing 5 publishes
      // it.
      if (record->seq >= applied_) {
        geometry_ = state;
        applied_ = record->seq;
      }
    } else {
      {
        // The channel is first in, first out, so by the time a flush request is reached the
        // records queued before it have been handled.
        base::MutexLock g(mutex_);
        *base::remaining_alternative<FlushRequest, Record>(message).answered = true;
      }
      cv_.notify_all();
    }
  }
}

// Numbering, the in-memory update and queueing share one lock, so sequence order equals channel
// order. Before the load has finished there is no geometry_ to update, and the worker publishes
// the record when it reaches it.
void GeometryRegistry::insert_with_seq(const std::vector<MonitorInfo>& monitors, const PanelRect& rect) {
  {
    base::MutexLock g(mutex_);
    ++seq_;
    if (geometry_) {
      (void)record_panel_geometry(*geometry_, monitors, rect);
      applied_ = seq_;
    }
    channel_.emplace_back(Record{seq_, monitors, rect});
  }
  cv_.notify_all();
}

std::optional<store::WindowState> GeometryRegistry::snapshot() {
  base::MutexLock g(mutex_);
  return geometry_;
}

bool GeometryRegistry::flush(std::chrono::milliseconds timeout) {
  // Shared with the queued request, because the worker may answer after this call has timed out
  // and returned.
  auto answered = std::make_shared<bool>(false);
  base::MutexLock lock(mutex_);
  if (closed_) return false;
  channel_.emplace_back(FlushRequest{answered});
  cv_.notify_all();
  // The deadline is fixed once, so wake-ups meant for other messages do not lengthen the wait.
  const auto deadline = shell::WaitClock::saturating_add(clock_->now(), timeout);
  while (!*answered && clock_->now() < deadline) clock_->wait_until(lock, cv_, deadline);
  return *answered;
}

// ---- on the panel window ----

std::optional<PanelRect> read_panel_rect(shell::Window& window) {
  auto outer = window.outer_rect();
  if (!outer) return std::nullopt;
  const auto extra = window.frame_extra();
  return PanelRect{double(outer->x), double(outer->y), double(outer->w - extra.w), double(outer->h - extra.h)};
}

std::optional<PanelRect> set_panel_bounds(shell::Window& window, const Placement& p) {
  const shell::IntRect want{round_to_pixel(p.x), round_to_pixel(p.y), round_to_pixel(p.w), round_to_pixel(p.h)};
  if (!window.has_native_handle()) return std::nullopt;
  // The frame extra is read anew on each application, so the second attempt uses the current
  // value.
  const auto apply = [&] {
    const auto extra = window.frame_extra();
    window.set_keep_above(true);
    window.move_resize(shell::IntRect{want.x, want.y, want.w + extra.w, want.h + extra.h});
  };
  apply();
  auto got = read_panel_rect(window);
  const auto off = [&](const PanelRect& r) {
    return std::fabs(r.x - want.x) > 1 || std::fabs(r.y - want.y) > 1 || std::fabs(r.w - want.w) > 1 ||
           std::fabs(r.h - want.h) > 1;
  };
  if (got && off(*got)) {
    apply();
    got = read_panel_rect(window);
  }
  return got;
}

// The mutex is held across creation, so that two callers at once cannot start two workers on the
// same store.
std::shared_ptr<GeometryRegistry> ensure_geometry_registry(shell::App& app, const Panel& handle) {
  const auto& panel = handle.state();
  auto state = handle.app_state();
  if (!panel || !state) return nullptr;
  base::MutexLock g(panel->registry_mutex);
  if (!panel->registry) {
    // Held weakly, as the worker owns the load and save functions and would otherwise keep the
    // store open for as long as it runs.
    std::weak_ptr<store::Store> core = state->core();
    panel->registry = GeometryRegistry::start(
        app.shared_clock(),
        [core]() -> std::optional<store::WindowState> {
          auto s = core.lock();
          if (!s) return std::nullopt;
          auto loaded = s->load_window_state();  // an unreadable record starts empty
          if (!loaded) return std::nullopt;
          return std::move(*loaded);
        },
        [core](const store::WindowState& w) -> tl::expected<void, std::string> {
          auto s = core.lock();
          if (!s) return tl::unexpected(std::string("the store is closed"));
          auto r = s->save_window_state(w);
          if (!r) return tl::unexpected(r.error().message());
          return {};
        },
        [&app](std::function<void(std::stop_token)> body) {
          // start() calls this before it returns and does not keep it, so capturing the
          // application by reference is enough.
          return app.spawn_thread("zorvane-geometry-store", std::move(body));
        });
  }
  return panel->registry;
}

void place_panel(shell::App& app, const Panel& handle, shell::Window& window, const PanelAnchor& anchor) {
  const auto& panel = handle.state();
  // Must come before the snapshot below, or a resize still pending would be missing from the size
  // used for this show.
  flush_pending_geometry(app, handle, window);
  shell::Screen* screen = app.screen();
  if (screen == nullptr) return;
  auto shown = screen->monitors();
  if (!shown) return;
  auto registry = ensure_geometry_registry(app, handle);
  const auto [w, h] = logical_panel_size(registry ? registry->snapshot() : std::nullopt);
  auto placement = compute_placement(shown->monitors, shown->cursor_x, shown->cursor_y, anchor, w, h);
  if (!placement) {
    base::log_warn("panel placement: no screens reported");
    return;
  }
  base::log_info("panel placement: anchor=" + std::string(anchor.name()) + " screen=" +
                 shown->monitors[placement->monitor].name + " rect=(" + fixed0(placement->x) + "," +
                 fixed0(placement->y) + " " + fixed0(placement->w) + "x" + fixed0(placement->h) + ")");
  if (panel) {
    // Events arriving during the move are dropped while `placing` is set. The mutex is released
    // before the window moves, because note_panel_geometry_change locks it too.
    base::MutexLock g(panel->memo.mutex);
    panel->memo.placing = true;
  }
  auto got = set_panel_bounds(window, *placement);
  if (panel) {
    base::MutexLock g(panel->memo.mutex);
    panel->memo.placing = false;
    // Prefers the rectangle read back, since the window system may have shifted the one asked for;
    // later events are compared with where the panel really is.
    panel->memo.last_placed = got.value_or(PanelRect{placement->x, placement->y, placement->w, placement->h});
  }
}

void note_panel_geometry_change(shell::App& app, Panel& handle, shell::Window& window) {
  const auto& panel = handle.state();
  if (!panel) return;
  auto rect = read_panel_rect(window);
  if (!rect) return;
  {
    base::MutexLock g(panel->memo.mutex);
    const std::optional<PanelRect> last = panel->memo.last_placed;
    // The 1.5 px tolerance takes a 1 px difference for the panel's own placement and a 2 px one
    // for the user's change.
    if (panel->memo.placing || (last && within(rect->x, last->x, 1.5) && within(rect->y, last->y, 1.5) &&
                                within(rect->w, last->w, 1.5) && within(rect->h, last->h, 1.5))) {
      return;
    }
    // Forgotten at the first user change. Otherwise a drag from x = 512 to 600 and back to 512
    // would have its last event ignored, leaving 600 pending.
    panel->memo.last_placed.reset();
    panel->memo.pending = rect;
  }
  // Stamped before the flag is tested, so a debounce already running sees the new time and waits
  // on; later events need no thread of their own.
  panel->last_geometry_change.store(clock_ms(app.clock()));
  if (panel->geometry_debounce_running.exchange(true)) return;
  std::weak_ptr<shell::App> weak = app.shared_from_this();
  auto started = app.spawn_thread("zorvane-panel-geometry", [weak, weak_panel = handle.weak_from_this(),
                                                            panel](std::stop_token stop) {
    auto app = weak.lock();
    if (!app) return;
    auto& clock = app->clock();
    // This mutex and condition variable belong to the one thread and exist so that a stop request
    // can cut its sleep short.
    base::Mutex m;
    std::condition_variable cv;
    std::stop_callback wake(stop, [&] {
      base::MutexLock g(m);
      cv.notify_all();
    });
    for (;;) {
      {
        base::MutexLock lock(m);
        const auto until = shell::WaitClock::saturating_add(clock.now(), kGeometryLook);
        while (!stop.stop_requested() && clock.now() < until) clock.wait_until(lock, cv, until);
      }
      if (stop.stop_requested()) break;
      const std::uint64_t now = clock_ms(clock);
      const std::uint64_t last = panel->last_geometry_change.load();
      // A change may be stamped after `now` was read; without the first test the unsigned
      // difference would wrap and look like a long quiet. With looks 150 ms apart, a change at 0
      // passes at 600, not at 450.
      if (now >= last && now - last >= static_cast<std::uint64_t>(kGeometryQuiet.count())) break;
    }
    // Cleared before the flush is posted: a change arriving later starts a new debounce, and one
    // that still saw the flag set is already pending for the posted flush.
    panel->geometry_debounce_running.store(false);
    post_to_main_thread(*app, [weak, weak_panel] {
      auto a = weak.lock();
      auto p = weak_panel.lock();
      if (!a || !p) return;
      if (auto w = a->window("panel")) flush_pending_geometry(*a, *p, *w);
    });
  });
  if (!started) {
    // The change stays pending and is recorded at the next show, hide or teardown.
    panel->geometry_debounce_running.store(false);
    base::log_warn("panel geometry debounce could not start: " + started.error());
  }
}

// Does nothing without a pending change, so callers may run it freely.
void flush_pending_geometry(shell::App& app, const Panel& handle, shell::Window& window) {
  const auto& panel = handle.state();
  if (!panel) return;
  {
    base::MutexLock g(panel->memo.mutex);
    if (!panel->memo.pending) return;
  }
  const auto& status = handle.status();
  // A visible window is read again, as it may have moved since the last event. For a hidden one
  // the pending rectangle stands.
  if (status && status->copy().visible) {
    if (auto now = read_panel_rect(window)) {
      base::MutexLock g(panel->memo.mutex);
      // Tested again because the mutex was released in between and another call may have taken the
      // change.
      if (panel->memo.pending) panel->memo.pending = now;
    }
  }
  std::optional<PanelRect> taken;
  {
    base::MutexLock g(panel->memo.mutex);
    // Taking and clearing in one step keeps two callers from recording the same change.
    taken.swap(panel->memo.pending);
  }
  if (!taken) return;
  auto registry = ensure_geometry_registry(app, handle);
  if (!registry) return;
  shell::Screen* screen = app.screen();
  if (screen == nullptr) return;
  auto shown = screen->monitors();
  if (!shown) return;
  registry->insert_with_seq(shown->monitors, *taken);
}

void flush_geometry_at_exit(const Panel& handle) {
  const auto& panel = handle.state();
  if (!panel) return;
  std::shared_ptr<GeometryRegistry> registry;
  {
    base::MutexLock g(panel->registry_mutex);
    // The pointer is copied so that the wait below does not hold registry_mutex. Without a
    // registry there is nothing to flush, and none is created here.
    registry = panel->registry;
  }
  if (!registry) return;
  if (!registry->flush(kGeometryExitFlush)) base::log_warn("panel geometry was not fully written before exit");
}

}  // namespace zorvane::desktop
