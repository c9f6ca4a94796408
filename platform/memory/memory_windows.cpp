/*
 * Keeps a table of windows and the id of the active one, each call taking the mutex for itself.
 * The active id is independent of the table: set_active() accepts any id, and removing a window
 * leaves the active id as it was.
 */
#include "platform/memory/memory_windows.hpp"
#include "base/mutex.hpp"

namespace zorvane::platform {

void MemoryWindows::add_window(WindowId window, WindowFacts facts, WindowId top_level) {
  base::MutexLock lock(mu_);
  windows_[window] = Entry{facts, top_level};
}

void MemoryWindows::remove_window(WindowId window) {
  base::MutexLock lock(mu_);
  windows_.erase(window);
}

void MemoryWindows::set_active(WindowId window) {
  base::MutexLock lock(mu_);
  active_ = window;
}

WindowId MemoryWindows::active_window() {
  base::MutexLock lock(mu_);
  return active_;
}

// Gives 0 for an unknown window. If window 5 was added with top level 0 and window 6 with top
// level 5, both give 5.
WindowId MemoryWindows::top_level(WindowId window) {
  base::MutexLock lock(mu_);
  const auto it = windows_.find(window);
  if (it == windows_.end()) return 0;
  return it->second.top_level != 0 ? it->second.top_level : window;
}

std::optional<WindowFacts> MemoryWindows::facts(WindowId window) {
  base::MutexLock lock(mu_);
  const auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  return it->second.facts;
}

}  // namespace zorvane::platform
