// The in-memory windows and screen for tests: every window operation is recorded, the screen is a
// table the test fills, and clicks are pressed by the test (on its own thread, as if it were the
// watch's). Knobs and records are guarded by one mutex each, so a test may read and change them
// while the application runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/shell.hpp"
#include "desktop/shell/windows.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop::shell {

class MemoryWindow final : public Window {
 public:
  explicit MemoryWindow(const WindowConfig& config);

  bool has_native_handle() override;
  tl::expected<bool, std::string> show(bool activate) override;
  void hide() override;
  void close() override;
  bool is_visible() override;
  void set_keep_above(bool on) override;
  void set_skip_taskbar_pager(bool on) override;
  void move_resize(IntRect outer) override;
  std::optional<IntRect> outer_rect() override;
  Extents frame_extra() override;
  std::optional<bool> has_focus() override;
  void fade(double from, double to, std::chrono::milliseconds over) override;

  // ---- test side ----
  struct Knobs {
    bool native = true;          // false: the native window is gone
    bool activation = true;      // a show with activation makes the window active
    bool rect_readable = true;
    std::optional<bool> focus = false;  // what has_focus answers
    Extents extra;
    // Added to every requested rectangle, as a window manager that adjusts it would.
    IntRect adjust;
    // hide() throws, as a window system call that fails hard.
    bool hide_throws = false;
    // Applied only to the first move_resize (a window manager that corrects once).
    std::optional<IntRect> adjust_first;
  };
  void set_knobs(const Knobs& knobs);
  // Every fade asked for, as "FROM->TO MS" (opacities with one decimal).
  [[nodiscard]] std::vector<std::string> fades() const;
  [[nodiscard]] Knobs knobs();
  // "show activate", "show", "hide", "close", "keep_above 1", "skip_taskbar 1", "move_resize x,y wxh".
  [[nodiscard]] std::vector<std::string> ops();
  void clear_ops();
  // Page events received: (event, payload).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> page_events();
  void clear_page_events();
  // Delivers a window event as the window system would; call on the main thread.
  WindowEvent fire(WindowEventKind kind);

 private:
  mutable base::Mutex mutex_;
  Knobs knobs_ GUARDED_BY(mutex_);
  bool visible_ GUARDED_BY(mutex_) = false;
  bool first_move_ = true;
  std::optional<IntRect> rect_ GUARDED_BY(mutex_);
  std::vector<std::string> ops_ GUARDED_BY(mutex_);
  std::vector<std::string> fades_;
  std::vector<std::pair<std::string, std::string>> page_events_;
};

class MemoryClickWatch;

class MemoryScreen final : public Screen {
 public:
  std::optional<ScreenState> monitors() override;
  bool animations_enabled() override;
  std::optional<RectF> caret_rect(std::uint32_t pid) override;
  tl::expected<std::unique_ptr<ClickWatch>, std::string> start_click_watch(std::string thread_name,
                                                                         ClickWatch::PressFn on_press) override;

  // ---- test side ----
  void set_state(std::optional<ScreenState> state);
  void set_cursor(double x, double y);
  void set_animations(bool on);
  void set_caret(std::optional<RectF> caret);
  // A text when the screen cannot be watched (arming fails with it).
  void set_watch_unavailable(std::optional<std::string> reason);
  // Presses a button at (x, y): reported to the armed watch, if any. True when it was reported.
  bool press(int x, int y, unsigned button);
  [[nodiscard]] bool watch_armed();
  [[nodiscard]] int watches_started();
  [[nodiscard]] bool watch_stopped();

 private:
  friend class MemoryClickWatch;
  base::Mutex mutex_;
  std::optional<ScreenState> state_ GUARDED_BY(mutex_);
  bool animations_ = true;
  std::optional<RectF> caret_ GUARDED_BY(mutex_);
  std::optional<std::string> watch_unavailable_;
  ClickWatch::PressFn on_press_;
  bool armed_ = false;
  bool stopped_ = false;
  int started_ = 0;
};

class MemoryWindowSystem final : public WindowSystem {
 public:
  std::shared_ptr<Window> create_window(const WindowConfig& config) override;
  Screen& screen() override { return screen_; }

  // From now on no window with this label can be built (create_window answers null).
  void refuse(std::string label);

  [[nodiscard]] MemoryScreen& memory_screen() { return screen_; }
  // The window made for that label, none before its first use.
  [[nodiscard]] std::shared_ptr<MemoryWindow> window(const std::string& label);

 private:
  MemoryScreen screen_;
  base::Mutex mutex_;
  std::vector<std::shared_ptr<MemoryWindow>> windows_;
  std::vector<std::string> refused_ GUARDED_BY(mutex_);
};

}  // namespace zorvane::desktop::shell
