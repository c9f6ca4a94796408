// The handles the pages' commands work with, given to the dispatcher by the application's start-up
// steps as they create each object. The dispatcher hands a body the values its declaration injects
// (Injected); the few objects a body consults whatever it declares are read from Services itself.
#pragma once

#include <memory>
#include <utility>

#include "base/slot.hpp"
#include "desktop/lifecycle/app_parts.hpp"
#include "platform/apps.hpp"

namespace zorvane::desktop {
class AppState;
class DeviceNames;
class ExtraHotkeyState;
class OnboardingPhase;
class SettingsPageRequests;
class SummonHotkey;
struct AutoClipboardSwitch;
struct DeviceListing;
struct EntryConfig;
struct ExportState;
struct PeerRuntime;
struct SyncRuntime;
namespace shell {
class Autostart;
}  // namespace shell
}  // namespace zorvane::desktop

namespace zorvane::desktop::ipc {

class CommandRuntime;
struct CommandTasks;
struct DownloadsFolderOverride;

// One object, set once by start-up (see AppParts).
using base::Slot;

// The application's parts (its state, panel, cloud and LAN sync, updater, keyring and tray) are
// AppParts'; the rest are the commands' own.
struct Services : AppParts {
  // The asynchronous commands' run-time and the spawn that posts to it (install_command_runtime).
  Slot<CommandRuntime> runtime;
  Slot<CommandTasks> tasks;

  // What the declarations inject (Inject), each checked by the dispatcher before a body runs.
  Slot<ExtraHotkeyState> extra_hotkeys;
  Slot<ExportState> export_state;
  Slot<AutoClipboardSwitch> auto_clipboard;

  // Made with the application's state, set before it: a command that finds the state finds them.
  Slot<SummonHotkey> summon_hotkey;
  Slot<SettingsPageRequests> settings_pages;
  Slot<OnboardingPhase> onboarding_phase;

  // What the dispatcher and some bodies consult when it exists, whatever the command declares.
  Slot<DeviceNames> device_names;
  Slot<DeviceListing> device_listing;  // once cloud sync has started at launch
  Slot<shell::Autostart> autostart;
  Slot<EntryConfig> entry_config;
  Slot<platform::AppCatalog> app_catalog;  // the installed programs' names and icons
  Slot<DownloadsFolderOverride> downloads_override;  // tests only
};

// Sets `object` in the commands' `slot`, and has `owner` (the application or its builder) keep
// it, so that it goes with the application's other objects when the run ends.
template <class Owner, class T>
void provide(Owner& owner, Slot<T>& slot, std::shared_ptr<T> object) {
  owner.keep(object);
  slot.set(std::move(object));
}

// The application's catalogue of installed programs; for an application made without one (a
// test's), a new one over the environment's sources.
[[nodiscard]] inline std::shared_ptr<platform::AppCatalog> app_catalog(const Services& services) {
  if (auto catalog = services.app_catalog.get()) return catalog;
  return std::make_shared<platform::AppCatalog>(platform::AppSources::from_environment());
}

// The injected values of one call: those its declaration names, present; the others none.
struct Injected {
  std::shared_ptr<AppState> state;
  std::shared_ptr<ExtraHotkeyState> extra_hotkeys;
  std::shared_ptr<SyncRuntime> sync;
  std::shared_ptr<PeerRuntime> peer;
  std::shared_ptr<ExportState> export_state;
  std::shared_ptr<AutoClipboardSwitch> auto_clipboard;
};

}  // namespace zorvane::desktop::ipc
