/*
 * Plays the window manager and keyboard for paste code and keeps a log of what was asked of them.
 * Activation and focus requests change the active window in the shared MemoryWindows if their
 * switch allows it, then go through record(), as do sent keys. record() appends to the log and
 * then runs the test's hook. mu_ guards the settings and the log, and is not held during calls to
 * the windows or the hook.
 */
#include "platform/memory/memory_paste_input.hpp"
#include "base/mutex.hpp"

namespace zorvane::platform {

void MemoryPasteInput::set_executable(WindowId window, std::string name) {
  base::MutexLock lock(mu_);
  executables_[window] = std::move(name);
}

void MemoryPasteInput::set_classes(WindowId window, std::vector<std::string> classes) {
  base::MutexLock lock(mu_);
  classes_[window] = std::move(classes);
}

void MemoryPasteInput::set_activation_works(bool works) {
  base::MutexLock lock(mu_);
  activation_works_ = works;
}

void MemoryPasteInput::set_focus_works(bool works) {
  base::MutexLock lock(mu_);
  focus_works_ = works;
}

// A count of 2 reports the key in two calls of held_modifiers() and then no more; 0 lets the key
// go at once.
void MemoryPasteInput::hold(Key key, int looks) {
  base::MutexLock lock(mu_);
  held_[key] = looks;
}

void MemoryPasteInput::block_keys(std::string error) {
  base::MutexLock lock(mu_);
  blocked_ = std::move(error);
}

void MemoryPasteInput::on_action(std::function<void(const Action&)> hook) {
  base::MutexLock lock(mu_);
  hook_ = std::move(hook);
}

std::vector<MemoryPasteInput::Action> MemoryPasteInput::actions() const {
  base::MutexLock lock(mu_);
  return actions_;
}

std::vector<KeyEvent> MemoryPasteInput::sent_keys() const {
  base::MutexLock lock(mu_);
  std::vector<KeyEvent> out;
  for (const auto& a : actions_) {
    if (a.kind == Action::Kind::Keys) out.insert(out.end(), a.keys.begin(), a.keys.end());
  }
  return out;
}

// The hook is copied under the lock and called after it is released, so it can use this object,
// for example read actions() or change a setting, without deadlock. The action is already in the
// log by then.
void MemoryPasteInput::record(Action action) {
  std::function<void(const Action&)> hook;
  {
    base::MutexLock lock(mu_);
    actions_.push_back(action);
    hook = hook_;
  }
  if (hook) hook(action);
}

void MemoryPasteInput::request_activation(WindowId window) {
  bool works = false;
  {
    base::MutexLock lock(mu_);
    works = activation_works_;
  }
  // An unknown window never becomes active, but the request is recorded all the same. The change
  // comes before record(), so the hook sees the new active window.
  if (works && windows_->facts(window)) windows_->set_active(window);
  record({Action::Kind::Activate, window, {}});
}

void MemoryPasteInput::raise_and_focus(WindowId window) {
  bool works = false;
  {
    base::MutexLock lock(mu_);
    works = focus_works_;
  }
  if (works && windows_->facts(window)) windows_->set_active(window);
  record({Action::Kind::RaiseAndFocus, window, {}});
}

std::vector<Key> MemoryPasteInput::held_modifiers() {
  base::MutexLock lock(mu_);
  std::vector<Key> out;
  // Keys come out in the order of kModifierKeys, and a held key outside that list is never
  // reported.
  for (const Key key : kModifierKeys) {
    const auto it = held_.find(key);
    if (it == held_.end() || it->second == 0) continue;
    out.push_back(key);
    // A negative count is left alone, which is what makes -1 last forever.
    if (it->second > 0) --it->second;
  }
  return out;
}

tl::expected<void, std::string> MemoryPasteInput::send_keys(std::span<const KeyEvent> events) {
  std::optional<std::string> blocked;
  {
    base::MutexLock lock(mu_);
    blocked = blocked_;
  }
  // A blocked send leaves no trace in the log and does not run the hook.
  if (blocked) return tl::unexpected(*blocked);
  record({Action::Kind::Keys, 0, {events.begin(), events.end()}});
  return {};
}

std::optional<std::string> MemoryPasteInput::executable_name(WindowId window) {
  base::MutexLock lock(mu_);
  const auto it = executables_.find(window);
  if (it == executables_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemoryPasteInput::window_classes(WindowId window) {
  base::MutexLock lock(mu_);
  const auto it = classes_.find(window);
  return it == classes_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace zorvane::platform
