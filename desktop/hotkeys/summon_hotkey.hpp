// The summon hotkey (the global hotkey that shows the panel) as the program holds it: its
// registration, the spec it was last registered with, and the error the pages show when start-up
// or a settings change could not register it. One per application, made by the start-up before
// the first window and reached through the hotkeys' links.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.hpp"
#include "platform/hotkey.hpp"

namespace zorvane::desktop {

class SummonHotkey {
 public:
  // `spec` is the normalised spec start-up registers; `backend` (none: no hotkey service) is the
  // one the hotkey is registered through, kept alive as long as the hotkey.
  SummonHotkey(std::shared_ptr<platform::HotkeyBackend> backend, std::string spec);

  SummonHotkey(const SummonHotkey&) = delete;
  SummonHotkey& operator=(const SummonHotkey&) = delete;

  // `step` runs with the slot under its lock (the lock that an update holds from stopping the old
  // hotkey to storing the new one). Main thread only: registrations happen there.
  template <class F>
  decltype(auto) with_slot(F&& step) {
    base::MutexLock g(slot_mutex_);
    return std::forward<F>(step)(slot_);
  }
  [[nodiscard]] bool registered() const;

  // The summon hotkey as last registered (normalised): set at creation, replaced only by a
  // successful update.
  [[nodiscard]] std::string registered_spec() const;
  void set_registered_spec(std::string spec);
  [[nodiscard]] std::optional<std::string> hotkey_error() const;
  void set_hotkey_error(std::optional<std::string> error);

 private:
  // Declared before the slot: the backend outlives the hotkey registered through it.
  const std::shared_ptr<platform::HotkeyBackend> backend_;
  mutable base::Mutex slot_mutex_;
  std::optional<platform::HotkeyThread> slot_ GUARDED_BY(slot_mutex_);
  mutable base::Mutex spec_mutex_;
  std::string registered_spec_ GUARDED_BY(spec_mutex_);
  mutable base::Mutex error_mutex_;
  std::optional<std::string> hotkey_error_ GUARDED_BY(error_mutex_);
};

}  // namespace zorvane::desktop
