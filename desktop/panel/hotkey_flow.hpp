// The hotkey flow: the road from a trigger (the summon hotkey, a tray click, a launch, a second
// launch, the favourites hotkey, the debug switch) to the panel being shown or closed. Three stages
// on three threads:
//
// 1. start_hotkey_flow, on the triggering thread: logs the trigger, fixes the epoch it belongs to,
//    captures the window that has the focus as the paste target (at the moment of a hotkey press
//    that is still the application the user was typing in), chooses the anchor and queues a
//    `TriggerJob`. It never waits for the panel.
// 2. The trigger worker "zorvane-trigger": one job at a time in arrival order; has the clipboard
//    watcher take in any pending change (at most 2 s), then posts the toggle to the main thread.
// 3. toggle_panel, on the main thread: decides under the panel status lock whether the trigger
//    shows the panel, closes it, or is stale, and carries that out after unlocking.
//
// Each panel has its own worker and channel (Panel::trigger_worker): made with the panel's first
// trigger and kept for the panel's life, so two applications in one process share none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/panel/panel_handle.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/paste_target.hpp"

namespace zorvane::desktop {

struct TriggerJob {
  shell::AppHandle app;
  std::shared_ptr<Panel> panel;
  std::string source;
  // Exactly when source is "hotkey": only such a trigger closes a visible panel.
  bool is_hotkey = false;
  // The panel epoch the trigger was made for.
  std::uint64_t epoch = 0;
  std::optional<platform::PasteTarget> paste_target;
  PanelAnchor anchor;
};

// Any thread. `epoch` none reads the epoch mirror.
void start_hotkey_flow(const shell::AppHandle& app, Panel& panel, std::string_view source,
                       std::optional<std::uint64_t> epoch);

// The main-thread toggle.
void toggle_panel(TriggerJob job);

// Posts toggle_panel without waiting; a refusal (the loop has ended) drops the job silently.
void post_panel_toggle(TriggerJob job);

// The panel epoch mirror; none when the panel has no status.
[[nodiscard]] std::optional<std::uint64_t> current_panel_epoch(const Panel& panel);

// The focused window as a paste target, through the application's window system; none without one
// (or before the application's state exists).
[[nodiscard]] std::optional<platform::PasteTarget> capture_app_paste_target(const Panel& panel);
// The same for the window `active` that was active when an event came; the focused window now
// when that one is not known (0).
[[nodiscard]] std::optional<platform::PasteTarget> capture_app_paste_target(const Panel& panel,
                                                                            platform::WindowId active);

}  // namespace zorvane::desktop
