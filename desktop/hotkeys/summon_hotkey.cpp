/*
 * Guards the slot, the spec and the error with a lock each, so pages can read the last two while
 * an update holds the slot through a slow registration; the getters return copies.
 */
#include "desktop/hotkeys/summon_hotkey.hpp"

#include <utility>

namespace zorvane::desktop {

SummonHotkey::SummonHotkey(std::shared_ptr<platform::HotkeyBackend> backend, std::string spec)
    : backend_(std::move(backend)), registered_spec_(std::move(spec)) {}

// Waits for a running with_slot step, so the gap between the old hotkey and the new is not seen.
bool SummonHotkey::registered() const {
  base::MutexLock g(slot_mutex_);
  return slot_.has_value();
}

std::string SummonHotkey::registered_spec() const {
  base::MutexLock g(spec_mutex_);
  return registered_spec_;
}

void SummonHotkey::set_registered_spec(std::string spec) {
  base::MutexLock g(spec_mutex_);
  registered_spec_ = std::move(spec);
}

std::optional<std::string> SummonHotkey::hotkey_error() const {
  base::MutexLock g(error_mutex_);
  return hotkey_error_;
}

void SummonHotkey::set_hotkey_error(std::optional<std::string> error) {
  base::MutexLock g(error_mutex_);
  hotkey_error_ = std::move(error);
}

}  // namespace zorvane::desktop
