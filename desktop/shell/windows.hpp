// The shell's windows: one native window per label of `AppContext::windows`, created on first
// use, the screen they live on (monitors, pointer, animation setting, text caret), a watch of
// pointer clicks anywhere on the screen, and the events sent to the windows' pages.
//
// Coordinates are physical pixels of the virtual screen. A window's outer rectangle includes
// what the window manager draws around it; `frame_extra` is the outer size minus the client size.
//
// Threads: window operations, `Screen::monitors` and `Screen::animations_enabled` run on the main
// thread only. `Window::last_outer_rect`, `Screen::caret_rect`, the page events and the click
// watch's arming are callable from any thread. Window event handlers run on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/mutex.hpp"

namespace zorvane::desktop::shell {

struct IntRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  friend bool operator==(const IntRect&, const IntRect&) = default;
};

struct RectF {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const RectF&, const RectF&) = default;
};

struct Extents {
  int w = 0;
  int h = 0;
  friend bool operator==(const Extents&, const Extents&) = default;
};

struct Monitor {
  std::string name;
  double scale = 1.0;  // at least 1
  RectF bounds;
  RectF work_area;
};

struct ScreenState {
  std::vector<Monitor> monitors;  // never empty
  double cursor_x = 0;
  double cursor_y = 0;
};

enum class WindowEventKind : std::uint8_t {
  Moved,
  Resized,
  FocusGained,
  FocusLost,
  CloseRequested,  // can be prevented
  Destroyed,
  // A mouse button went down on the window while another window was active.
  PressWhileInactive,
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  // A press, with the native window that was active when it came (0: not known; the active
  // window then is still that one).
  WindowEvent(WindowEventKind kind, std::uint64_t active_window) : kind_(kind), active_window_(active_window) {}
  [[nodiscard]] WindowEventKind kind() const noexcept { return kind_; }
  [[nodiscard]] std::uint64_t active_window() const noexcept { return active_window_; }
  void prevent_close() noexcept { prevented_ = true; }
  [[nodiscard]] bool close_prevented() const noexcept { return prevented_; }

 private:
  WindowEventKind kind_;
  std::uint64_t active_window_ = 0;
  bool prevented_ = false;
};

class Window;
using WindowEventFn = std::function<void(Window&, WindowEvent&)>;
// A page's receiver of an event: its name and its JSON payload.
using PageEventFn = std::function<void(std::string_view event, std::string_view payload)>;
// A page's runner of a script of the system's own.
using PageScriptFn = std::function<void(std::string_view script)>;

class Window {
 public:
  explicit Window(std::string label) : label_(std::move(label)) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual ~Window() = default;

  [[nodiscard]] const std::string& label() const noexcept { return label_; }

  // ---- main thread ----
  // False when the native window is gone (or was never made); every operation below then does
  // nothing and show fails.
  [[nodiscard]] virtual bool has_native_handle() = 0;
  // Maps the window. With activation it tries to make it the active window and reports whether
  // it became it; without, it maps it without taking the focus (false).
  [[nodiscard]] virtual tl::expected<bool, std::string> show(bool activate) = 0;
  virtual void hide() = 0;
  // Destroys the native window (its handlers get Destroyed); the App makes a new one for the
  // label at the next `App::window` on the main thread.
  virtual void close() = 0;
  [[nodiscard]] virtual bool is_visible() = 0;
  virtual void set_keep_above(bool on) = 0;
  virtual void set_skip_taskbar_pager(bool on) = 0;
  // Moves the window's outer top-left corner to (x, y) and gives it the outer size (w, h).
  virtual void move_resize(IntRect outer) = 0;
  [[nodiscard]] virtual std::optional<IntRect> outer_rect() = 0;
  [[nodiscard]] virtual Extents frame_extra() = 0;
  // None when the window system cannot tell.
  [[nodiscard]] virtual std::optional<bool> has_focus() = 0;
  // Whether a web page draws the window's content (a page that has not loaded draws nothing).
  [[nodiscard]] virtual bool draws_page() { return false; }
  // Fades the whole window from opacity `from` to `to` over `over` (at once when zero), taking over
  // from a fade still running. The desktop's compositor draws it, without the page drawing
  // anything; where none runs the window shows at full strength.
  virtual void fade(double /*from*/, double /*to*/, std::chrono::milliseconds /*over*/) {}
  // Draws the content of a window that has not been on the screen yet once, away from the screen,
  // so that its first show draws as fast as a later one (its first drawing sets up what the later
  // ones reuse). Nothing shows and nothing waits on the window system.
  virtual void prepare_first_show() {}

  // ---- any thread ----
  // The outer rectangle as last seen on the main thread (for threads that must not call the
  // window system); none before the window was first shown.
  [[nodiscard]] std::optional<IntRect> last_outer_rect() const;

  // Handlers run in installation order on the main thread.
  void on_event(WindowEventFn handler);
  void add_page_listener(PageEventFn listener);
  void send_page_event(std::string_view event, std::string_view payload);
  void add_script_listener(PageScriptFn listener);
  void run_page_script(std::string_view script);

  // False once the window has been destroyed.
  [[nodiscard]] bool native_alive() const noexcept { return !destroyed_.load(); }

  // ---- for backends ----
  // A Destroyed event also marks the window gone for native_alive.
  void deliver(WindowEvent& event);
  void note_outer_rect(std::optional<IntRect> rect);

 private:
  std::string label_;
  mutable base::Mutex mutex_;
  std::vector<WindowEventFn> handlers_ GUARDED_BY(mutex_);
  std::vector<PageEventFn> page_listeners_ GUARDED_BY(mutex_);
  std::vector<PageScriptFn> script_listeners_ GUARDED_BY(mutex_);
  std::optional<IntRect> last_outer_ GUARDED_BY(mutex_);
  std::atomic<bool> destroyed_{false};
};

// The watch of mouse button presses anywhere on the screen, without grabbing the pointer. The
// callback gets the press's root position (physical pixels) and X button number (1 left, 2
// middle, 3 right, 4-7 wheel, 8 and up side buttons), on the watch's own thread.
class ClickWatch {
 public:
  using PressFn = std::function<void(int x, int y, unsigned button)>;
  virtual ~ClickWatch() = default;
  // Starts or stops reporting presses. Fails (with the reason) when the screen cannot be watched.
  [[nodiscard]] virtual tl::expected<void, std::string> arm(bool on) = 0;
  // Ends the watch for good and waits for its thread.
  virtual void stop() = 0;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // Main thread. None when no monitor is reported.
  [[nodiscard]] virtual std::optional<ScreenState> monitors() = 0;
  // Main thread. The desktop's animation setting; true when it cannot be read.
  [[nodiscard]] virtual bool animations_enabled() = 0;
  // Any thread, bounded in time: the text caret of the focused text of the process `pid`, in
  // physical pixels; none without one.
  [[nodiscard]] virtual std::optional<RectF> caret_rect(std::uint32_t pid) = 0;
  // Main thread, once at start-up: what `caret_rect` needs that only the main thread may start.
  virtual void prepare_caret_lookups() {}
  // Any thread. A watch whose thread is named `thread_name`.
  [[nodiscard]] virtual tl::expected<std::unique_ptr<ClickWatch>, std::string> start_click_watch(
      std::string thread_name, ClickWatch::PressFn on_press) = 0;
};

struct WindowConfig;

// What a backend provides for windows; the App keeps the windows it made.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Main thread.
  [[nodiscard]] virtual std::shared_ptr<Window> create_window(const WindowConfig& config) = 0;
  [[nodiscard]] virtual Screen& screen() = 0;
};

}  // namespace zorvane::desktop::shell
