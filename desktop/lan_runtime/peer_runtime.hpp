// The desktop's LAN runtime: one PeerLan per process, made at start-up and reached by every peer
// command and background task through a shared handle. It opens the LAN group on first use (the
// node, its listener, the event loop, the first advertisement and dial pass), keeps the small data
// files of the data directory ("peer-addresses.json", "peer-joined.json"), dials members, turns
// node and discovery events into UI events, and shuts down once at exit.
//
// Locks: `open_lock` (async) is the only lock held across waits. Every other mutex is held only
// for in-memory work or the write of its own file and never together with another of this
// record's mutexes (except the advert slot, which reads listen and pairing_session while held).
// UI events and calls into the node happen outside them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "core/peer/discovery/advertising.hpp"
#include "core/peer/discovery/discovery.hpp"
#include "core/peer/media/auto_download.hpp"
#include "core/peer/node.hpp"
#include "core/peer/redial.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "platform/credential_store.hpp"
#include "platform/mdns.hpp"

namespace zorvane::desktop {

// A peer command's refusal: the code word and its message.
struct PeerCommandError {
  std::string code;
  std::string message;
  friend bool operator==(const PeerCommandError&, const PeerCommandError&) = default;
};

struct PeerSettings {
  peer::LinkConfig node;  // 5 s, 30 s, 90 s; 16, 4, 32, 4; bound on 0.0.0.0
  std::chrono::steady_clock::duration dial_retry_delay = peer::kDialRetryDelay;
  std::uint32_t dial_retries = peer::kDialRetries;
  std::uint16_t listen_port = 47321;
  std::optional<boost::asio::ip::address_v4> advertised_ipv4;
};

// The membership this device last saw and when it was first seen ("peer-joined.json").
struct Joined {
  std::string key;
  std::int64_t at = 0;
  friend bool operator==(const Joined&, const Joined&) = default;
};

struct PeerListen {
  std::optional<std::uint16_t> port;
  bool failed = false;
};

// The group state the pages show.
struct PeerGroupState {
  std::string role;  // "host" or "member"
  std::string host_device_id;
  std::uint64_t device_count = 0;
  std::uint64_t local_bytes = 0;
  std::string handover;  // "pending" or "none"
  friend bool operator==(const PeerGroupState&, const PeerGroupState&) = default;
};
struct PeerState {
  std::optional<PeerGroupState> group;
  std::optional<std::string> problem;  // "removed", "roster_conflict", "group_moved", "listen_failed", "no_peers"
  friend bool operator==(const PeerState&, const PeerState&) = default;
};
// The tray's LAN state: 0 not in a group, 1 in a group without problem, 2 "no_peers", 3 another problem.
[[nodiscard]] int lan_state_code(const PeerState& state) noexcept;

namespace peer_ui {
struct GroupChanged {
  PeerState state;
};
struct DevicesChanged {
  std::vector<peer::GroupDevice> devices;
};
struct PairingChanged {
  std::string pairing_id;
};
struct NearbyHostsChanged {
  std::vector<peer::NearbyHostView> hosts;
  std::size_t other_devices = 0;
};
struct JoinRequestsChanged {
  std::vector<peer::PendingJoinView> requests;
};
struct JoinRequestNotice {
  std::optional<std::string> device_name;
};
}  // namespace peer_ui
using PeerUiEvent = std::variant<peer_ui::GroupChanged, peer_ui::DevicesChanged, peer_ui::PairingChanged,
                                 peer_ui::NearbyHostsChanged, peer_ui::JoinRequestsChanged, peer_ui::JoinRequestNotice>;
using PeerUiSink = std::function<void(PeerUiEvent)>;

// The join requests already announced and when the last system notification was shown.
struct JoinNotices {
  std::set<std::string> seen;
  std::optional<std::chrono::steady_clock::time_point> last_shown;
};
// Quiet time between two join request notifications.
inline constexpr auto kJoinNoticeQuiet = std::chrono::seconds(30);
// Reads the pending requests (in the node's order) against what was seen: none when no request is
// new; otherwise the name to show, or none inside the quiet time after the last notification.
// The seen set becomes the current ids (a request that went away and comes back is new again).
[[nodiscard]] std::optional<std::optional<std::string>> next_join_notice(
    JoinNotices& notices, const std::vector<peer::PendingJoinView>& requests, std::chrono::steady_clock::time_point now);
using PeerLog = std::function<void(base::LogLevel, std::string_view)>;

// What the runtime is made with.
struct PeerLanParts {
  std::filesystem::path data_dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<platform::CredentialStore> keychain;
  // The mDNS backend (for this machine's addresses) and the advertiser over it; either may be
  // empty (no advertising, no address listing).
  std::shared_ptr<platform::Mdns> mdns_backend;
  std::shared_ptr<peer::Advertiser> mdns;
  // The receiving end of the advertiser's messages; the sending end is the advertiser's.
  std::shared_ptr<base::UnboundedChannel<peer::DiscoveryMsg>> mdns_events;
  // Where the node and its tasks run; the pool outlives the runtime.
  boost::asio::any_io_executor executor;
  base::BlockingPool* pool = nullptr;
  PeerSettings settings;
  PeerLog log = base::log_line;
  // Offers an address that advertises a pairing session to the node's pairing runs; true when a
  // run took it. Empty: nothing is offered.
  std::function<bool(const std::shared_ptr<peer::PeerNode>&, std::string_view session,
                     const boost::asio::ip::tcp::endpoint&, const peer::MdnsDeviceId&)>
      accept_pairing_input;
  // Serves this device's originals on the node's blob links and starts the group's automatic
  // downloads, as the node opens; the record it gives is kept while the group is open. Empty:
  // neither (the downloads of originals then find no group).
  std::function<std::shared_ptr<peer::BlobDownloads>(const boost::asio::any_io_executor&, std::shared_ptr<peer::PeerNode>,
                                                     base::BlockingPool&)>
      start_blob_service = peer::start_blob_service;
  // Run on the blocking pool each time this device is seen in a LAN group (its automatic download
  // default). Empty: nothing.
  std::function<void()> lan_mode_entered;
  // Tells the tray's motion worker that a LAN download of the item started (true) or ended (false);
  // false when the worker took nothing. Empty: the tray is told nothing.
  std::function<bool(const std::string& item_id, bool active)> notify_tray_motion;
  // The monotonic clock of the join notices' quiet time.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class PeerLan : public std::enable_shared_from_this<PeerLan>, private peer::AdvertInputs {
 public:
  // Reads the data files and makes the advertising label (never fails on their account).
  [[nodiscard]] static std::shared_ptr<PeerLan> load(PeerLanParts parts);
  ~PeerLan() override;
  PeerLan(const PeerLan&) = delete;
  PeerLan& operator=(const PeerLan&) = delete;

  // ---- lifecycle ----
  // "app_closing" once shut down; otherwise open_peer_group.
  [[nodiscard]] base::Task<tl::expected<std::shared_ptr<peer::PeerNode>, PeerCommandError>> ensure_peer_runtime();
  // Opens the group once (the codes "secret", "local", "internal" name the failing step).
  [[nodiscard]] base::Task<tl::expected<std::shared_ptr<peer::PeerNode>, PeerCommandError>> open_peer_group();
  // The listener on the settings' port, or one the system picks when that one is taken.
  bool start_listening(const std::shared_ptr<peer::PeerNode>& node);
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> listen_address() const;
  void set_app_handle(PeerUiSink sink);
  void emit_ui_event(PeerUiEvent event) const;
  void emit_state(const std::shared_ptr<peer::PeerNode>& node) const;
  void group_changed(const std::shared_ptr<peer::PeerNode>& node);
  void handle_discovery(const std::shared_ptr<peer::PeerNode>& node, const peer::DiscoveryMsg& msg);
  void handle_event(const std::shared_ptr<peer::PeerNode>& node, const peer::PeerEvent& event);
  void refresh_advertising(bool force);
  [[nodiscard]] bool in_group() const;
  [[nodiscard]] std::optional<std::int64_t> refresh_join_time();
  // Cancels every open pairing and join run of the node, on the blocking pool (a cancel may
  // remove a member just added). Nothing without a node.
  void cancel_all_pairings();
  void shutdown();

  // ---- data files ----
  std::optional<std::int64_t> save_join_time(const peer::PeerNode& node);
  void remember_member_address(const peer::Digest& id, const boost::asio::ip::tcp::endpoint& address);
  void forget_member_addresses();

  // ---- dialling ----
  void dial_members(const std::shared_ptr<peer::PeerNode>& node);
  void dial_member(const std::shared_ptr<peer::PeerNode>& node, const peer::Digest& id);
  [[nodiscard]] bool should_dial(const peer::PeerNode& node, const peer::Digest& id) const;
  [[nodiscard]] std::vector<boost::asio::ip::tcp::endpoint> member_dial_addresses(const peer::Digest& id) const;

  // ---- state for the pages ----
  [[nodiscard]] PeerState build_peer_state() const;
  [[nodiscard]] PeerState build_peer_state(const peer::PeerNode& node) const;

  // ---- queries ----
  [[nodiscard]] std::shared_ptr<peer::PeerNode> node() const;
  [[nodiscard]] bool closing_now() const noexcept { return closing_.load(); }
  [[nodiscard]] const std::string& label() const noexcept { return mdns_label_; }
  [[nodiscard]] PeerListen listen() const;
  [[nodiscard]] std::map<std::string, std::string> member_addresses() const;
  [[nodiscard]] std::optional<Joined> joined() const;
  [[nodiscard]] bool dialing(const peer::Digest& id) const;
  [[nodiscard]] const std::filesystem::path& data_dir() const noexcept { return parts_.data_dir; }
  [[nodiscard]] const PeerSettings& settings() const noexcept { return parts_.settings; }
  void clear_advertise_failed() noexcept { advertise_failed_.store(false); }
  void set_pairing_session(std::optional<std::string> session);
  // The devices found advertising a pairing session (its hex id), each address once, in the
  // order they were found.
  struct PairingAdvertiser {
    boost::asio::ip::tcp::endpoint address;
    peer::MdnsDeviceId device{};
    friend bool operator==(const PairingAdvertiser&, const PairingAdvertiser&) = default;
  };
  [[nodiscard]] std::vector<PairingAdvertiser> pairing_advertisers(std::string_view session) const;

  // ---- originals ----
  // The open group's download record; none before the opening or without a blob service.
  [[nodiscard]] std::shared_ptr<peer::BlobDownloads> blob_downloads() const;
  // The downloads the user asked for that run now: item id -> the command's token. The mutex is
  // held only to look up, insert, remove or cancel one entry.
  struct ManualDownloads {
    base::Mutex mu;
    std::map<std::string, base::CancelToken> running GUARDED_BY(mu);
  };
  [[nodiscard]] ManualDownloads& manual_downloads() noexcept { return manual_downloads_; }

 private:
  explicit PeerLan(PeerLanParts parts);
  void log(base::LogLevel level, std::string_view text) const { parts_.log(level, text); }
  void start_event_loop(const std::shared_ptr<peer::PeerNode>& node);
  void log_peer_role(const peer::PeerNode& node);
  void lan_mode_seen(const peer::PeerNode& node);
  void pairing_changed(const std::shared_ptr<peer::PeerNode>& node, const std::string& run_id);
  void join_requests_changed(const std::shared_ptr<peer::PeerNode>& node);
  void media_download(const peer::MediaDownload& download);
  void save_member_addresses_locked() REQUIRES(addresses_mu_);
  friend base::Task<void> dial_member_task(std::shared_ptr<PeerLan> runtime, std::shared_ptr<peer::PeerNode> node,
                                           peer::Digest id);

  // AdvertInputs
  [[nodiscard]] bool closing() const override { return closing_.load(); }
  [[nodiscard]] peer::ListenState listen_state() const override;
  [[nodiscard]] std::optional<std::string> pairing_session() const override;
  [[nodiscard]] bool in_usable_group() const override;
  [[nodiscard]] std::optional<peer::MdnsHostPart> host_advertisement() const override;
  [[nodiscard]] peer::MdnsDeviceId device_id() const override;
  [[nodiscard]] std::string mdns_label() const override { return mdns_label_; }

  const PeerLanParts parts_;
  const std::string mdns_label_;

  base::AsyncMutex open_lock_;
  // Held by the end of an opening (from its check of `closing_` until everything is started) and
  // by shutdown, so that a shutdown never runs between the two and misses what is being started.
  base::Mutex lifecycle_mu_;
  std::atomic<bool> advertise_failed_{false};
  std::atomic<bool> closing_{false};
  // Set once the device identity could not be loaded (the keyring did not answer) and that was
  // logged; cleared when the group opens, so a keyring that stays away is warned of once.
  std::atomic<bool> identity_warned_{false};

  mutable base::Mutex events_mu_;
  std::shared_ptr<base::UnboundedChannel<peer::DiscoveryMsg>> mdns_events_ GUARDED_BY(events_mu_);
  mutable base::Mutex sink_mu_;
  PeerUiSink ui_sink_ GUARDED_BY(sink_mu_);
  mutable base::Mutex node_mu_;
  std::shared_ptr<peer::PeerNode> node_ GUARDED_BY(node_mu_);
  mutable base::Mutex listen_mu_;
  PeerListen listen_ GUARDED_BY(listen_mu_);
  mutable base::Mutex session_mu_;
  std::optional<std::string> pairing_session_ GUARDED_BY(session_mu_);
  peer::AdvertSlot advert_;
  mutable base::Mutex addresses_mu_;
  std::map<std::string, std::string> member_addresses_ GUARDED_BY(addresses_mu_);
  mutable base::Mutex discovered_mu_;
  std::map<peer::Digest, std::vector<boost::asio::ip::tcp::endpoint>> discovered_ GUARDED_BY(discovered_mu_);
  mutable base::Mutex advertisers_mu_;
  std::map<std::string, std::vector<PairingAdvertiser>> pairing_advertisers_ GUARDED_BY(advertisers_mu_);
  mutable base::Mutex dialing_mu_;
  std::set<peer::Digest> dialing_ GUARDED_BY(dialing_mu_);
  mutable base::Mutex joined_mu_;
  std::optional<Joined> joined_ GUARDED_BY(joined_mu_);
  mutable base::Mutex role_mu_;
  // None until a group was logged: "not in a group" follows a group only.
  std::optional<std::pair<std::string, std::uint64_t>> last_role_ GUARDED_BY(role_mu_);
  mutable base::Mutex notified_mu_;
  std::set<std::string> notified_ GUARDED_BY(notified_mu_);
  mutable base::Mutex join_notices_mu_;
  JoinNotices join_notices_ GUARDED_BY(join_notices_mu_);
  mutable base::Mutex loop_mu_;
  std::jthread loop_ GUARDED_BY(loop_mu_);
  mutable base::Mutex blobs_mu_;
  std::shared_ptr<peer::BlobDownloads> blobs_ GUARDED_BY(blobs_mu_);
  ManualDownloads manual_downloads_;
};

// The first 4 bytes of a device id as 8 lowercase hex digits.
[[nodiscard]] std::string short_device_id(const peer::Digest& id);
// "a.b.c.d:port" or "[v6]:port".
[[nodiscard]] std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e);
// The address to report among this machine's private IPv4 addresses: the route source first,
// then addresses outside 169.254.0.0/16, then the smaller number.
[[nodiscard]] std::optional<boost::asio::ip::address_v4> choose_listen_address(
    const std::vector<boost::asio::ip::address_v4>& addresses, std::optional<boost::asio::ip::address_v4> route_source);
// The source address the system would use towards 192.0.2.1 (a UDP connect; nothing is sent).
[[nodiscard]] std::optional<boost::asio::ip::address_v4> route_source_address();
// The bytes of the data directory's regular files, without a top-level "lan" folder or links.
[[nodiscard]] std::uint64_t data_dir_size(const std::filesystem::path& dir);

}  // namespace zorvane::desktop
