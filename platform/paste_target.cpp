/*
 * Decides whether a window can be pasted into and records who owns it. Capture resolves the active
 * window to its top-level window, rejects unsuitable ones and stores the ids that window_identity
 * reads, which later checks compare with a fresh reading.
 */
#include "platform/paste_target.hpp"

namespace zorvane::platform {

std::optional<PasteTarget> capture_paste_target(WindowSystem& windows) {
  return paste_target_of(windows, windows.active_window());
}

std::optional<PasteTarget> paste_target_of(WindowSystem& windows, WindowId active) {
  if (active == 0) return std::nullopt;
  WindowId root = windows.top_level(active);
  // A window without a known top-level window stands for itself; if it is gone, facts() below
  // gives none.
  if (root == 0) root = active;
  const std::optional<WindowFacts> facts = windows.facts(root);
  if (!facts) return std::nullopt;
  if (facts->process_id == windows.own_process_id() || !facts->visible || facts->shell) return std::nullopt;
  const std::optional<TargetIdentity> identity = window_identity(windows, root);
  if (!identity) return std::nullopt;
  return PasteTarget{root, identity->process_id, identity->thread_id};
}

std::optional<TargetIdentity> window_identity(WindowSystem& windows, WindowId window) {
  if (window == 0) return std::nullopt;
  const std::optional<WindowFacts> facts = windows.facts(window);
  if (!facts || facts->client_id == 0 || facts->process_id == 0) return std::nullopt;
  return TargetIdentity{facts->process_id, facts->client_id};
}

}  // namespace zorvane::platform
