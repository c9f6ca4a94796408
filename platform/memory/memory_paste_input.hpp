// A simulated desktop for paste tests: the windows of MemoryWindows, a window manager that
// activates (or refuses) windows when asked, modifier keys held for a number of looks, and a
// record of every activation, focus and synthesised key event.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/memory/memory_windows.hpp"
#include "platform/paste.hpp"
#include "base/mutex.hpp"

namespace zorvane::platform {

class MemoryPasteInput final : public PasteInput {
 public:
  struct Action {
    enum class Kind : std::uint8_t { Activate, RaiseAndFocus, Keys } kind = Kind::Keys;
    WindowId window = 0;
    std::vector<KeyEvent> keys;
    friend bool operator==(const Action&, const Action&) = default;
  };

  // The windows may be shared with the window system that captures the paste target.
  explicit MemoryPasteInput(std::shared_ptr<MemoryWindows> windows = std::make_shared<MemoryWindows>())
      : windows_(std::move(windows)) {}

  MemoryWindows& windows() { return *windows_; }
  void set_executable(WindowId window, std::string name);
  void set_classes(WindowId window, std::vector<std::string> classes);
  // Whether an activation request, or raise and focus, makes the window active (both do by default).
  void set_activation_works(bool works);
  void set_focus_works(bool works);
  // The key is reported held for the next `looks` calls of held_modifiers() (forever for -1).
  void hold(Key key, int looks);
  // send_keys() fails with this text from now on.
  void block_keys(std::string error);
  // Runs after every action, with the action (e.g. to close a window at that moment).
  void on_action(std::function<void(const Action&)> hook);

  [[nodiscard]] std::vector<Action> actions() const;
  // Only the key events, in order.
  [[nodiscard]] std::vector<KeyEvent> sent_keys() const;

  // WindowSystem
  WindowId active_window() override { return windows_->active_window(); }
  WindowId top_level(WindowId window) override { return windows_->top_level(window); }
  std::optional<WindowFacts> facts(WindowId window) override { return windows_->facts(window); }
  std::uint32_t own_process_id() override { return windows_->own_process_id(); }
  // PasteInput
  void request_activation(WindowId window) override;
  void raise_and_focus(WindowId window) override;
  std::vector<Key> held_modifiers() override;
  tl::expected<void, std::string> send_keys(std::span<const KeyEvent> events) override;
  std::optional<std::string> executable_name(WindowId window) override;
  std::vector<std::string> window_classes(WindowId window) override;

 private:
  void record(Action action);

  std::shared_ptr<MemoryWindows> windows_;
  mutable base::Mutex mu_;
  std::map<WindowId, std::string> executables_ GUARDED_BY(mu_);
  std::map<WindowId, std::vector<std::string>> classes_ GUARDED_BY(mu_);
  std::map<Key, int> held_ GUARDED_BY(mu_);
  bool activation_works_ = true;
  bool focus_works_ = true;
  std::optional<std::string> blocked_;
  std::vector<Action> actions_ GUARDED_BY(mu_);
  std::function<void(const Action&)> hook_;
};

}  // namespace zorvane::platform
