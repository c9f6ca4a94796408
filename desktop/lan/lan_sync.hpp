// The desktop's LAN sync controller: the LAN runtime (desktop/lan_runtime/peer_runtime.hpp) with the
// mDNS service and the run-time it runs on, the delete scope of the group, and the sink that takes
// the LAN events to the pages, the tray and the notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "base/mutex.hpp"
#include "base/async.hpp"
#include "core/peer/discovery/mdns_service.hpp"
#include "core/store/store.hpp"
#include "desktop/common/credentials.hpp"
#include "desktop/lan_runtime/peer_runtime.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/windows/settings_window.hpp"

namespace zorvane::desktop {

class AutoDownloadMarker;
class DeviceNames;
struct TrayState;

// The delete scope of the LAN group: on means a deletion stays on this device. Backed by the
// marker "delete-scope-this-device" of the data directory, read once at load; without a marker
// path (tests) only the in-memory value changes.
class DeleteScopeFlag {
 public:
  DeleteScopeFlag() = default;
  explicit DeleteScopeFlag(std::filesystem::path data_dir);
  [[nodiscard]] bool this_device() const noexcept { return on_.load(); }
  // Creates or removes the marker, then sets the value; whether it changed. The marker's I/O
  // error text on failure, and the value stays.
  [[nodiscard]] tl::expected<bool, std::string> set_flag_file(bool on);

 private:
  // Held across the marker's write and the value's change that follows it; `on_` is read without it.
  base::Mutex mutex_;
  std::filesystem::path marker_ GUARDED_BY(mutex_);
  std::atomic<bool> on_{false};
};

// The LAN sync objects every peer command receives. `lan` is the runtime itself; a record made by
// hand (tests) has none and answers as outside a group.
struct PeerRuntime {
  PeerRuntime() = default;
  PeerRuntime(const PeerRuntime&) = delete;
  PeerRuntime& operator=(const PeerRuntime&) = delete;
  // Shuts the LAN side down, then its run-time, so that the tasks still waiting on it let go of
  // the node before the rest goes.
  ~PeerRuntime();

  // Deletes the item on this device only when `this_device` is set and this device is in a LAN
  // group; otherwise everywhere.
  [[nodiscard]] tl::expected<void, std::string> propagate_deletes(const std::string& item_id, bool this_device);
  // Installs the sink that forwards the LAN events to the pages, the tray and the notifications;
  // the device lists it forwards teach `names` and the LAN state goes to the motion worker of
  // `tray` (both held weakly: the application owns them), and `windows` gives the settings
  // window's links when a join request opens it.
  void set_app_handle(const shell::AppHandle& app, const std::shared_ptr<DeviceNames>& names,
                      std::function<WindowLinks()> windows, const std::shared_ptr<TrayState>& tray);
  [[nodiscard]] bool delete_scope_this_device() const noexcept { return delete_scope->this_device(); }
  // The time this device joined its current LAN group; none outside a group.
  [[nodiscard]] std::optional<std::int64_t> refresh_join_time();
  void shutdown();

  std::shared_ptr<store::Store> core;
  std::shared_ptr<DeleteScopeFlag> delete_scope = std::make_shared<DeleteScopeFlag>();
  // The run-time of the node, its listener and its tasks; then the advertiser and the runtime.
  std::shared_ptr<base::Runtime> runtime;
  std::shared_ptr<peer::MdnsService> mdns;
  std::shared_ptr<PeerLan> lan;
  // Cuts the mDNS threads off the discovery channel; called before the run-time goes, since those
  // threads may outlive it.
  std::function<void()> close_discovery;
};

// The sink of the LAN events: the pages' events, the LAN state for the motion worker of `tray`,
// the join notification (and
// the settings window on its sync page, with the links `windows` gives; none when it is empty). A
// device list teaches `names` the devices' names when they are there (the history is redrawn when
// one is new).
void forward_peer_events(const std::weak_ptr<shell::App>& app, const std::weak_ptr<DeviceNames>& names,
                         const std::function<WindowLinks()>& windows, const std::weak_ptr<TrayState>& tray,
                         const PeerUiEvent& event);
// The LAN runtime over the data directory's files, with the avahi mDNS backend; nothing started.
// `marker` is the data directory's one automatic-download marker (never null), shared with cloud
// sync; the media downloads are shown by the motion worker of `tray`.
[[nodiscard]] std::shared_ptr<PeerRuntime> load_peer_data_files(std::shared_ptr<store::Store> core,
                                                                const CredentialStore& credentials,
                                                                const std::filesystem::path& data_dir,
                                                                std::shared_ptr<AutoDownloadMarker> marker,
                                                                std::weak_ptr<TrayState> tray);
void start_peer_at_launch(const std::shared_ptr<PeerRuntime>& runtime);
// Opens the LAN group in the background (its failure is logged; the next peer command retries).
void start_peer_opening(const std::shared_ptr<PeerRuntime>& runtime);

// LAN sync's health the tray motion worker starts with (desktop/tray/tray_motion.hpp): unknown
// without the LAN runtime `peer` (none), else by its group state. Reads the data folder: off the
// main thread.
[[nodiscard]] std::uint8_t peer_health_at_start(const PeerRuntime* peer);

}  // namespace zorvane::desktop
