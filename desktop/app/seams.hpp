// The start-up's cloud sync steps (desktop/app/seams.cpp), in the order desktop/app/lib.cpp calls
// them.
//
// Also brings in the headers of the steps every subsystem declares for itself (the panel's, the
// updater's, LAN sync's, the notifications', the device names', the media scheme's), for the
// callers that run them all.
#pragma once

#include <memory>

#include "core/store/store.hpp"
#include "desktop/app/page_bridge.hpp"
#include "desktop/devices/device_names.hpp"
#include "desktop/cloud/sync_runtime.hpp"
#include "desktop/common/credentials.hpp"
#include "desktop/export/save_stage.hpp"
#include "desktop/ipc/services.hpp"
#include "desktop/lan/lan_sync.hpp"
#include "desktop/media/media_scheme.hpp"
#include "desktop/panel/panel_seams.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/tray/tray.hpp"
#include "desktop/tray/tray_motion.hpp"
#include "desktop/update/updater.hpp"
#include "desktop/update/updater_seams.hpp"
#include "desktop/windows/onboarding_window.hpp"

namespace zorvane::desktop {

// ---- cloud sync at start-up ----
// The desktop's cloud sync state: desktop/cloud/sync_runtime.hpp.
[[nodiscard]] std::shared_ptr<SyncRuntime> sync_setup_step(std::shared_ptr<store::Store> core,
                                                          const CredentialStore& credentials,
                                                          const std::filesystem::path& data_dir,
                                                          std::shared_ptr<AutoDownloadMarker> marker);
// Has the engine of `runtime` stopped once the application's event loop has ended.
void stop_engine_on_close_task(const std::shared_ptr<SyncRuntime>& runtime, const shell::AppHandle& app);
// Passes the account's pairing notices to the windows until the exit hook.
void subscribe_core_events(const std::shared_ptr<SyncRuntime>& runtime, const shell::AppHandle& app);
// Also gives the commands the account's device listing.
void start_sync_at_launch(const std::shared_ptr<SyncRuntime>& runtime, const shell::AppHandle& app,
                          ipc::Services& services);

}  // namespace zorvane::desktop
