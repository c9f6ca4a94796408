// Where the panel goes and the size it remembers.
//
// All coordinates are physical pixels of the virtual screen; remembered sizes and offsets are
// logical pixels (physical divided by the monitor's scale). A show of a hidden panel places it
// under the caret, at the pointer or centred on the work area of the monitor there, at the size
// last remembered (at least 360 × 360 logical, 440 × 560 when none is). The user's moves and
// resizes are recorded at the next show, at every hide, after 500 ms of quiet and at teardown,
// into the registry, whose worker thread "zorvane-geometry-store" writes them to the key-value
// entry "window_state"; the in-memory copy is updated at once, so the next show never waits for
// the database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/store/settings.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/shell/wait_clock.hpp"
#include "desktop/shell/windows.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

namespace shell {
class App;
}
class Panel;

using MonitorInfo = shell::Monitor;

inline constexpr double kDefaultPanelWidth = 440;
inline constexpr double kDefaultPanelHeight = 560;
inline constexpr double kMinPanelSide = 360;
inline constexpr std::size_t kMaxPositionKeys = 16;
inline constexpr std::chrono::milliseconds kGeometryQuiet{500};
inline constexpr std::chrono::milliseconds kGeometryLook{150};
inline constexpr std::chrono::seconds kGeometryExitFlush{1};

// x, y: the outer window's top-left corner; w, h: its client size.
struct PanelRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const PanelRect&, const PanelRect&) = default;
};

struct Placement {
  std::size_t monitor = 0;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The first monitor whose bounds hold the point (left and top edges inclusive, right and bottom
// exclusive); else the only one; else the nearest by squared distance, the earlier on a tie.
[[nodiscard]] std::optional<std::size_t> monitor_at_point(const std::vector<MonitorInfo>& monitors, double x,
                                                          double y);

// The panel's rectangle for a logical size w × h; none without a monitor.
[[nodiscard]] std::optional<Placement> compute_placement(const std::vector<MonitorInfo>& monitors, double cursor_x,
                                                         double cursor_y, const PanelAnchor& anchor, double w,
                                                         double h);

// The remembered size to place with: the stored one (each side at least 360) when both sides are
// positive finite numbers, else 440 × 560.
[[nodiscard]] std::pair<double, double> logical_panel_size(const std::optional<store::WindowState>& state);

// The nearest integer, halves away from zero, saturating at the 32-bit range; not-a-number is 0.
[[nodiscard]] std::int32_t round_to_pixel(double v) noexcept;

// "{name}@{scale with two decimals}".
[[nodiscard]] std::string position_key(std::string_view monitor_name, double scale);

// Records the panel's rectangle on the monitor it overlaps most (the later one on equal
// overlap): the size in logical pixels (each at least 360) and the offset from that monitor's
// work-area corner under its key, keeping at most 16 keys (the first other key in byte order
// goes). True when anything changed; nothing changes without a monitor, without overlap or
// without a positive finite size.
[[nodiscard]] bool record_panel_geometry(store::WindowState& state, const std::vector<MonitorInfo>& monitors,
                                         const PanelRect& rect);

// The keeper of the remembered geometry and its store worker.
class GeometryRegistry {
 public:
  using LoadFn = std::function<std::optional<store::WindowState>()>;
  using SaveFn = std::function<tl::expected<void, std::string>(const store::WindowState&)>;
  // Starts a thread that runs the body (the application's spawn_thread).
  using SpawnFn = std::function<tl::expected<void, std::string>(std::function<void(std::stop_token)>)>;

  // Starts the worker; when it cannot start, logs ERROR "geometry store worker could not start:
  // {}" and the registry still works in memory (placements use the default size until loaded,
  // which then never happens, and records stay queued).
  [[nodiscard]] static std::shared_ptr<GeometryRegistry> start(std::shared_ptr<shell::WaitClock> clock, LoadFn load,
                                                               SaveFn save, const SpawnFn& spawn);

  GeometryRegistry(const GeometryRegistry&) = delete;
  GeometryRegistry& operator=(const GeometryRegistry&) = delete;
  ~GeometryRegistry();

  // Any thread.
  void insert_with_seq(const std::vector<MonitorInfo>& monitors, const PanelRect& rect);
  // None until the worker has loaded the stored geometry.
  [[nodiscard]] std::optional<store::WindowState> snapshot();
  // Waits up to `timeout` (on the registry's clock) until every earlier record is written; false
  // when the worker did not answer in time.
  [[nodiscard]] bool flush(std::chrono::milliseconds timeout);

 private:
  struct Record {
    std::uint64_t seq;
    std::vector<MonitorInfo> monitors;
    PanelRect rect;
  };
  struct FlushRequest {
    std::shared_ptr<bool> answered;
  };
  using Message = std::variant<Record, FlushRequest>;

  explicit GeometryRegistry(std::shared_ptr<shell::WaitClock> clock) : clock_(std::move(clock)) {}
  void worker(const std::stop_token& stop, const LoadFn& load, const SaveFn& save);
  void close();

  std::shared_ptr<shell::WaitClock> clock_;
  base::Mutex mutex_;  // the shared part and the channel
  std::condition_variable cv_;
  std::optional<store::WindowState> geometry_ GUARDED_BY(mutex_);
  std::uint64_t seq_ GUARDED_BY(mutex_) = 0;
  std::uint64_t applied_ GUARDED_BY(mutex_) = 0;
  std::deque<Message> channel_ GUARDED_BY(mutex_);
  bool closed_ = false;
};

// The rectangles behind the panel's own placements, so that the move and resize events they
// cause are not taken for the user's.
struct PlacementMemo {
  base::Mutex mutex;
  bool placing GUARDED_BY(mutex) = false;
  std::optional<PanelRect> last_placed GUARDED_BY(mutex);
  std::optional<PanelRect> pending GUARDED_BY(mutex);
};

// ---- on the panel window (main thread unless said otherwise) ----

// The outer corner and the client size; none when the window cannot be read.
[[nodiscard]] std::optional<PanelRect> read_panel_rect(shell::Window& window);
// Applies the rectangle (rounded), once more when the read-back is more than 1 pixel off; the
// last rectangle read back, or none.
[[nodiscard]] std::optional<PanelRect> set_panel_bounds(shell::Window& window, const Placement& placement);
// The registry of the application, created with its store on first use.
[[nodiscard]] std::shared_ptr<GeometryRegistry> ensure_geometry_registry(shell::App& app, const Panel& panel);
// The placement steps of a show of a hidden panel.
void place_panel(shell::App& app, const Panel& panel, shell::Window& window, const PanelAnchor& anchor);
// Every move and resize event of the panel window.
void note_panel_geometry_change(shell::App& app, Panel& panel, shell::Window& window);
void flush_pending_geometry(shell::App& app, const Panel& panel, shell::Window& window);
// At exit: waits up to 1 second for the registry's worker (WARN "panel geometry was not fully
// written before exit" without its answer). Any thread.
void flush_geometry_at_exit(const Panel& panel);

}  // namespace zorvane::desktop
