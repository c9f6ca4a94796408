// The LAN group commands: this device's LAN state, starting a group, leaving it, its device list,
// removing a device, asking for the host role, listening again and rebuilding the group. Each one
// but `peer_state` first makes sure the LAN runtime is open; a controller without a runtime (a
// record made by hand) answers as a device in no group.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/expected_macros.hpp"
#include "core/peer/media_state.hpp"
#include "base/text.hpp"
#include "core/peer/node.hpp"
#include "core/peer/pairing/join_host.hpp"
#include "core/peer/roster_chain.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/journal/peer_log.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "desktop/devices/device_names.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/peer_commands.hpp"
#include "desktop/bridge/peer_records.hpp"
#include "desktop/lan_runtime/peer_runtime.hpp"
#include "desktop/lan/lan_sync.hpp"

namespace zorvane::desktop::ipc {

void install_peer_group_commands();

namespace {

using NodePtr = std::shared_ptr<peer::PeerNode>;

// How long the open sessions get to end after this device said it leaves or moves.
constexpr std::chrono::milliseconds kStreamDrain{2000};

Failure command_failure(std::string_view code, std::string message) {
  return Failure(CommandError::direct(code, std::move(message)));
}
Failure not_in_group() { return command_failure("not_logged_in", "not in a group"); }
Failure local_failure(std::string text) { return command_failure("local", std::move(text)); }

std::shared_ptr<PeerLan> lan_of(const AsyncCall& call) {
  auto rt = call.inject.peer;
  return rt ? rt->lan : nullptr;
}

// The open runtime's node; a missing runtime counts as no group.
base::Task<tl::expected<NodePtr, Failure>> open_node(const AsyncCall& call) {
  auto lan = lan_of(call);
  if (!lan) co_return tl::unexpected(not_in_group());
  ZV_CO_ASSIGN_OR_RETURN(auto node, co_await lan->ensure_peer_runtime(),
      command_failure(error.code, std::move(error.message)));
  co_return std::move(node);
}

// The open runtime's node while this device is in a group; outside one, "not in a group".
base::Task<tl::expected<NodePtr, Failure>> open_group_node(const AsyncCall& call) {
  ZV_CO_ASSIGN_OR_RETURN(auto node, co_await open_node(call));
  if (!node->status()) co_return tl::unexpected(not_in_group());
  co_return std::move(node);
}

// ---- the records ----

std::optional<PeerProblem> problem_of(std::string_view word) {
  for (const auto& [value, text] : json::EnumWords<PeerProblem>::words) {
    if (text == word) return value;
  }
  return std::nullopt;
}

PeerGroupDto group_dto(const PeerGroupState& g) {
  return PeerGroupDto{g.role == "host" ? PeerGroupRole::Host : PeerGroupRole::Member, g.host_device_id,
                      g.device_count, g.local_bytes, g.handover == "pending" ? PeerHandover::Pending : PeerHandover::None};
}

PeerStateDto state_dto(const PeerState& s) {
  std::optional<PeerGroupDto> group;
  if (s.group) group = group_dto(*s.group);
  std::optional<PeerProblem> problem;
  if (s.problem) problem = problem_of(*s.problem);
  return peer_state_dto(std::move(group), problem);
}

// The group summary of the state after a change; none is "not in a group". The local byte count
// walks the data directory, so this runs on the blocking pool.
base::Task<BodyResult> group_summary(const AsyncCall& call, std::shared_ptr<PeerLan> lan, NodePtr node) {
  auto job = [lan, node]() -> tl::expected<PeerState, Failure> { return lan->build_peer_state(*node); };
  auto state = co_await run_blocking(call, std::move(job));
  if (!state) co_return tl::unexpected(std::move(state.error()));
  if (!state->group) co_return tl::unexpected(not_in_group());
  co_return json_value(group_dto(*state->group));
}

// After a group change: the role log, the join time, the advertising and the pages' state, with the
// saved member addresses emptied first when `forget_addresses`. It writes files and measures the
// data directory, so it runs on the blocking pool; the change itself is done by then.
base::Task<void> announce_group_change(const AsyncCall& call, std::shared_ptr<PeerLan> lan, NodePtr node,
                                       bool forget_addresses) {
  auto job = [lan, node, forget_addresses]() -> tl::expected<std::monostate, Failure> {
    if (forget_addresses) lan->forget_member_addresses();
    lan->group_changed(node);
    return std::monostate{};
  };
  (void)co_await run_blocking(call, std::move(job));
}

// ---- small pieces of the node ----

bool is_lower_hex_id(std::string_view id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<peer::Digest> digest_of(std::string_view id) {
  if (!is_lower_hex_id(id)) return std::nullopt;
  auto d = base::decode_hex_digest(id);
  if (!d) return std::nullopt;
  return *d;
}

bool is_desktop_platform(std::string_view platform) {
  const std::string lower = base::to_ascii_lower(platform);
  return lower == "windows" || lower == "macos" || lower == "linux";
}

// The member a leaving host hands its role to: another connected member of the latest roster,
// desktops before the rest, then the smaller id.
std::optional<peer::Digest> host_successor(const peer::PeerNode& node, const peer::Roster& roster) {
  struct Candidate {
    bool desktop;
    std::string id;
    peer::Digest digest;
  };
  std::vector<Candidate> candidates;
  for (const auto& m : roster.members) {
    if (m.id == node.self_id_hex()) continue;
    auto d = digest_of(m.id);
    if (!d || !node.roster()->is_member(*d) || !node.is_connected(*d)) continue;
    candidates.push_back(Candidate{is_desktop_platform(m.platform), m.id, *d});
  }
  if (candidates.empty()) return std::nullopt;
  const auto best = std::min_element(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.desktop != b.desktop) return a.desktop;
    return a.id < b.id;
  });
  return best->digest;
}

// How long a requested hand-over of the host role is awaited.
std::chrono::steady_clock::duration handover_wait(const peer::PeerNode& node) { return 2 * node.config().grace_window; }

// True when `wait` ended with true before `limit` passed.
base::Task<bool> bounded(base::Task<bool> wait, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(wait) || base::sleep_for(limit));
  co_return r.index() == 0 && std::get<0>(r);
}

// The record behind "roster_conflict" belongs to the group this device no longer holds.
void forget_group_marks(peer::PeerNode& node) {
  {
    auto lock = node.lock_group_ops();
    node.marks(lock).roster_mismatch.clear();
  }
  peer::notify_group_event(node, peer::events::GroupChanged{});
}

// ---- the bodies ----

// Never opens the group: without an open runtime both keys are null.
base::Task<BodyResult> peer_state(AsyncCall call) {
  auto lan = lan_of(call);
  if (!lan) co_return json_value(PeerStateDto{});
  auto job = [lan]() -> tl::expected<PeerState, Failure> { return lan->build_peer_state(); };
  auto state = co_await run_blocking(call, std::move(job));
  if (!state) co_return json_value(PeerStateDto{});
  co_return json_value(state_dto(*state));
}

base::Task<BodyResult> peer_enable_sync(AsyncCall call) {
  ZV_CO_ASSIGN_OR_RETURN(auto node, co_await open_node(call));
  auto lan = lan_of(call);
  auto create = [n = node]() -> tl::expected<std::monostate, Failure> {
    auto made = n->create_group();
    if (!made) return tl::unexpected(Failure(command_error_code(made.error())));
    peer::cancel_join_requests(*n);
    return std::monostate{};
  };
  auto created = co_await run_blocking(call, std::move(create));
  if (!created) co_return tl::unexpected(std::move(created.error()));
  base::log_info("peer: sync enabled, this device hosts a new group");
  co_await announce_group_change(call, lan, node, false);
  co_return co_await group_summary(call, lan, node);
}

base::Task<BodyResult> peer_list_devices(AsyncCall call) {
  auto lan = lan_of(call);
  if (!lan) co_return std::string("[]");
  ZV_CO_ASSIGN_OR_RETURN(auto node, co_await open_node(call));
  auto list = [n = node]() -> tl::expected<std::vector<peer::GroupDevice>, Failure> { return n->list_devices(); };
  ZV_CO_ASSIGN_OR_RETURN(auto devices, co_await run_blocking(call, std::move(list)));
  const auto rows = peer_device_dtos(devices);
  if (auto names = call.services->device_names.get()) {
    std::vector<ListedDevice> listed;
    for (const auto& r : rows) listed.push_back(ListedDevice{r.id, r.name, r.platform});
    auto remember = [names, listed = std::move(listed)]() -> tl::expected<bool, Failure> { return names->merge(listed); };
    (void)co_await run_blocking(call, std::move(remember));
  }
  co_return json_value(rows);
}

base::Task<BodyResult> peer_remove_device(AsyncCall call) {
  const std::string device = call.text(0);
  ZV_CO_ASSIGN_OR_RETURN(auto node, co_await open_node(call));
  if (!node->status()) co_return tl::unexpected(not_in_group());
  // Any spelling of this device's own id is refused: leaving is its own command.
  if (names_this_device(device, node->self_id_hex())) {
    co_return tl::unexpected(command_failure("bad_request", "use leave_sync for this device"));
  }
  auto remove = [n = node, device]() -> tl::expected<std::monostate, Failure> {
    ZV_TRY(n->remove_member(device), Failure(command_error_code(error)));
    return std::monostate{};
  };
  auto removed = co_await run_blocking(call, std::move(remove));
  if (!removed) co_return tl::unexpected(std::move(removed.error()));
  base::log_info("peer: removed device " + device.substr(0, 8));
  co_return null_value();
}

base::Task<BodyResult> peer_make_this_device_host(AsyncCall call) {
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_node(call));
  auto node = opened;
  const auto status = node->status();
  if (!status) co_return tl::unexpected(not_in_group());
  if (!status->not_host) co_return tl::unexpected(command_failure("bad_request", "already the host"));
  const auto roster = node->roster()->roster();
  if (!roster) co_return tl::unexpected(not_in_group());
  bool confirmed = roster->host == node->self_id_hex();
  if (!confirmed) {
    const auto host = digest_of(roster->host);
    if (!host) co_return tl::unexpected(command_failure("bad_request", "no such device in the list"));
    auto changes = node->roster()->subscribe();
    if (!node->is_connected(*host) ||
        !node->links()->send_to_device(*host, {peer::Frame{peer::Frame::HostRequest{}}}, std::nullopt)) {
      co_return tl::unexpected(command_failure("host_not_connected", "the host is not connected"));
    }
    confirmed = co_await bounded(peer::wait_until_host(node, std::move(changes), node->self_id_hex()),
                                 handover_wait(*node));
  }
  base::log_info(confirmed ? "peer: this device is the host now" : "peer: host role requested, not confirmed yet");
  co_return null_value();
}

base::Task<BodyResult> peer_leave_sync(AsyncCall call) {
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_group_node(call));
  auto node = opened;
  auto lan = lan_of(call);

  std::string outcome = "was not in a group";
  const bool held = node->roster()->roster().has_value();
  if (held) {
    const auto roster = *node->roster()->roster();
    std::optional<peer::Digest> tell;
    if (roster.host != node->self_id_hex()) {
      outcome = "member";
      tell = digest_of(roster.host);
    } else {
      outcome = "host, role not handed over";
      if (const auto successor = host_successor(*node, roster)) {
        const std::string successor_id = base::hex_encode(*successor);
        auto changes = node->roster()->subscribe();
        auto hand_over = [node, successor_id]() -> tl::expected<std::monostate, Failure> {
          ZV_TRY(node->roster()->make_host(successor_id), local_failure(error.message()));
          return std::monostate{};
        };
        auto handed = co_await run_blocking(call, std::move(hand_over));
        if (!handed) co_return tl::unexpected(std::move(handed.error()));
        if (co_await bounded(peer::wait_handover_done(node, std::move(changes)), handover_wait(*node))) {
          outcome = "host role handed to " + successor_id.substr(0, 8);
          tell = successor;
        }
      }
    }
    const auto left = peer::SessionEnd::of(peer::SessionEnd::Kind::Left);
    if (tell) (void)node->links()->send_to_device(*tell, {peer::Frame{peer::Frame::Leave{}}}, left);
    node->links()->broadcast_frame({}, left);
    co_await peer::wait_peer_streams_drained(node->links(), kStreamDrain);
    auto leave = [node]() -> tl::expected<std::monostate, Failure> {
      ZV_TRY(node->roster()->leave(), local_failure(error.message()));
      peer::cancel_join_requests(*node);
      return std::monostate{};
    };
    auto gone = co_await run_blocking(call, std::move(leave));
    if (!gone) co_return tl::unexpected(std::move(gone.error()));
  }
  // The shared items are hashed again with the local key; a job that did not finish is reported
  // with the run-time's description.
  auto drop_key = [store = node->store()]() -> tl::expected<std::monostate, std::string> {
    ZV_TRY(store::clear_peer_hash_key(*store), error.message());
    return std::monostate{};
  };
  ZV_CO_ASSIGN_OR_RETURN(auto dropped, co_await run_blocking_raw(call, std::move(drop_key)),
      local_failure("invalid argument: " + error));
  if (!dropped) co_return tl::unexpected(local_failure(std::move(dropped.error())));
  if (held) forget_group_marks(*node);

  base::log_info("peer: left sync (" + outcome + ")");
  co_await announce_group_change(call, lan, node, true);
  co_return null_value();
}

base::Task<BodyResult> peer_retry_listen(AsyncCall call) {
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_group_node(call));
  auto node = opened;
  auto lan = lan_of(call);
  bool listening = lan->listen().port.has_value();
  if (!listening) listening = lan->start_listening(node);
  // Whatever the outcome, the device makes itself known again and looks for the others.
  const auto mdns = call.inject.peer->mdns;
  auto refresh = [lan, node, mdns]() -> tl::expected<std::monostate, Failure> {
    lan->clear_advertise_failed();
    lan->refresh_advertising(true);
    if (mdns) mdns->browse();
    lan->dial_members(node);
    lan->emit_state(node);
    return std::monostate{};
  };
  (void)co_await run_blocking(call, std::move(refresh));
  if (!listening) co_return tl::unexpected(command_failure("lan_listen_failed", "could not listen"));
  // The advertiser's calls go to the mDNS daemon: one that does not answer is named, not waited for.
  if (mdns && !co_await mdns->applied_within(peer::kAdvertiserWait)) {
    co_return tl::unexpected(command_failure("lan_listen_failed", std::string(peer::kMdnsDaemonSilent)));
  }
  co_return null_value();
}

base::Task<BodyResult> peer_rebuild_group(AsyncCall call) {
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_group_node(call));
  auto node = opened;
  auto lan = lan_of(call);

  // The members learn that this device has left their group before its sessions end.
  if (const auto head = node->roster()->head()) {
    ZV_CO_ASSIGN_OR_RETURN(auto notice, peer::sign_moved_notice(head->group, node->roster()->identity()),
        local_failure(error.message()));
    node->links()->broadcast_frame({peer::Frame{peer::Frame::Moved{std::move(notice)}}}, std::nullopt);
    co_await peer::wait_peer_streams_drained(node->links(), kStreamDrain);
  }
  auto rebuild = [node]() -> tl::expected<std::monostate, Failure> {
    ZV_TRY(store::seed_peer_log(*node->store()), local_failure(error.message()));
    ZV_TRY(node->roster()->create(), local_failure(error.message()));
    peer::cancel_join_requests(*node);
    return std::monostate{};
  };
  auto rebuilt = co_await run_blocking(call, std::move(rebuild));
  if (!rebuilt) co_return tl::unexpected(std::move(rebuilt.error()));
  forget_group_marks(*node);
  if (!node->status()) co_return tl::unexpected(not_in_group());

  base::log_info("peer: group rebuilt, this device hosts the new group");
  co_await announce_group_change(call, lan, node, true);
  co_return co_await group_summary(call, lan, node);
}

}  // namespace

void install_peer_group_commands() {
  register_async_body("peer_state", peer_state);
  register_async_body("peer_enable_sync", peer_enable_sync);
  register_async_body("peer_leave_sync", peer_leave_sync);
  register_async_body("peer_list_devices", peer_list_devices);
  register_async_body("peer_remove_device", peer_remove_device);
  register_async_body("peer_make_this_device_host", peer_make_this_device_host);
  register_async_body("peer_retry_listen", peer_retry_listen);
  register_async_body("peer_rebuild_group", peer_rebuild_group);
}

}  // namespace zorvane::desktop::ipc
