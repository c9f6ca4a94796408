#pragma once
// The peer node: this device's place in its LAN group. It ties together the roster chain, the
// connection layer (LinkHub), the event channel of the desktop, the device marks fed by session
// messages and the media state shared with blob transfers.
//
// Every field is set once at open; mutable state lives behind the fields' own mutexes, each held
// only for in-memory work (never across a wait). Lock order: device marks, then the hub's session
// mutex; the roster chain's lock is taken on its own. Events are sent after the lock under which
// their cause was decided is released. The node does not cache the group: every query reads the
// chain afresh. Queries may be called from any thread; `open` and the group edits block (call them
// from the blocking pool).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "core/peer/conn/link_hub.hpp"
#include "core/peer/conn/session_table.hpp"
#include "core/peer/join_state.hpp"
#include "core/peer/media_state.hpp"
#include "core/peer/pairing_table.hpp"
#include "core/peer/wire/peer_error.hpp"
#include "core/peer/roster_chain.hpp"
#include "core/store/store.hpp"
#include "base/async.hpp"
#include "base/broadcast.hpp"
#include "base/mutex.hpp"
#include "platform/credential_store.hpp"

namespace zorvane::peer {

inline constexpr std::size_t kNodeEventCapacity = 256;

namespace events {
struct GroupChanged {};
struct DevicesChanged {};
struct Session {
  SessionMessage message;
};
struct PairingChanged {
  std::string pairing;
};
struct PairingAdvertised {
  std::string session;
};
struct PairingWithdrawn {
  std::string session;
};
struct NearbyHostsChanged {};
struct JoinRequestsChanged {};
}  // namespace events

// MediaDownload (media_state.hpp) is sent by the blob download code.
using PeerEvent = std::variant<events::GroupChanged, events::DevicesChanged, events::Session, events::PairingChanged,
                               events::PairingAdvertised, events::PairingWithdrawn, MediaDownload,
                               events::NearbyHostsChanged, events::JoinRequestsChanged>;
using PeerEvents = base::Broadcast<PeerEvent>;

struct NodeStatus {
  std::optional<std::int64_t> joined_at;
  std::string group;
  std::string host;
  std::size_t member_count = 0;
  std::uint64_t version = 0;
  bool not_host = false;
  bool handover_pending = false;
  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

struct GroupDevice {
  std::optional<std::int64_t> last_seen;
  std::string id;
  std::string name;
  std::string platform;
  bool is_self = false;
  bool is_host = false;
  bool connected = false;
  bool roster_mismatch = false;
  bool moved = false;
  friend bool operator==(const GroupDevice&, const GroupDevice&) = default;
};

enum class PeerRole : std::uint8_t { NoGroup = 0, Blocked = 1, SoleHost = 2, GroupHost = 3, GroupMember = 4 };
enum class GroupProblem : std::uint8_t { NoPeers = 0, Removed = 1, RosterConflict = 2, GroupMoved = 3 };
// "no_peers", "removed", "roster_conflict", "group_moved".
[[nodiscard]] std::string_view group_problem_name(GroupProblem p) noexcept;
[[nodiscard]] inline bool is_host_role(PeerRole r) noexcept { return r == PeerRole::SoleHost || r == PeerRole::GroupHost; }

struct DeviceMarks {
  std::set<Digest> online;
  std::set<Digest> roster_mismatch;
};

class PeerNode;

// A device's dial lock, held: one dial and its handshake per device at a time, whoever dials (the
// desktop, pairing, a join). The session a dial starts gives it back once its handshake has ended.
struct DialPermit {
  std::shared_ptr<base::AsyncMutex> lock;
  base::AsyncMutex::Guard held;  // declared after `lock`: given back before the lock can go
};

// The steps of opening a node, so that callers keep their own error codes.
enum class NodeOpenStep : std::uint8_t { Identity, Roster, Links, BlobService };
struct NodeOpenError {
  NodeOpenStep step = NodeOpenStep::Identity;
  PeerError error;
};

// What other areas plug into a node's opening: the blob download service (started at step 5); it
// may be left empty.
struct NodeSeams {
  std::function<tl::expected<void, PeerError>(const std::shared_ptr<PeerNode>&)> start_blob_service;
};

class PeerNode : public std::enable_shared_from_this<PeerNode> {
 public:
  // Loads the identity (made when missing), opens the roster chain and the hub, installs the node
  // hook, resumes the store's image rehash when one is pending, starts the message task on `ex`;
  // its store writes run on `pool`, which outlives the node. Blocks.
  [[nodiscard]] static tl::expected<std::shared_ptr<PeerNode>, NodeOpenError> open(
      const boost::asio::any_io_executor& ex, base::BlockingPool& pool, std::shared_ptr<store::Store> store,
      platform::CredentialStore& secrets, LinkConfig config, NodeSeams seams = {});
  // The same with an identity already loaded (the node test program, tests).
  [[nodiscard]] static tl::expected<std::shared_ptr<PeerNode>, NodeOpenError> open_with_identity(
      const boost::asio::any_io_executor& ex, base::BlockingPool& pool, std::shared_ptr<store::Store> store,
      PeerIdentity identity, LinkConfig config, NodeSeams seams = {});
  ~PeerNode();

  [[nodiscard]] const LinkConfig& config() const noexcept { return config_; }
  [[nodiscard]] const std::shared_ptr<store::Store>& store() const noexcept { return store_; }
  [[nodiscard]] const std::shared_ptr<RosterChain>& roster() const noexcept { return roster_; }
  [[nodiscard]] const std::shared_ptr<LinkHub>& links() const noexcept { return links_; }
  [[nodiscard]] const std::shared_ptr<PeerMediaState>& media() const noexcept { return media_; }
  [[nodiscard]] const std::shared_ptr<store::PeerSyncGate>& gate() const noexcept { return roster_->gate(); }

  // ---- queries ----
  [[nodiscard]] std::optional<NodeStatus> status() const;
  [[nodiscard]] PeerRole role() const;
  [[nodiscard]] std::optional<GroupProblem> group_problem() const;
  [[nodiscard]] std::vector<GroupDevice> list_devices() const;
  [[nodiscard]] std::string self_id_hex() const { return roster_->self_id_hex(); }
  [[nodiscard]] bool is_connected(const Digest& device) const { return links_->is_connected(device); }
  [[nodiscard]] base::CancelToken shutdown_token() const { return links_->shutdown_token(); }
  // Pairing and join work is refused once the node shuts down.
  [[nodiscard]] bool pairing_closed() const { return links_->shutdown_token().is_cancelled(); }

  // ---- group edits (blocking) ----
  [[nodiscard]] tl::expected<NodeStatus, PeerError> create_group();
  [[nodiscard]] tl::expected<Roster, PeerError> host_roster() const;
  [[nodiscard]] tl::expected<void, PeerError> add_member(std::span<const std::uint8_t> cert, std::string_view name,
                                                         std::string_view platform);
  [[nodiscard]] tl::expected<void, PeerError> remove_member(std::string_view device_id);
  [[nodiscard]] std::vector<SignedRoster> signed_roster_versions() const { return roster_->signed_versions(); }

  // ---- media ----
  [[nodiscard]] store::StoreResult<std::optional<ItemMediaSource>> item_media_source(std::string_view item_id) const;
  void cancel_item_download(std::string_view item_id);

  // ---- events ----
  [[nodiscard]] PeerEvents::Receiver events() const;
  void notify_event(PeerEvent event) const;
  [[nodiscard]] std::weak_ptr<PeerNode> downgrade() { return weak_from_this(); }

  // ---- session messages and device marks ----
  void apply_session_message(const SessionMessage& message);
  void remember_address(const Digest& device, const boost::asio::ip::tcp::endpoint& address) {
    links_->remember_address(device, address);
  }
  // The device's dial lock, made on its first dial; it stays for the node's life.
  [[nodiscard]] std::shared_ptr<base::AsyncMutex> dial_lock(const Digest& device);
  // The marks' mutex with both sets; empty roster_mismatch under it when the group changes under
  // the device (then send DevicesChanged).
  [[nodiscard]] std::unique_lock<base::Mutex> lock_group_ops() const { return std::unique_lock(marks_mu_); }
  [[nodiscard]] DeviceMarks& marks(const std::unique_lock<base::Mutex>&) { return marks_; }
  [[nodiscard]] DeviceMarks marks_copy() const;

  // ---- pairing runs, join requests and nearby hosts (pairing/node_pairing.cpp) ----
  [[nodiscard]] PairingTable& pairing_table() const noexcept { return *pairing_; }
  [[nodiscard]] PairingConfig pairing_config() const;
  void set_pairing_config(PairingConfig config);
  [[nodiscard]] tl::expected<PairingStatus, PeerError> pairing_status(const std::string& run_id) const;
  // Cancelled; a run that has ended keeps its outcome. Blocks when a new member must be removed.
  void cancel_pairing(const std::string& run_id);
  // The join-state mutex with what it guards; taken before the pairing table's, never after.
  [[nodiscard]] std::unique_lock<base::Mutex> lock_join_state() const { return std::unique_lock(join_mu_); }
  [[nodiscard]] JoinState& join_state(const std::unique_lock<base::Mutex>&) { return join_; }
  void upsert_nearby_host(const Digest& device, std::string_view name, std::string_view platform,
                          std::span<const boost::asio::ip::tcp::endpoint> addresses);
  void remove_nearby_host_not_self(const Digest& device);
  void remove_nearby_host(const Digest& device);
  [[nodiscard]] std::vector<NearbyHostView> nearby_hosts() const;
  [[nodiscard]] std::size_t other_devices_seen() const;
  void set_join_scan(bool on);
  struct HostAdvertisement {
    std::string name;
    std::string platform;
  };
  // Only on the group's host: its cleaned name and platform.
  [[nodiscard]] std::optional<HostAdvertisement> host_advertisement() const;
  // The host's answer to a join request; "only the host can do this" elsewhere (after every
  // request was refused), Expired for a request that is unknown, approved or past its deadline.
  [[nodiscard]] tl::expected<void, PeerError> respond_join_request(std::string_view request_id, bool allow);
  [[nodiscard]] std::vector<PendingJoinView> pending_join_requests() const;
  // Every request answered with `reason`; every open join run cancelled.
  void fail_join_requests(CloseReason reason);
  void drop_foreign_join_requests();
  // One advertised address of a pairing session: starts a dialled pairing task for every run
  // entered here that waits for that session (each address once per run, at most
  // max_dialled_addresses). True when at least one started.
  bool accept_pairing_input(std::string_view session, const boost::asio::ip::tcp::endpoint& address,
                            const DeviceId& device);
  // The pool and executor given to open: pairing and join tasks run there.
  [[nodiscard]] base::BlockingPool& blocking_pool() const noexcept { return *pool_; }
  [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return ex_; }

  // ---- pause and stop ----
  // Pausing waits for running gated jobs, then refuses new ones; the hub's flag follows.
  void set_sync_paused(bool paused);
  [[nodiscard]] bool sync_paused() const { return links_->sync_paused(); }
  // Cancels the media state's token, then the hub's stop token. The queries keep answering.
  void stop();

 private:
  PeerNode(LinkConfig config, std::shared_ptr<store::Store> store, std::shared_ptr<RosterChain> roster,
           std::shared_ptr<LinkHub> links, std::shared_ptr<PeerMediaState> media,
           std::shared_ptr<PeerEvents> events);
  // The pairing table's view of this node (it lives no longer than the node).
  [[nodiscard]] PairingHooks pairing_hooks();

  const LinkConfig config_;
  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<RosterChain> roster_;
  const std::shared_ptr<LinkHub> links_;
  const std::shared_ptr<PeerMediaState> media_;
  const std::shared_ptr<PeerEvents> events_;
  mutable base::Mutex marks_mu_;
  DeviceMarks marks_ GUARDED_BY(marks_mu_);
  std::unique_ptr<PairingTable> pairing_;
  mutable base::Mutex pairing_config_mu_;
  PairingConfig pairing_config_ GUARDED_BY(pairing_config_mu_);
  mutable base::Mutex join_mu_;
  JoinState join_ GUARDED_BY(join_mu_);
  base::Mutex dial_locks_mu_;
  std::map<Digest, std::shared_ptr<base::AsyncMutex>> dial_locks_ GUARDED_BY(dial_locks_mu_);
  base::BlockingPool* pool_ = nullptr;  // set once at open
  boost::asio::any_io_executor ex_;      // set once at open
};

// Sends on the node's event channel; dropped when nobody listens.
void notify_group_event(const PeerNode& node, PeerEvent event);

// The node's message task: roster changes become GroupChanged, session messages go to
// apply_session_message (on `pool`), one at a time in order. Ends at the node's stop or when the
// node is gone.
[[nodiscard]] base::Task<void> node_message_task(std::weak_ptr<PeerNode> node, RosterChangeReceiver changes,
                                                 std::shared_ptr<SessionMessageChannel> messages,
                                                 base::CancelToken stop, base::BlockingPool& pool);
// Starts node_message_task on `ex`, detached.
void start_node_message_task(const boost::asio::any_io_executor& ex, std::weak_ptr<PeerNode> node,
                             RosterChangeReceiver changes, std::shared_ptr<SessionMessageChannel> messages,
                             base::CancelToken stop, base::BlockingPool& pool);

// Host hand-over waits: true once the condition holds (at once when it already does), false when
// the chain is gone. Callers bound them (2 x grace_window) and report
// "the host did not hand over in time".
[[nodiscard]] base::Task<bool> wait_handover_done(std::shared_ptr<PeerNode> node, RosterChangeReceiver changes);
[[nodiscard]] base::Task<bool> wait_until_host(std::shared_ptr<PeerNode> node, RosterChangeReceiver changes,
                                               std::string device_id);

}  // namespace zorvane::peer
