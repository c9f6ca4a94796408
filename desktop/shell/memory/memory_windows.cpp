/*
 * Simulates windows, the screen and click watching without a display. Windows write the operations
 * asked of them to a text log, while their knobs decide how the pretend window manager reacts,
 * such as refusing activation or shifting a requested position. The screen holds the state that
 * its click watches arm and stop, and a test's press reaches the program's callback only while a
 * watch is armed. The window system creates windows and keeps them, so tests can find them by
 * label. Callbacks are called with the mutexes here released, since they may call back in.
 */
#include "desktop/shell/memory/memory_windows.hpp"
#include "base/mutex.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace zorvane::desktop::shell {

MemoryWindow::MemoryWindow(const WindowConfig& config) : Window(config.label) {
  add_page_listener([this](std::string_view event, std::string_view payload) {
    base::MutexLock g(mutex_);
    // The event and payload are views that may not outlive the call, so both are copied into
    // strings.
    page_events_.emplace_back(std::string(event), std::string(payload));
  });
}

bool MemoryWindow::has_native_handle() {
  base::MutexLock g(mutex_);
  return knobs_.native;
}

tl::expected<bool, std::string> MemoryWindow::show(bool activate) {
  base::MutexLock g(mutex_);
  if (!knobs_.native) return tl::unexpected(std::string("no native window"));
  ops_.emplace_back(activate ? "show activate" : "show");
  visible_ = true;
  // The result tells whether the window really became active: show(true) with the activation knob
  // off logs "show activate" and makes the window visible, but returns false and leaves the focus
  // as it was.
  const bool active = activate && knobs_.activation;
  if (active) knobs_.focus = true;
  return active;
}

void MemoryWindow::hide() {
  base::MutexLock g(mutex_);
  // Without a native window this does nothing, so hide_throws has no effect after close either.
  if (!knobs_.native) return;
  // Throws before anything is logged or changed, so the window stays visible.
  if (knobs_.hide_throws) throw std::runtime_error("hide failed");
  ops_.emplace_back("hide");
  visible_ = false;
  knobs_.focus = false;
}

void MemoryWindow::close() {
  {
    base::MutexLock g(mutex_);
    // Makes a second close harmless: Destroyed is fired once, unless a test turns the native knob
    // on again.
    if (!knobs_.native) return;
    ops_.emplace_back("close");
    knobs_.native = false;
    visible_ = false;
    knobs_.focus = false;
  }
  (void)fire(WindowEventKind::Destroyed);
}

bool MemoryWindow::is_visible() {
  base::MutexLock g(mutex_);
  return visible_;
}

// Logged even when there is no native window, unlike show, hide and move_resize.
void MemoryWindow::set_keep_above(bool on) {
  base::MutexLock g(mutex_);
  ops_.push_back(std::string("keep_above ") + (on ? "1" : "0"));
}

void MemoryWindow::set_skip_taskbar_pager(bool on) {
  base::MutexLock g(mutex_);
  ops_.push_back(std::string("skip_taskbar ") + (on ? "1" : "0"));
}

void MemoryWindow::move_resize(IntRect r) {
  std::optional<IntRect> seen;
  {
    base::MutexLock g(mutex_);
    if (!knobs_.native) return;
    // The log keeps the rectangle that was asked for, not the one the window ends up with.
    ops_.push_back("move_resize " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
                   std::to_string(r.h));
    IntRect a = knobs_.adjust;
    // adjust_first replaces adjust for the first move only, like a window manager that places a
    // new window its own way.
    if (first_move_ && knobs_.adjust_first) a = *knobs_.adjust_first;
    first_move_ = false;
    // A request of 10,20 300x200 with an adjustment of 0,5 0x-5 ends at 10,25 300x195.
    rect_ = IntRect{r.x + a.x, r.y + a.y, r.w + a.w, r.h + a.h};
    seen = rect_;
  }
  // Reports the adjusted rectangle, from a copy taken under the lock, because the mutex is free by
  // now.
  note_outer_rect(seen);
}

std::optional<IntRect> MemoryWindow::outer_rect() {
  base::MutexLock g(mutex_);
  // An unreadable rectangle hides the value only; moves are still applied and can be read once the
  // knob is back on.
  if (!knobs_.native || !knobs_.rect_readable) return std::nullopt;
  return rect_;
}

Extents MemoryWindow::frame_extra() {
  base::MutexLock g(mutex_);
  return knobs_.extra;
}

std::optional<bool> MemoryWindow::has_focus() {
  base::MutexLock g(mutex_);
  return knobs_.focus;
}

// Replaces the whole set, including native and focus, which show, hide and close also change. To
// alter one knob, start from the current knobs().
void MemoryWindow::set_knobs(const Knobs& knobs) {
  base::MutexLock g(mutex_);
  knobs_ = knobs;
}

MemoryWindow::Knobs MemoryWindow::knobs() {
  base::MutexLock g(mutex_);
  return knobs_;
}

void MemoryWindow::fade(double from, double to, std::chrono::milliseconds over) {
  base::MutexLock g(mutex_);
  char text[64];
  // A fade from 0 to 1 over 150 ms is kept as "0.0->1.0 150".
  std::snprintf(text, sizeof text, "%.1f->%.1f %lld", from, to, static_cast<long long>(over.count()));
  fades_.emplace_back(text);
}

std::vector<std::string> MemoryWindow::fades() const {
  base::MutexLock g(mutex_);
  return fades_;
}

std::vector<std::string> MemoryWindow::ops() {
  base::MutexLock g(mutex_);
  return ops_;
}

void MemoryWindow::clear_ops() {
  base::MutexLock g(mutex_);
  ops_.clear();
}

std::vector<std::pair<std::string, std::string>> MemoryWindow::page_events() {
  base::MutexLock g(mutex_);
  return page_events_;
}

void MemoryWindow::clear_page_events() {
  base::MutexLock g(mutex_);
  page_events_.clear();
}

// Called without mutex_ held, as close does, so that handlers can use the window's own methods.
WindowEvent MemoryWindow::fire(WindowEventKind kind) {
  WindowEvent e(kind);
  deliver(e);
  return e;
}

// ---- screen ----

class MemoryClickWatch final : public ClickWatch {
 public:
  // Has no state of its own: arming and stopping are written to the screen, which therefore has to
  // outlive the watch.
  explicit MemoryClickWatch(MemoryScreen& screen) : screen_(screen) {}
  tl::expected<void, std::string> arm(bool on) override {
    base::MutexLock g(screen_.mutex_);
    // Unavailability stops arming only; disarming still succeeds.
    if (on && screen_.watch_unavailable_) return tl::unexpected(*screen_.watch_unavailable_);
    // After stop, arming reports success but changes nothing, until a new watch is started on the
    // screen.
    if (screen_.stopped_) return {};
    screen_.armed_ = on;
    return {};
  }
  void stop() override {
    base::MutexLock g(screen_.mutex_);
    screen_.armed_ = false;
    screen_.stopped_ = true;
  }

 private:
  MemoryScreen& screen_;
};

std::optional<ScreenState> MemoryScreen::monitors() {
  base::MutexLock g(mutex_);
  return state_;
}

bool MemoryScreen::animations_enabled() {
  base::MutexLock g(mutex_);
  return animations_;
}

// The argument is ignored: each caller gets the caret the test has set.
std::optional<RectF> MemoryScreen::caret_rect(std::uint32_t) {
  base::MutexLock g(mutex_);
  return caret_;
}

// Starting succeeds even while the watch is set as unavailable; the reason comes out when it is
// armed. The new callback replaces the one before it, as the screen keeps a single set of watch
// state.
tl::expected<std::unique_ptr<ClickWatch>, std::string> MemoryScreen::start_click_watch(std::string,
                                                                                     ClickWatch::PressFn on_press) {
  base::MutexLock g(mutex_);
  on_press_ = std::move(on_press);
  stopped_ = false;
  ++started_;
  return std::unique_ptr<ClickWatch>(std::make_unique<MemoryClickWatch>(*this));
}

void MemoryScreen::set_state(std::optional<ScreenState> state) {
  base::MutexLock g(mutex_);
  state_ = std::move(state);
}

void MemoryScreen::set_cursor(double x, double y) {
  base::MutexLock g(mutex_);
  // The cursor is part of the screen state, so without a state there is nowhere to put it and the
  // call is dropped.
  if (!state_) return;
  state_->cursor_x = x;
  state_->cursor_y = y;
}

void MemoryScreen::set_animations(bool on) {
  base::MutexLock g(mutex_);
  animations_ = on;
}

void MemoryScreen::set_caret(std::optional<RectF> caret) {
  base::MutexLock g(mutex_);
  caret_ = caret;
}

void MemoryScreen::set_watch_unavailable(std::optional<std::string> reason) {
  base::MutexLock g(mutex_);
  watch_unavailable_ = std::move(reason);
}

// True means that the callback was called. A watch that is not armed, or is stopped, swallows the
// click and gives false.
bool MemoryScreen::press(int x, int y, unsigned button) {
  ClickWatch::PressFn fn;
  {
    base::MutexLock g(mutex_);
    if (!armed_ || stopped_) return false;
    // Copied so that the callback runs unlocked and may disarm or stop the watch itself.
    fn = on_press_;
  }
  if (fn) fn(x, y, button);
  return static_cast<bool>(fn);
}

bool MemoryScreen::watch_armed() {
  base::MutexLock g(mutex_);
  return armed_ && !stopped_;
}

int MemoryScreen::watches_started() {
  base::MutexLock g(mutex_);
  return started_;
}

bool MemoryScreen::watch_stopped() {
  base::MutexLock g(mutex_);
  return stopped_;
}

std::shared_ptr<Window> MemoryWindowSystem::create_window(const WindowConfig& config) {
  base::MutexLock g(mutex_);
  // A refused label gives a null pointer, which is how a test plays a window that cannot be
  // created.
  if (std::find(refused_.begin(), refused_.end(), config.label) != refused_.end()) return nullptr;
  auto w = std::make_shared<MemoryWindow>(config);
  windows_.push_back(w);
  return w;
}

// Affects later creations only; a window that exists already is kept.
void MemoryWindowSystem::refuse(std::string label) {
  base::MutexLock g(mutex_);
  refused_.push_back(std::move(label));
}

std::shared_ptr<MemoryWindow> MemoryWindowSystem::window(const std::string& label) {
  base::MutexLock g(mutex_);
  for (auto& w : windows_) {
    // Closed windows stay in the list and are still found here. If a label was used twice, the
    // first window created is returned.
    if (w->label() == label) return w;
  }
  return nullptr;
}

}  // namespace zorvane::desktop::shell
