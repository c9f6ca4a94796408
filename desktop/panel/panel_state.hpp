// The window-side state of the panel beside `PanelStatus`, reached through the `Panel` (panel_handle.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/mutex.hpp"
#include "desktop/panel/panel_placement.hpp"

namespace zorvane::desktop {

struct PanelState {
  // Written on every show: the desktop's animations are off. A fading hide is skipped then.
  std::atomic<bool> reduce_motion{false};
  // The wait clock's milliseconds at the last move or resize event of the panel.
  std::atomic<std::uint64_t> last_geometry_change{0};
  std::atomic<bool> geometry_debounce_running{false};
  PlacementMemo memo;

  base::Mutex registry_mutex;
  std::shared_ptr<GeometryRegistry> registry GUARDED_BY(registry_mutex);  // created on first use

  // Set when the panel is torn down at exit: the click watch stays disarmed for good and held
  // tray events are not replayed.
  std::atomic<bool> teardown{false};
  std::atomic<bool> torn_down{false};  // the teardown ran (it runs once)

  // The watch of clicks outside the panel, armed while the panel is visible, unfocused,
  // unpinned and collapses on blur.
  struct OutsideClickHook {
    base::Mutex mutex;
    std::unique_ptr<shell::ClickWatch> watch GUARDED_BY(mutex);
    bool armed GUARDED_BY(mutex) = false;
    bool shutdown GUARDED_BY(mutex) = false;
    bool warned GUARDED_BY(mutex) = false;  // the watch could not be installed (said once per failure)
  } hook;

  // A click on the tray icon takes the focus from the panel and is itself a click outside it;
  // the events that belong to it are held until it is over. Times: the wait clock's ms.
  struct TrayClickHold {
    base::Mutex mutex;
    std::optional<std::uint64_t> press_at GUARDED_BY(mutex);
    std::optional<std::uint64_t> release_at GUARDED_BY(mutex);
    std::optional<std::uint64_t> held_at GUARDED_BY(mutex);
    bool outside_click_pending GUARDED_BY(mutex) = false;
    std::uint32_t outside_generation GUARDED_BY(mutex) = 0;
    std::uint32_t generation GUARDED_BY(mutex) = 0;
    bool blur_held GUARDED_BY(mutex) = false;
  } tray;

  base::Mutex cursor_mutex;
  std::function<bool()> cursor_over_tray_icon GUARDED_BY(cursor_mutex);
};

}  // namespace zorvane::desktop
