// The application's subsystem objects, one slot each, filled by the start-up (desktop/app) as it
// makes each object and read by the quit path and by the pages' commands (ipc::Services extends
// this). Several are made late in start-up, after the first window may call a command: until then
// a slot reads as none, and whoever reads it does what it does without that object.
#pragma once

#include "base/slot.hpp"

namespace zorvane::desktop {

class AppState;
class Panel;
class Updater;
struct CredentialStore;
struct PeerRuntime;
struct SyncRuntime;
struct TrayState;

struct AppParts {
  base::Slot<AppState> state;
  base::Slot<Panel> panel;
  base::Slot<SyncRuntime> sync;
  base::Slot<PeerRuntime> peer;
  base::Slot<Updater> updater;
  // The keyring the start-up opened (its calls are let go as the application ends).
  base::Slot<CredentialStore> keyring;
  base::Slot<TrayState> tray;
};

}  // namespace zorvane::desktop
