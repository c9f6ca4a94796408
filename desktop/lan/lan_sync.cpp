#include "desktop/lan/lan_sync.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "core/store/history/delete.hpp"
#include "desktop/devices/device_names.hpp"
#include "desktop/common/file_write.hpp"
#include "desktop/bridge/events.hpp"
#include "desktop/bridge/paste_records.hpp"
#include "desktop/bridge/peer_records.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/state/state.hpp"
#include "desktop/tray/tray_motion.hpp"
#include "desktop/windows/settings_window.hpp"
#include "platform/avahi/avahi_mdns.hpp"

namespace zorvane::desktop {
namespace {

struct DiscoveryGate {
  base::Mutex mutex;
  std::shared_ptr<base::UnboundedChannel<peer::DiscoveryMsg>> channel GUARDED_BY(mutex);
};

// How often the launch task tries again to open the group while the keyring cannot answer.
constexpr auto kIdentityRetry = std::chrono::minutes(1);

// Opens the group; while the device identity is unavailable (the keyring is locked, gone or slow)
// it tries again once a minute, so that LAN sync comes up with the stored identity once the keyring
// answers. Commands that need the group try at once as well; only one opening runs at a time.
base::Task<void> open_group_at_launch(std::shared_ptr<PeerLan> lan) {
  for (;;) {
    auto opened = co_await lan->ensure_peer_runtime();
    if (opened || opened.error().code != "secret") co_return;
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
    wait.expires_after(kIdentityRetry);
    auto [ec] = co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || lan->closing_now()) co_return;
  }
}

}  // namespace

tl::expected<void, std::string> PeerRuntime::propagate_deletes(const std::string& item_id, bool this_device) {
  // Only a group has other devices to spare: outside one, "this device" is the ordinary removal.
  if (this_device && lan && lan->in_group()) {
    auto hidden = store::delete_item_this_device(*core, true, item_id);
    if (!hidden) return tl::unexpected(hidden.error().message());
    return {};
  }
  auto r = core->remove_item_and_notify(item_id);
  if (!r) return tl::unexpected(r.error().message());
  return {};
}
PeerRuntime::~PeerRuntime() {
  if (close_discovery) close_discovery();
  if (lan) lan->shutdown();
  // The node's tasks have just been told to stop: let them end while the run-time's services live.
  if (runtime) runtime->shutdown_draining(std::chrono::milliseconds(500));
  lan.reset();
  mdns.reset();
}
void PeerRuntime::set_app_handle(const shell::AppHandle& app, const std::shared_ptr<DeviceNames>& names,
                                 std::function<WindowLinks()> windows, const std::shared_ptr<TrayState>& tray) {
  if (!lan) return;
  std::weak_ptr<shell::App> weak = app;
  std::weak_ptr<DeviceNames> weak_names = names;
  std::weak_ptr<TrayState> weak_tray = tray;
  lan->set_app_handle([weak, weak_names, windows = std::move(windows), weak_tray](PeerUiEvent event) {
    forward_peer_events(weak, weak_names, windows, weak_tray, event);
  });
}
std::optional<std::int64_t> PeerRuntime::refresh_join_time() {
  if (!lan) return std::nullopt;
  return lan->refresh_join_time();
}
void PeerRuntime::shutdown() {
  if (lan) lan->shutdown();
}

void forward_peer_events(const std::weak_ptr<shell::App>& weak, const std::weak_ptr<DeviceNames>& weak_names,
                         const std::function<WindowLinks()>& windows, const std::weak_ptr<TrayState>& tray,
                         const PeerUiEvent& event) {
  auto app = weak.lock();
  if (!app) return;
  auto emit = [&](std::string_view name, const auto& payload) { (void)ipc::emit_event(*app, name, payload); };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, peer_ui::GroupChanged>) {
          // A state the worker does not take (none runs) is simply not shown.
          (void)post_tray_motion(tray.lock().get(), PeerHealth{static_cast<std::uint8_t>(lan_state_code(e.state))});
          emit("group_changed", ipc::peer_state_dto(e.state));
        } else if constexpr (std::is_same_v<E, peer_ui::DevicesChanged>) {
          if (auto names = weak_names.lock()) {
            std::vector<ListedDevice> listed;
            for (const auto& d : e.devices) listed.push_back(ListedDevice{d.id, d.name, d.platform});
            if (names->merge(listed)) emit("items_changed", ipc::ItemsChangedPayload{});
          }
          emit("devices_changed", ipc::DevicesChangedPayload{ipc::peer_devices_to_dto(e.devices)});
        } else if constexpr (std::is_same_v<E, peer_ui::PairingChanged>) {
          emit("pairing_changed", ipc::PeerPairingChangedPayload{e.pairing_id});
        } else if constexpr (std::is_same_v<E, peer_ui::NearbyHostsChanged>) {
          emit("nearby_hosts_changed", ipc::nearby_hosts_dto(e.hosts, e.other_devices));
        } else if constexpr (std::is_same_v<E, peer_ui::JoinRequestsChanged>) {
          emit("join_requests_changed", ipc::JoinRequestsChangedPayload{ipc::join_requests_dto(e.requests)});
        } else {
          const WindowLinks links = windows ? windows() : WindowLinks{};
          if (e.device_name) {
            // A device name is the peer's text: the notification service may read markup.
            const std::string name = escape_notice_markup(*e.device_name);
            const bool english = app_is_english(links.state.get());
            const std::string title = english ? "\"" + name + "\" wants to join your sync group"
                                              : "\u201c" + name + "\u201d\u60f3\u52a0\u5165\u540c\u6b65\u7ec4";
            const std::string body = english ? "Open Settings to check the 4 digits, then allow or decline"
                                             : "\u6253\u5f00\u8bbe\u7f6e\u67e5\u770b 4 \u4f4d\u6570\u5b57\u5e76\u5141\u8bb8\u6216\u62d2\u7edd";
            if (auto r = app->notify(title, body); !r) {
              base::log_warn("failed to show the join request notification: " + r.error());
            }
          }
          open_settings_window(app, links, std::string("sync"));
        }
      },
      event);
}

DeleteScopeFlag::DeleteScopeFlag(std::filesystem::path data_dir) : marker_(data_dir / "delete-scope-this-device") {
  std::error_code ec;
  on_.store(std::filesystem::exists(marker_, ec));
  if (ec) base::log_warn("could not check " + marker_.string() + ": " + ec.message());
}

tl::expected<bool, std::string> DeleteScopeFlag::set_flag_file(bool on) {
  base::MutexLock g(mutex_);
  if (on_.load() == on) return false;
  if (!marker_.empty()) {
    ZV_TRY(set_marker_file(marker_, on));
  }
  on_.store(on);
  return true;
}

std::shared_ptr<PeerRuntime> load_peer_data_files(std::shared_ptr<store::Store> core, const CredentialStore& credentials,
                                                 const std::filesystem::path& data_dir,
                                                 std::shared_ptr<AutoDownloadMarker> marker,
                                                 std::weak_ptr<TrayState> tray) {
  auto runtime = std::make_shared<PeerRuntime>();
  runtime->delete_scope = std::make_shared<DeleteScopeFlag>(data_dir);
  runtime->core = core;
  runtime->runtime = std::make_shared<base::Runtime>(2, 2);
  auto events = std::make_shared<base::UnboundedChannel<peer::DiscoveryMsg>>(runtime->runtime->executor());
  auto backend = std::make_shared<platform::AvahiMdns>();
  // The mDNS threads outlive the runtime (they are detached), so they send through a gate that the
  // runtime closes before its run-time goes, and never hold the channel themselves.
  auto gate = std::make_shared<DiscoveryGate>();
  {
    base::MutexLock g(gate->mutex);
    gate->channel = events;
  }
  runtime->close_discovery = [gate] {
    base::MutexLock g(gate->mutex);
    gate->channel.reset();
  };
  runtime->mdns = std::make_shared<peer::MdnsService>(backend, [gate](peer::DiscoveryMsg m) {
    base::MutexLock g(gate->mutex);
    return gate->channel && gate->channel->send(std::move(m));
  });
  PeerLanParts parts;
  parts.data_dir = data_dir;
  parts.store = std::move(core);
  parts.keychain = credentials.store;
  parts.mdns_backend = backend;
  parts.mdns = runtime->mdns;
  parts.mdns_events = events;
  parts.executor = runtime->runtime->executor();
  parts.pool = &runtime->runtime->blocking();
  parts.accept_pairing_input = [](const std::shared_ptr<peer::PeerNode>& node, std::string_view session,
                                  const boost::asio::ip::tcp::endpoint& address, const peer::MdnsDeviceId& device) {
    return node->accept_pairing_input(session, address, device);
  };
  parts.lan_mode_entered = [store = runtime->core, marker] { marker->apply_lan_default(*store); };
  parts.notify_tray_motion = [tray = std::move(tray)](const std::string& item_id, bool active) {
    return post_tray_motion(tray.lock().get(), Transfer{item_id, active});
  };
  runtime->lan = PeerLan::load(std::move(parts));
  return runtime;
}

void start_peer_opening(const std::shared_ptr<PeerRuntime>& runtime) {
  if (!runtime->lan || !runtime->runtime) return;
  // Opens the group in the background; a failure is already logged and the next command retries.
  base::spawn(runtime->runtime->executor(), open_group_at_launch(runtime->lan), boost::asio::detached);
}
void start_peer_at_launch(const std::shared_ptr<PeerRuntime>& runtime) { start_peer_opening(runtime); }

std::uint8_t peer_health_at_start(const PeerRuntime* peer) {
  if (peer == nullptr || !peer->lan) return kPeerHealthUnknown;
  return peer_health_at_start(peer->lan->build_peer_state());
}

}  // namespace zorvane::desktop
