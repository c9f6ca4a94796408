/*
 * Builds the peer node and ties its parts together: the roster of the group, the hub of links, the
 * media tables, the pairing table and the event channel. Opening runs in stages, each with its own
 * error step, and ends by starting the task that gets the hub's messages. apply_session_message
 * turns such a message into addresses, device marks, last-seen times and events. Status, role,
 * problem and device list are worked out on request from the roster, the hub and the marks, so
 * they are not stored and may differ from one call to the next.
 */
#include "core/peer/node.hpp"

#include <algorithm>

#include "base/expected_macros.hpp"
#include "core/peer/conn/frame_link.hpp"
#include "core/peer/pairing_flows.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/lan/peer_group_state.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/lan/operations.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/overloaded.hpp"

namespace zorvane::peer {

namespace {

// A clock set before the epoch gives 0 instead of a negative time.
std::int64_t now_or_zero() { return std::max<std::int64_t>(base::now_ms(), 0); }

// The node's side of the hub's hook. It holds the node weakly: a link that arrives after the node
// is gone is dropped without a reply.
class NodeHookImpl final : public NodeHook {
 public:
  explicit NodeHookImpl(std::weak_ptr<PeerNode> node) : node_(std::move(node)) {}
  // While a pairing run shows its code here (or an ended one is still remembered), and on the
  // group's host with no group problem until the node shuts down.
  bool accepts_pairing_links() override {
    const auto node = node_.lock();
    if (!node) return false;
    // This test comes before the role, so a node that is not a host can still take links while it
    // has a pairing run of its own.
    if (node->pairing_table().prune_ended(node->pairing_config().pairing_lifetime)) return true;
    // is_host_role gets the full role, so a group problem that makes it Blocked closes this path,
    // while NoPeers does not.
    return !node->pairing_closed() && is_host_role(node->role());
  }
  void take_pairing_link(FrameLink link, Frame first) override {
    auto node = node_.lock();
    if (!node) return;  // dropping the link closes the connection
    spawn_inbound_link(node, std::move(link), std::move(first));
  }

 private:
  std::weak_ptr<PeerNode> node_;
};

// Images still hashed under an earlier key (a quit, an error or a thread that could not start cut
// the last run short) are rehashed now; until then a copy of one is not found as a repeat. The
// worker runs on a thread of the store's own and does nothing when one runs already.
void resume_image_rehash(store::Store& store) {
  // A failed check is only logged: the node can open without the rehash, and the next open tries
  // again.
  auto pending = store::needs_image_rehash(store);
  if (!pending) {
    base::log_warn("peer: image rehash not resumed: " + pending.error().message());
    return;
  }
  if (*pending) store::start_image_rehash_worker(store);
}

}  // namespace

std::string_view group_problem_name(GroupProblem p) noexcept {
  switch (p) {
    case GroupProblem::NoPeers: return "no_peers";
    case GroupProblem::Removed: return "removed";
    case GroupProblem::RosterConflict: return "roster_conflict";
    case GroupProblem::GroupMoved: return "group_moved";
  }
  // Reached only by a value outside the enum. With no default case in the switch, a compiler can
  // warn when a new problem is not named here.
  return "no_peers";
}

// Members are initialised in the order of their declaration, not of this list. join_ reads
// roster_, so roster_ has to be declared before it.
PeerNode::PeerNode(LinkConfig config, std::shared_ptr<store::Store> store, std::shared_ptr<RosterChain> roster,
                   std::shared_ptr<LinkHub> links, std::shared_ptr<PeerMediaState> media,
                   std::shared_ptr<PeerEvents> events)
    : config_(std::move(config)),
      store_(std::move(store)),
      roster_(std::move(roster)),
      links_(std::move(links)),
      media_(std::move(media)),
      events_(std::move(events)),
      pairing_(std::make_unique<PairingTable>(pairing_hooks())),
      join_(roster_->self_id()) {}

PeerNode::~PeerNode() = default;

tl::expected<std::shared_ptr<PeerNode>, NodeOpenError> PeerNode::open(const boost::asio::any_io_executor& ex,
                                                                      base::BlockingPool& pool,
                                                                      std::shared_ptr<store::Store> store,
                                                                      platform::CredentialStore& secrets,
                                                                      LinkConfig config, NodeSeams seams) {
  // The identity comes from the store and the credential store together. A failure is reported
  // under the Identity step, before a roster or hub exists.
  auto identity = load_peer_identity(*store, secrets);
  if (!identity) {
    return tl::unexpected(NodeOpenError{NodeOpenStep::Identity, PeerError::identity(identity.error().message())});
  }
  return open_with_identity(ex, pool, std::move(store), std::move(*identity), std::move(config), std::move(seams));
}

tl::expected<std::shared_ptr<PeerNode>, NodeOpenError> PeerNode::open_with_identity(
    const boost::asio::any_io_executor& ex, base::BlockingPool& pool, std::shared_ptr<store::Store> store,
    PeerIdentity identity, LinkConfig config, NodeSeams seams) {
  // The roster takes over the identity, so the certificate, key and fingerprint for the hub are
  // read back from it below.
  auto roster = RosterChain::open(store, std::move(identity));
  if (!roster) return tl::unexpected(NodeOpenError{NodeOpenStep::Roster, PeerError::store(roster.error())});
  const PeerIdentity& id = (*roster)->identity();
  auto made = LinkHub::create(ex, store, *roster, LinkIdentity{id.cert, id.key}, id.fingerprint, config);
  if (!made) return tl::unexpected(NodeOpenError{NodeOpenStep::Links, PeerError::tls(made.error().message())});
  auto events = std::make_shared<PeerEvents>(kNodeEventCapacity);
  // The media callback holds the channel weakly, so the media state does not keep it alive. A
  // download event that comes after the channel is gone is dropped.
  std::weak_ptr<PeerEvents> weak_events = events;
  auto media = std::make_shared<PeerMediaState>(store, made->hub, [weak_events](MediaDownload d) {
    if (auto e = weak_events.lock()) e->send(PeerEvent(std::move(d)));
  });
  // The hub was given config above, so only now may it be moved away.
  std::shared_ptr<PeerNode> node(new PeerNode(std::move(config), store, *roster, made->hub, media, events));
  node->pool_ = &pool;
  node->ex_ = ex;
  // The seam gets the node itself, so pool_ and ex_ are set before it runs. A failure here returns
  // before the hook is set and the message task starts.
  if (seams.start_blob_service) {
    if (auto started = seams.start_blob_service(node); !started) {
      return tl::unexpected(NodeOpenError{NodeOpenStep::BlobService, std::move(started.error())});
    }
  }
  // Set once the node is complete, because from here on the hub can hand pairing links to it. The
  // hook's weak pointer avoids a cycle from node to hub to hook and back.
  node->links_->set_node_hook(std::make_shared<NodeHookImpl>(node));
  resume_image_rehash(*store);
  // The task gets the hub's message stream and stop token, so the cancel in stop() reaches it as
  // well.
  start_node_message_task(ex, node, node->roster_->subscribe(), std::move(made->messages),
                          node->links_->stop_token(), pool);
  return node;
}

std::optional<NodeStatus> PeerNode::status() const {
  // Head and roster are read one after the other, and a lack of either means there is no status to
  // give.
  const auto head = roster_->head();
  if (!head) return std::nullopt;
  const auto r = roster_->roster();
  if (!r) return std::nullopt;
  NodeStatus s;
  s.group = head->group;
  s.version = head->version;
  s.host = r->host;
  s.member_count = r->members.size();
  s.not_host = r->host != roster_->self_id_hex();
  s.handover_pending = roster_->handover_pending();
  // A failed read is not an error for the caller; joined_at just keeps its default.
  if (auto at = store::read_joined_at(*store_)) s.joined_at = *at;
  return s;
}

// The order of the tests ranks the problems: removal comes first, then a moved group, and both are
// reported even with live sessions. A live session rules out the remaining two. With none, a
// roster mismatch with a current member is a conflict, and otherwise the answer is NoPeers.
std::optional<GroupProblem> PeerNode::group_problem() const {
  if (!roster_->head()) return std::nullopt;
  if (roster_->self_removed()) return GroupProblem::Removed;
  if (roster_->others_moved()) return GroupProblem::GroupMoved;
  if (links_->has_sessions()) return std::nullopt;
  const auto r = roster_->roster();
  if (!r) return std::nullopt;
  base::MutexLock lock(marks_mu_);
  for (const Digest& d : marks_.roster_mismatch) {
    // A mark can outlast its device's membership, so marks of devices no longer in the roster are
    // passed over.
    if (roster_has_member(*r, base::hex_encode(d))) return GroupProblem::RosterConflict;
  }
  return GroupProblem::NoPeers;
}

PeerRole PeerNode::role() const {
  if (!roster_->head()) return PeerRole::NoGroup;
  // NoPeers does not block. A group of one has no sessions and so reports NoPeers, yet its device
  // must still come out as SoleHost.
  if (const auto p = group_problem(); p && *p != GroupProblem::NoPeers) return PeerRole::Blocked;
  const auto r = roster_->roster();
  if (!r) return PeerRole::GroupMember;
  const std::string& self = roster_->self_id_hex();
  if (r->host != self || !roster_has_member(*r, self)) return PeerRole::GroupMember;
  // The roster is known to contain this device here, so a size of 1 means it is alone.
  return r->members.size() == 1 ? PeerRole::SoleHost : PeerRole::GroupHost;
}

std::vector<GroupDevice> PeerNode::list_devices() const {
  const auto r = roster_->roster();
  if (!r) return {};
  const std::string& self = roster_->self_id_hex();
  auto loaded = roster_->load_seen();
  // The list goes on without the times: they are only shown beside the members.
  if (!loaded) base::log_warn("peer: last-seen times unreadable: " + loaded.error().message());
  const auto seen = loaded ? std::move(*loaded) : std::map<std::string, std::int64_t>{};
  std::vector<GroupDevice> out;
  {
    // Held over the whole loop, so the mismatch flags in one list come from a single state of the
    // marks. The last-seen times are loaded before it, which keeps the store read outside the
    // lock.
    base::MutexLock lock(marks_mu_);
    for (const Member& m : r->members) {
      GroupDevice d;
      if (const auto it = seen.find(m.id); it != seen.end()) d.last_seen = it->second;
      d.id = m.id;
      d.name = m.name;
      d.platform = m.platform;
      d.is_self = m.id == self;
      d.is_host = m.id == r->host;
      // A member whose id does not decode is still listed, with connected, roster_mismatch and
      // moved at their defaults.
      if (auto id = base::decode_hex_digest(m.id)) {
        d.connected = links_->is_connected(*id);
        d.roster_mismatch = marks_.roster_mismatch.contains(*id);
        d.moved = roster_->has_moved(*id);
      }
      out.push_back(std::move(d));
    }
  }
  // Puts this device first and leaves the others in roster order: B, self, C becomes self, B, C.
  std::stable_partition(out.begin(), out.end(), [](const GroupDevice& d) { return d.is_self; });
  return out;
}

tl::expected<NodeStatus, PeerError> PeerNode::create_group() {
  if (roster_->head()) return tl::unexpected(PeerError::of(PeerError::Kind::AlreadyInGroup));
  // The log is seeded before the group exists, so a failed seed returns with no group created.
  ZV_TRY(store::seed_peer_log(*store_), PeerError::store(error));
  ZV_TRY(roster_->create(), PeerError::store(error));
  // Pending join requests are answered by the pairing code once it exists; none can be held here.
  auto s = status();
  if (!s) return tl::unexpected(PeerError::of(PeerError::Kind::NotInGroup));
  return std::move(*s);
}

tl::expected<Roster, PeerError> PeerNode::host_roster() const {
  auto r = roster_->roster();
  if (!r) return tl::unexpected(PeerError::of(PeerError::Kind::NotInGroup));
  const std::string& self = roster_->self_id_hex();
  // Being named as host is not enough: the device must also be in the member list, the same test
  // that role() makes.
  if (r->host != self || !roster_has_member(*r, self)) return tl::unexpected(PeerError::of(PeerError::Kind::NotHost));
  return std::move(*r);
}

tl::expected<void, PeerError> PeerNode::add_member(std::span<const std::uint8_t> cert, std::string_view name,
                                                   std::string_view platform) {
  // Only the check matters here. The roster it returns is dropped, and an error ends the call
  // before anything is changed.
  ZV_TRY(host_roster());
  ZV_TRY(roster_->add_member(cert, name, platform), PeerError::store(error));
  return {};
}

tl::expected<void, PeerError> PeerNode::remove_member(std::string_view device_id) {
  ZV_ASSIGN_OR_RETURN(auto r, host_roster());
  // Gives an unknown id its own error, so it does not come back as a store failure.
  if (!roster_has_member(r, device_id)) return tl::unexpected(PeerError::of(PeerError::Kind::NoSuchDevice));
  ZV_TRY(roster_->remove_member(device_id), PeerError::store(error));
  return {};
}

store::StoreResult<std::optional<ItemMediaSource>> PeerNode::item_media_source(std::string_view item_id) const {
  return media_->peer_blob_source(item_id);
}

void PeerNode::cancel_item_download(std::string_view item_id) { media_->cancel_item_fetch(item_id); }

PeerEvents::Receiver PeerNode::events() const { return events_->subscribe(); }

void PeerNode::notify_event(PeerEvent event) const { events_->send(std::move(event)); }

void notify_group_event(const PeerNode& node, PeerEvent event) { node.notify_event(std::move(event)); }

DeviceMarks PeerNode::marks_copy() const {
  base::MutexLock lock(marks_mu_);
  return marks_;
}

// Applies one message to the state, then announces it. A listening message only updates the
// address and the downloads; opened and ended ones can also change the marks and last-seen times.
// The order value travels with the address, so a message handled late does not overwrite a newer
// address.
void PeerNode::apply_session_message(const SessionMessage& message) {
  const std::int64_t now = now_or_zero();
  bool devices_changed = false;
  std::visit(base::Overloaded{
                 [&](const SessionListening& l) {
                   media_->locked_map_insert(l.device, l.address, l.order);
                   // Downloads marked Unavailable get another chance, because a device may now be
                   // reachable. With the state gone, peer_blob_source looks at the live sessions
                   // again.
                   media_->forget_unavailable_downloads();
                 },
                 [&](const SessionOpened& o) {
                   // Without remember the address is not kept, but the session still counts for
                   // the downloads and marks below.
                   if (o.remember) media_->locked_map_insert(o.device, o.address, o.order);
                   media_->forget_unavailable_downloads();
                   {
                     base::MutexLock lock(marks_mu_);
                     marks_.online.insert(o.device);
                     // A session that opened shows that the earlier mismatch is over.
                     marks_.roster_mismatch.erase(o.device);
                   }
                   roster_->record_seen(o.device, now);
                   devices_changed = true;
                 },
                 [&](const SessionEnded& e) {
                   // The mismatch can be found on this side or be given by the peer as its reason
                   // for closing; both count the same.
                   const bool mismatch = e.end.kind == SessionEnd::Kind::RosterMismatch ||
                                         (e.end.kind == SessionEnd::Kind::PeerClosed && e.end.reason == CloseReason::RosterMismatch);
                   const bool member = roster_->member_status(e.device).kind == MemberStatusKind::Member;
                   bool left_online = false;
                   {
                     base::MutexLock lock(marks_mu_);
                     // The insert tells whether the mark is new, so a device that keeps failing
                     // the same way does not announce a change each time.
                     if (mismatch && member) devices_changed |= marks_.roster_mismatch.insert(e.device).second;
                     // A device may have more than one link. If two are open and one ends, it
                     // stays online, and the last-seen time is written only when the last one
                     // goes.
                     if (!links_->is_connected(e.device) && marks_.online.erase(e.device) > 0) {
                       left_online = true;
                       devices_changed = true;
                     }
                   }
                   if (left_online) roster_->record_seen(e.device, now);
                 },
             },
             message);
  // Sent after the state is updated, so a receiver that asks for the device list on this event
  // sees the new marks. The Session event goes out for each message, DevicesChanged only when
  // something shown in the list may have changed.
  notify_event(events::Session{message});
  if (devices_changed) notify_event(events::DevicesChanged{});
}

// Gives callers for the same device the same mutex, so their dials can take turns. dial_locks_mu_
// guards only the map and is released on return; the shared pointer keeps the mutex alive for the
// caller.
std::shared_ptr<base::AsyncMutex> PeerNode::dial_lock(const Digest& device) {
  base::MutexLock lock(dial_locks_mu_);
  auto& entry = dial_locks_[device];
  if (!entry) entry = std::make_shared<base::AsyncMutex>();
  return entry;
}

// The pause has to reach both the links and the roster's gate; setting one alone would leave them
// disagreeing.
void PeerNode::set_sync_paused(bool paused) {
  links_->set_sync_paused(paused);
  roster_->gate()->set_paused(paused);
}

// Only signals and does not wait: work that watches either token may still be running when this
// returns. The media token stops downloads, and the hub's token also reaches the message task
// started at open.
void PeerNode::stop() {
  media_->cancel().cancel();
  links_->stop_token().cancel();
}

}  // namespace zorvane::peer
