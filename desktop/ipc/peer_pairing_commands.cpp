// The LAN pairing and join commands of the settings page: showing a code, entering one, following
// and cancelling a run, and asking a nearby host to let this device join (with the host's answer).
// The runs themselves live in the node's pairing table; these bodies start, read and end them.
//
// The typed input, the code and the link are secrets: they are never logged, and every buffer of
// ours that held them is wiped before it is released. A record without a LAN runtime (a hand-made
// test record) answers as a device outside any group.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/peer/node.hpp"
#include "core/peer/pairing/join_tasks.hpp"
#include "core/peer/pairing_input.hpp"
#include "core/peer/pairing_table.hpp"
#include "core/peer/pairing/pairing_tasks.hpp"
#include "core/store/media/hash_keys.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "crypto/pairing.hpp"
#include "crypto/pairing_code.hpp"
#include "crypto/pairing_session.hpp"
#include "desktop/bridge/account_records.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/peer_commands.hpp"
#include "desktop/bridge/peer_records.hpp"
#include "desktop/lan_runtime/peer_runtime.hpp"
#include "desktop/lan/lan_sync.hpp"
#include "proto/pair_link.hpp"
#include "proto/pairing_code.hpp"

namespace zorvane::desktop::ipc {

// Connects the settings page to the LAN node: the bodies open the runtime through open_lan and
// then start, read or end a run, switch the nearby-host scan, or answer a join request. Showing a
// code, entering one and asking to join each build a LanPairing, insert it into the pairing table
// under a new ULID and spawn work on the node's executor. They return without waiting for the
// outcome, which the page follows through the status command. Writes to store or roster go through
// run_blocking.
void install_peer_pairing_commands();

namespace {

using NodePtr = std::shared_ptr<peer::PeerNode>;
using peer::PairingFailureKind;

// The failures below funnel into this one: a kind becomes a PairingFailure, that a PeerError, and
// command_error_code turns it into what the page receives.
Failure peer_failure(const peer::PeerError& e) { return Failure(command_error_code(e)); }
Failure pairing_failure(peer::PairingFailure f) { return peer_failure(peer::PeerError::pairing(std::move(f))); }
Failure pairing_failure(PairingFailureKind k) { return pairing_failure(peer::failure_of(k)); }
// Used by the commands that would have to start a run. Reads and cancels answer without a runtime
// as if there were nothing to list or end.
Failure no_runtime() { return Failure(CommandError::direct("internal", "LAN sync is not running")); }

// The desktop's LAN runtime and its node, opened when it is not open yet.
struct Opened {
  // Owning pointers: a body that keeps an Opened holds the record, the controller and the node
  // alive across its own co_awaits.
  std::shared_ptr<PeerRuntime> rt;
  std::shared_ptr<PeerLan> lan;
  NodePtr node;
};

// None (and no failure) when the record carries no LAN runtime.
base::Task<tl::expected<std::optional<Opened>, Failure>> open_lan(const AsyncCall& call) {
  // The caller gets one of three outcomes: a failure, an empty optional, or an open node. `call`
  // is taken by reference, which holds because each body awaits this task at once while its own
  // frame keeps the call.
  auto rt = call.inject.peer;
  if (!rt || !rt->lan) co_return std::optional<Opened>{};
  auto lan = rt->lan;
  ZV_CO_ASSIGN_OR_RETURN(auto node, co_await lan->ensure_peer_runtime(),
      Failure(CommandError::direct(error.code, error.message)));
  co_return Opened{std::move(rt), std::move(lan), std::move(node)};
}

// The node stops taking part in pairing once it is stopped (the application closes).
bool pairing_closed(const peer::PeerNode& node) { return node.shutdown_token().is_cancelled(); }

// A clock set before 1970 counts as 0. Without the max, -5 would turn into 18446744073709551611,
// and an expiry computed from it would be meaningless.
std::uint64_t wall_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(base::now_ms(), 0)); }

// The group's LAN hash key exists before a host pairs a device in; a store error is "local".
base::Task<tl::expected<void, Failure>> ensure_hash_key(const AsyncCall& call, const NodePtr& node) {
  // The store may block, so the work leaves the coroutine's thread. The job captures the store
  // pointer itself and so does not depend on the caller's frame.
  auto job = [store = node->store()]() -> tl::expected<std::monostate, Failure> {
    ZV_TRY(store::ensure_peer_hash_key(*store), Failure(CommandError::direct("local", error.message())));
    return std::monostate{};
  };
  auto r = co_await run_blocking(call, std::move(job));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return tl::expected<void, Failure>{};
}

// Ends every run in the table with Cancelled (an ended run keeps its end). Ending a run may take
// a new member out of the roster again, so it runs on the blocking pool.
base::Task<tl::expected<void, Failure>> end_all_runs(const AsyncCall& call, const NodePtr& node) {
  // Must finish before the caller inserts its own run: the job ends whatever ids the table holds
  // when it runs, and would cancel the new run as well. The node is captured by value, so it lives
  // until the job is done.
  auto job = [node]() -> std::monostate {
    for (const auto& id : node->pairing_table().run_ids()) node->pairing_table().end_with(id, PairingFailureKind::Cancelled);
    return std::monostate{};
  };
  auto r = co_await run_blocking(call, std::move(job));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return tl::expected<void, Failure>{};
}

// Empty for text that is not hex and for any length other than 32 bytes (64 digits). The length
// check also guards the copy into the fixed-size id.
std::optional<peer::DeviceId> device_id_of_hex(std::string_view hex) {
  auto bytes = base::hex_decode(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  peer::DeviceId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

NearbyHostsDto nearby_records(const peer::PeerNode& node) {
  NearbyHostsDto out;
  for (auto& h : node.nearby_hosts()) out.hosts.push_back(NearbyHostDto{h.id, h.name, h.platform});
  out.other_devices = node.other_devices_seen();
  return out;
}

std::vector<JoinRequestDto> join_request_records(const peer::PeerNode& node) {
  std::vector<JoinRequestDto> out;
  for (auto& r : node.pending_join_requests()) {
    out.push_back(JoinRequestDto{r.id, r.device_id, r.name, r.platform, r.verify_code,
                                 static_cast<std::int64_t>(r.expires_at_ms)});
  }
  return out;
}

// ---- pairing by code ----

// What the shown code needs besides the run: the shown form and the link, wiped when dropped.
struct ShownSecrets {
  proto::PairingCodeDisplay display;
  std::string link;
  ShownSecrets() = default;
  // Not copyable, so no second copy of the link can escape the wipe.
  ShownSecrets(const ShownSecrets&) = delete;
  ShownSecrets& operator=(const ShownSecrets&) = delete;
  // Runs on every way out of the command, failures included, so the return paths need no wipe of
  // their own for the link.
  ~ShownSecrets() { wipe_string(link); }
};

// A code is shown in one of two positions: a host shows it to take a new device in (`existing`),
// and a device in no group shows it to be taken in. A member of someone else's group is refused,
// since only the host may add devices.
base::Task<BodyResult> peer_pairing_show(AsyncCall call) {
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_lan(call));
  if (!opened) co_return tl::unexpected(no_runtime());
  const NodePtr node = opened->node;

  const auto address = opened->lan->listen_address();
  if (pairing_closed(*node)) co_return tl::unexpected(pairing_failure(PairingFailureKind::Backgrounded));
  const peer::PeerRole role = node->role();
  if (role == peer::PeerRole::GroupMember) co_return tl::unexpected(peer_failure(peer::PeerError::of(peer::PeerError::Kind::NotHost)));
  const bool existing = peer::is_host_role(role);
  if (existing) {
    ZV_CO_TRY(co_await ensure_hash_key(call, node));
  }

  auto code = crypto::generate_pairing_code();
  if (!code) co_return tl::unexpected(pairing_failure(peer::internal_failure(code.error().message())));
  ShownSecrets shown;
  shown.display = proto::format_pairing_code(*code);
  // Derived from the code alone, so the device that enters the same code arrives at the same
  // session id without further exchange. It has to be taken here, because the code is moved into
  // the run later.
  const auto session_id = crypto::derive_pair_session_id(*code);
  std::optional<crypto::PairingSession> session;
  if (existing) {
    // The session gets a copy of the code, since the original still goes into the link and the
    // run. When a new device shows the code, no session is made here and the run's field stays
    // empty.
    ZV_CO_ASSIGN_OR_RETURN(auto made, crypto::PairingSession::create(proto::PairingCode(*code), crypto::ShowMode::ExistingShows),
        pairing_failure(peer::internal_failure(error.message())));
    session.emplace(std::move(made));
  }

  std::optional<std::string> server;
  std::optional<proto::Fingerprint> fingerprint;
  // Address and fingerprint enter the link together or not at all. When nothing listens, the link
  // carries just the code.
  if (address) {
    server = "https://" + endpoint_text(*address);
    fingerprint = device_id_of_hex(node->self_id_hex());
  }
  auto link = proto::PairLink::format(proto::pairing_code_str(*code), server, fingerprint);
  if (!link) co_return tl::unexpected(pairing_failure(peer::internal_failure(link.error().message())));
  shown.link = std::move(*link);
  // Moving a string may leave its characters behind, for example when a short text is stored
  // inside the object itself, so the source is wiped as well.
  wipe_string(*link);

  const std::uint64_t started = wall_ms();
  const std::string run_id = base::new_ulid(static_cast<std::int64_t>(started));
  const peer::PairingConfig config = node->pairing_config();

  // Older runs end only now, after code, session and link were made, so an attempt that fails
  // earlier leaves them running. It also has to come before the insert, or the new run would be
  // cancelled with them.
  ZV_CO_TRY(co_await end_all_runs(call, node));
  auto run = peer::LanPairing::make(session_id, std::move(*code), true, config, started);
  // Exactly one of the two flags is true here: a showing host sets this_is_existing, a showing
  // newcomer sets new_device_shows.
  run.new_device_shows = !existing;
  run.this_is_existing = existing;
  run.session = std::move(session);
  // Read before the run is moved into the table.
  const std::uint64_t expires_at = run.expires_at_ms;
  node->pairing_table().insert(run_id, std::move(run));

  // The run is already in the table when the events go out, so a listener that looks up its id
  // finds it.
  node->notify_event(peer::events::PairingAdvertised{peer::session_hex(session_id)});
  node->notify_event(peer::events::PairingChanged{run_id});
  peer::spawn_pairing_run(node->executor(), node->blocking_pool(), node, run_id, config.pairing_lifetime);
  base::log_info("peer: pairing " + run_id + " started (code shown)");

  PeerPairingShowDto dto;
  dto.pairing_id = run_id;
  dto.code = std::string(shown.display.as_text());
  dto.link = shown.link;
  dto.expires_at_ms = static_cast<std::int64_t>(expires_at);
  co_return json_value(dto);
}

base::Task<BodyResult> peer_pairing_enter(AsyncCall call) {
  // Takes the text out of the arguments and wipes what the move may have left there. From here on
  // `input` is the buffer to look after: the returns before parsing wipe it themselves.
  std::string input = std::move(std::get<std::string>(call.args[0]));
  wipe_string(std::get<std::string>(call.args[0]));
  if (auto ok = check_pairing_input(input); !ok) {
    wipe_string(input);
    co_return tl::unexpected(Failure(std::move(ok.error())));
  }
  // Written out without the macro used elsewhere, because that would return on failure without
  // wiping `input`.
  auto opened = co_await open_lan(call);
  if (!opened || !*opened) {
    wipe_string(input);
    if (!opened) co_return tl::unexpected(std::move(opened.error()));
    co_return tl::unexpected(no_runtime());
  }
  const NodePtr node = (*opened)->node;

  auto parsed = peer::parse_peer_pairing_input(input);
  // Wiped before the result is looked at, so text that failed to parse is covered too.
  wipe_string(input);
  if (!parsed) co_return tl::unexpected(peer_failure(peer::PeerError::of(peer::PeerError::Kind::NotPairingInput)));
  if (pairing_closed(*node)) co_return tl::unexpected(pairing_failure(PairingFailureKind::Backgrounded));
  const peer::PeerRole role = node->role();
  if (role == peer::PeerRole::GroupMember) co_return tl::unexpected(peer_failure(peer::PeerError::of(peer::PeerError::Kind::NotHost)));
  if (peer::is_host_role(role)) {
    ZV_CO_TRY(co_await ensure_hash_key(call, node));
  }

  auto code = crypto::parse_pairing_code(proto::pairing_code_str(parsed->code));
  // The parser has made its own code by now. Wiping the parsed one before the check covers both
  // outcomes.
  parsed->code.wipe();
  if (!code) co_return tl::unexpected(pairing_failure(peer::internal_failure("invalid pairing code")));
  const auto session_id = crypto::derive_pair_session_id(*code);
  const std::string session = peer::session_hex(session_id);

  const std::uint64_t started = wall_ms();
  const std::string run_id = base::new_ulid(static_cast<std::int64_t>(started));
  const peer::PairingConfig config = node->pairing_config();
  auto run = peer::LanPairing::make(session_id, std::move(*code), false, config, started);
  // Input with a direct address also carries the fingerprint of the device behind it. The run is
  // tied to that device before it enters the table.
  if (parsed->direct) run.target_peer = parsed->direct->fingerprint;
  node->pairing_table().insert(run_id, std::move(run));

  peer::spawn_pairing_run(node->executor(), node->blocking_pool(), node, run_id, config.pairing_lifetime);
  node->pairing_table().broadcast_change(run_id);
  // These calls name the session and not the run, so the run has to be inserted first. The result
  // is ignored: the run has started, and a device that cannot be used now does not fail the
  // command.
  if (parsed->direct) (void)node->accept_pairing_input(session, parsed->direct->address, parsed->direct->fingerprint);
  base::log_info("peer: pairing " + run_id + " started (code entered)");

  // Devices already found advertising this session are dialled now; later ones by the runtime.
  for (const auto& found : (*opened)->lan->pairing_advertisers(session)) {
    (void)node->accept_pairing_input(session, found.address, found.device);
  }
  // Asks for further advertisers once the known ones are taken up. Without an mDNS service the run
  // has to do with those.
  if ((*opened)->rt->mdns) (*opened)->rt->mdns->browse();
  co_return json_value(PairingIdDto{run_id});
}

base::Task<BodyResult> peer_pairing_status(AsyncCall call) {
  const std::string id = call.text(0);
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_lan(call));
  // Without a runtime there are no runs, so whatever id was given is unknown.
  if (!opened) co_return tl::unexpected(peer_failure(peer::PeerError::of(peer::PeerError::Kind::NoSuchPairing)));
  const NodePtr node = opened->node;
  auto status = node->pairing_status(id);
  if (!status) co_return tl::unexpected(peer_failure(status.error()));
  const auto group = node->status();
  // True only with a group whose status is not marked not_host, so a device in no group counts as
  // not hosting.
  const bool hosts = group && !group->not_host;
  co_return json_value(peer_pairing_status_dto(*status, hosts));
}

base::Task<BodyResult> peer_pairing_cancel(AsyncCall call) {
  const std::string id = call.text(0);
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_lan(call));
  // There is nothing to cancel, which counts as done. The result of cancel_pairing below is not
  // looked at either, so the page gets null in both cases.
  if (!opened) co_return null_value();
  // Ending a run may take its new member out of the roster again: a blocking write.
  auto job = [node = opened->node, id]() -> std::monostate {
    node->cancel_pairing(id);
    return std::monostate{};
  };
  auto r = co_await run_blocking(call, std::move(job));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return null_value();
}

// ---- joining a nearby host ----

base::Task<BodyResult> peer_join_scan_start(AsyncCall call) {
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_lan(call));
  if (!opened) co_return json_value(NearbyHostsDto{});
  const NodePtr node = opened->node;
  // Set before the rescan, so the node is already in scan mode when the first answers come in.
  node->set_join_scan(true);
  // A fresh registration and browse, so that hosts answer the new queries at once. They go to the
  // mDNS daemon: one that does not answer is named, not waited for.
  if (const auto mdns = opened->rt->mdns) {
    mdns->rescan();
    if (!co_await mdns->applied_within(peer::kAdvertiserWait)) {
      co_return tl::unexpected(Failure(CommandError::direct("unavailable", std::string(peer::kMdnsDaemonSilent))));
    }
  }
  // Holds the hosts known at this moment. Answers to the queries just sent may arrive later, so
  // the list can be empty at first.
  co_return json_value(nearby_records(*node));
}

base::Task<BodyResult> peer_join_scan_stop(AsyncCall call) {
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_lan(call));
  if (opened) (opened)->node->set_join_scan(false);
  co_return null_value();
}

base::Task<BodyResult> peer_join_request(AsyncCall call) {
  const std::string host_text = call.text(0);
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_lan(call));
  if (!opened) co_return tl::unexpected(no_runtime());
  const NodePtr node = opened->node;

  if (pairing_closed(*node)) co_return tl::unexpected(pairing_failure(PairingFailureKind::Backgrounded));
  const peer::PeerRole role = node->role();
  // Hosts are refused as well as members: only a device in no group may ask to join one.
  if (role == peer::PeerRole::GroupHost || role == peer::PeerRole::GroupMember) {
    co_return tl::unexpected(peer_failure(peer::PeerError::of(peer::PeerError::Kind::AlreadyInGroup)));
  }
  ZV_CO_ASSIGN_OR_RETURN(auto host_hex, read_host_id(host_text), Failure(std::move(error)));
  const auto host = device_id_of_hex(host_hex);
  if (!host) co_return tl::unexpected(peer_failure(peer::PeerError::of(peer::PeerError::Kind::NoSuchDevice)));

  peer::JoinTarget target;
  target.host = *host;
  std::pair<std::string, std::string> named;
  {
    // Name and addresses are copied out inside this block so that the lock is gone before the next
    // co_await. Held across it, the lock would block others for as long as the coroutine is
    // suspended.
    auto lock = node->lock_join_state();
    const auto& hosts = node->join_state(lock).nearby.hosts;
    const auto it = hosts.find(*host);
    if (it != hosts.end() && !it->second.addresses.empty()) {
      target.addresses = it->second.addresses;
      named = {it->second.name, it->second.platform};
    }
  }
  // Covers two cases at once: a host that was not seen nearby, and one seen without an address. In
  // both the target was left unfilled.
  if (target.addresses.empty()) co_return tl::unexpected(peer_failure(peer::PeerError::of(peer::PeerError::Kind::NoSuchDevice)));

  ZV_CO_TRY(co_await end_all_runs(call, node));
  const peer::PairingConfig config = node->pairing_config();
  // There is no code to derive a session id from in a join, so it is random and the run gets an
  // empty code.
  peer::PairSessionBytes session_id{};
  base::random_bytes(session_id);
  const std::uint64_t started = wall_ms();
  auto run = peer::LanPairing::make(session_id, proto::PairingCode{}, false, config, started);
  // The run waits for the host's answer; until then it reports the join deadline as its expiry.
  run.phase = peer::RunPhase::WaitingApproval;
  run.join_run = true;
  run.this_is_existing = false;
  run.new_device_shows = false;
  run.target_peer = *host;
  run.peer = std::move(named);
  run.link_tasks = 1;
  // Replaces the expiry that make() was given the config for. With a start at 1000000 ms and a
  // join lifetime of 60 s, the page would see 1060000.
  run.expires_at_ms =
      started + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(config.join_lifetime).count());
  target.run_id = base::new_ulid(static_cast<std::int64_t>(started));
  // Copied out for the timer task before the run moves into the table.
  base::CancelToken token = run.cancel;
  node->pairing_table().insert(target.run_id, std::move(run));
  node->pairing_table().broadcast_change(target.run_id);

  // Kept apart because `target` is moved into the join task, while the timer, the log line and the
  // reply still need the id.
  const std::string id = target.run_id;
  const auto& ex = node->executor();
  base::spawn(ex, peer::join_task(node, node->blocking_pool(), std::move(target)),
              boost::asio::detached);
  base::spawn(ex,
              peer::join_expiry_timer(node, node->blocking_pool(), id, config.join_lifetime,
                                      config.pairing_lifetime, std::move(token)),
              boost::asio::detached);
  // Logs just the first eight characters of the host's id.
  base::log_info("peer: pairing " + id + " started (join request to " + host_text.substr(0, 8) + ")");
  co_return json_value(id);
}

base::Task<BodyResult> peer_join_requests(AsyncCall call) {
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_lan(call));
  if (!opened) co_return json_value(std::vector<JoinRequestDto>{});
  co_return json_value(join_request_records(*opened->node));
}

base::Task<BodyResult> peer_join_respond(AsyncCall call) {
  const std::string request_id = call.text(0);
  const bool allow = call.flag(1);
  ZV_CO_ASSIGN_OR_RETURN(auto opened, co_await open_lan(call));
  if (!opened) co_return tl::unexpected(peer_failure(peer::PeerError::of(peer::PeerError::Kind::NotHost)));
  const NodePtr node = opened->node;
  // When the node is closing, the join requests still waiting are turned down first, so the
  // devices that asked are not left without an answer. The page then gets the same refusal as a
  // device that is no host.
  if (pairing_closed(*node)) {
    node->fail_join_requests(peer::CloseReason::JoinRejected);
    co_return tl::unexpected(peer_failure(peer::PeerError::of(peer::PeerError::Kind::NotHost)));
  }
  ZV_CO_TRY(node->respond_join_request(request_id, allow), peer_failure(error));
  base::log_info("peer: join request " + request_id + (allow ? " allowed" : " refused"));
  co_return null_value();
}

}  // namespace

// The names are what callers use to reach the bodies. Changing one here means changing it wherever
// the command is invoked.
void install_peer_pairing_commands() {
  register_async_body("peer_pairing_show", peer_pairing_show);
  register_async_body("peer_pairing_enter", peer_pairing_enter);
  register_async_body("peer_pairing_status", peer_pairing_status);
  register_async_body("peer_pairing_cancel", peer_pairing_cancel);
  register_async_body("peer_join_scan_start", peer_join_scan_start);
  register_async_body("peer_join_scan_stop", peer_join_scan_stop);
  register_async_body("peer_join_request", peer_join_request);
  register_async_body("peer_join_requests", peer_join_requests);
  register_async_body("peer_join_respond", peer_join_respond);
}

}  // namespace zorvane::desktop::ipc
