// The shell's managed panel object: the window-side state of the panel beside `PanelStatus`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "desktop/panel_placement.hpp"

namespace zorvane::desktop {

struct PanelState {
  // Written on every show: the desktop's animations are off. A fading hide is skipped then.
  std::atomic<bool> reduce_motion{false};
  // The wait clock's milliseconds at the last move or resize event of the panel.
  std::atomic<std::uint64_t> last_geometry_change{0};
  std::atomic<bool> geometry_debounce_running{false};
  PlacementMemo memo;

  std::mutex registry_mutex;
  std::shared_ptr<GeometryRegistry> registry;  // guarded by registry_mutex; created on first use
};

}  // namespace zorvane::desktop
