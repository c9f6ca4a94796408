// What the history export and the saves to the Downloads folder share in one application.
#pragma once

#include <atomic>
#include <thread>

#include "desktop/export/save_stage.hpp"

namespace zorvane::desktop {

// The history export's running and cancel flags, and the application's save stages.
struct ExportState {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};
  // The save stages of the export and of saving to the Downloads folder.
  StageRegistry stages;
  // The start-up sweep of `stages` (see start_stage_cleanup); declared after them so that it is
  // joined before they go.
  std::jthread stage_cleanup;
};

}  // namespace zorvane::desktop
