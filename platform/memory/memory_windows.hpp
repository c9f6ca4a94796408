// A simulated window system for tests of the paste target: windows with their facts and their
// top-level window, the active window, and this process's id.
#pragma once

#include <map>
#include <mutex>

#include "platform/paste_target.hpp"
#include "base/mutex.hpp"

namespace zorvane::platform {

class MemoryWindows final : public WindowSystem {
 public:
  static constexpr std::uint32_t kOwnProcessId = 4242;

  // Adds or replaces a window; `top_level` 0 makes it a top-level window itself.
  void add_window(WindowId window, WindowFacts facts, WindowId top_level = 0);
  void remove_window(WindowId window);
  void set_active(WindowId window);

  WindowId active_window() override;
  WindowId top_level(WindowId window) override;
  std::optional<WindowFacts> facts(WindowId window) override;
  std::uint32_t own_process_id() override { return kOwnProcessId; }

 private:
  struct Entry {
    WindowFacts facts;
    WindowId top_level = 0;
  };
  base::Mutex mu_;
  std::map<WindowId, Entry> windows_ GUARDED_BY(mu_);
  WindowId active_ GUARDED_BY(mu_) = 0;
};

}  // namespace zorvane::platform
