/*
 * Keeps the windows by label, finds or makes them, and passes events and scripts on to their
 * pages. App looks a window up under `windows_mutex_`, and Window guards its listener lists with
 * its own mutex. Callbacks run on copies with both locks released, so they may register listeners
 * or look windows up again.
 */
#include "desktop/shell/windows.hpp"

#include <utility>

#include "desktop/shell/shell.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop::shell {

std::optional<IntRect> Window::last_outer_rect() const {
  base::MutexLock g(mutex_);
  return last_outer_;
}

void Window::note_outer_rect(std::optional<IntRect> rect) {
  base::MutexLock g(mutex_);
  // An empty rect leaves the last known one in place.
  if (rect) last_outer_ = rect;
}

void Window::on_event(WindowEventFn handler) {
  base::MutexLock g(mutex_);
  handlers_.push_back(std::move(handler));
}

void Window::add_page_listener(PageEventFn listener) {
  base::MutexLock g(mutex_);
  page_listeners_.push_back(std::move(listener));
}

void Window::send_page_event(std::string_view event, std::string_view payload) {
  // A listener added during the round gets the next event, not this one.
  std::vector<PageEventFn> listeners;
  {
    base::MutexLock g(mutex_);
    listeners = page_listeners_;
  }
  for (auto& l : listeners) l(event, payload);
}

void Window::add_script_listener(PageScriptFn listener) {
  base::MutexLock g(mutex_);
  script_listeners_.push_back(std::move(listener));
}

void Window::run_page_script(std::string_view script) {
  std::vector<PageScriptFn> listeners;
  {
    base::MutexLock g(mutex_);
    listeners = script_listeners_;
  }
  for (auto& l : listeners) l(script);
}

void Window::deliver(WindowEvent& event) {
  // Set before the handlers run, so one that asks the App for this label already sees the window
  // as gone. They share one event: a prevent_close() shows to later handlers and the caller.
  if (event.kind() == WindowEventKind::Destroyed) destroyed_.store(true);
  // A copy: a handler may install another one.
  std::vector<WindowEventFn> handlers;
  {
    base::MutexLock g(mutex_);
    handlers = handlers_;
  }
  for (auto& h : handlers) h(*this, event);
}

std::shared_ptr<Window> App::window(std::string_view label) {
  base::MutexLock g(windows_mutex_);
  WindowSystem* system = backend_->window_system();
  const bool can_make = system != nullptr && backend_->is_main_thread();
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if ((*it)->label() != label) continue;
    // A settings or onboarding window the user (or the program) destroyed is made again on the
    // main thread. The panel is made once, at start-up, with its handlers: it is never replaced.
    if ((*it)->native_alive() || !can_make || label == "panel") return *it;
    // Drops the App's reference only; other holders keep the old object. The erase invalidates
    // `it`, hence the break.
    windows_.erase(it);
    break;
  }
  if (!can_make) return nullptr;
  for (const auto& config : context_.windows) {
    if (config.label != label) continue;
    // A failed creation stores nothing, so the next call tries again.
    auto w = system->create_window(config);
    if (w) windows_.push_back(w);
    return w;
  }
  return nullptr;
}

Screen* App::screen() {
  WindowSystem* system = backend_->window_system();
  return system != nullptr ? &system->screen() : nullptr;
}

void App::emit(std::string_view event, std::string_view payload) {
  std::vector<std::shared_ptr<Window>> windows;
  {
    // The copied pointers keep the windows alive while listeners run unlocked.
    base::MutexLock g(windows_mutex_);
    windows = windows_;
  }
  for (auto& w : windows) w->send_page_event(event, payload);
}

void App::emit_to(std::string_view label, std::string_view event, std::string_view payload) {
  std::shared_ptr<Window> target;
  {
    base::MutexLock g(windows_mutex_);
    // A label without a window drops the event silently; none is created.
    for (auto& w : windows_) {
      if (w->label() == label) target = w;
    }
  }
  if (target) target->send_page_event(event, payload);
}

void App::run_script_in(std::string_view label, std::string_view script) {
  std::shared_ptr<Window> target;
  {
    base::MutexLock g(windows_mutex_);
    for (auto& w : windows_) {
      if (w->label() == label) target = w;
    }
  }
  if (target) target->run_page_script(script);
}

// False for a label never made and for a destroyed window still in the list.
bool App::window_exists(std::string_view label) {
  std::shared_ptr<Window> target;
  {
    base::MutexLock g(windows_mutex_);
    for (auto& w : windows_) {
      if (w->label() == label) target = w;
    }
  }
  return target != nullptr && target->native_alive();
}

}  // namespace zorvane::desktop::shell
