/*
 * Runs this device's side of a LAN sync group on top of a peer node. ensure_peer_runtime opens the
 * node once, then starts an event thread, a listener, advertising and browsing, and dials the
 * members. The event thread reads node events and mDNS messages and turns them into log lines,
 * saved addresses, new dials and UI events, while each dial runs as its own task on the executor.
 * Pieces of shared state have their own mutexes, and lifecycle_mu_ puts the start-up of an opened
 * node and shutdown one after the other. Two JSON files in the data directory carry the member
 * addresses and the join time from one run to the next.
 */
#include "desktop/lan_runtime/peer_runtime.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/mutex.hpp"
#include "base/thread.hpp"
#include "base/text.hpp"
#include "core/peer/session.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"

namespace zorvane::desktop {

// One field list serves both directions: load reads peer-joined.json through it and save_join_time
// writes it, so the names "key" and "at" are part of the file's format.
template <json::SelfOf<Joined> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("key", v.key), json::field("at", v.at));
}

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::tcp;
using base::LogLevel;

// None when the file cannot be opened. An empty file gives an empty string: inserting nothing sets
// failbit on `s`, which is not looked at, and the JSON parse in load then decides.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

// Eight random bytes become sixteen hex digits. The constructor draws them, so each PeerLan object
// has its own label.
std::string make_label() {
  std::array<std::uint8_t, 8> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes.fill(0);
  return base::hex_encode(bytes);
}

// Sixty-four digits make the 32 bytes of a digest. The decoded size is checked again because the
// copy below writes into `d` without a bound of its own.
std::optional<peer::Digest> digest_of_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto bytes = base::hex_decode(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  peer::Digest d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

// Reads back what endpoint_text wrote. The split is at the last colon, so "[::1]:4000" gives host
// "[::1]" and port 4000, while "::1:4000" without brackets is refused because its host part still
// holds a colon.
std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host(text.substr(0, colon));
  const std::string port_text(text.substr(colon + 1));
  // Digits alone and at most five of them keep std::stoul from throwing. A value such as 70000
  // gets through here and is refused by the range check below.
  if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(port_text);
  if (port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  // Takes address literals; a host name is an error here and is not looked up. The error-code form
  // keeps a bad saved entry from throwing.
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

std::string_view problem_word(peer::GroupProblem p) {
  return peer::group_problem_name(p);
}

}  // namespace

// Four bytes, thus eight hex digits, for log lines. Two devices could share them, so the maps and
// the dialling use the whole digest.
std::string short_device_id(const peer::Digest& id) {
  return base::hex_encode(std::span<const std::uint8_t>(id.data(), 4));
}

// An IPv6 address gets brackets so that its own colons cannot be taken for the one before the
// port. The text is saved to peer-addresses.json, so parse_endpoint must keep accepting whatever
// is produced here.
std::string endpoint_text(const tcp::endpoint& e) {
  const auto port = std::to_string(e.port());
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + port;
  return e.address().to_string() + ":" + port;
}

// 0 is no group, 1 a group without a problem, 2 a group with no peers, 3 any other problem;
// "listen_failed" gives 3. The word "no_peers" must stay equal to the one build_peer_state sets.
int lan_state_code(const PeerState& state) noexcept {
  if (!state.group) return 0;
  if (!state.problem) return 1;
  return *state.problem == "no_peers" ? 2 : 3;
}

// The smallest rank wins, and false sorts before true: first the address the route uses, then one
// outside the link-local 169.254 range, then the lowest number. With no route known, a list of one
// link-local address, one starting with 192 and one starting with 10 gives the last. A route
// source that is not in the list has no effect, and equal input in another order gives the same
// choice.
std::optional<address_v4> choose_listen_address(const std::vector<address_v4>& addresses,
                                                std::optional<address_v4> route_source) {
  if (addresses.empty()) return std::nullopt;
  auto rank = [&](const address_v4& a) {
    const bool not_route = !(route_source && *route_source == a);
    const bool link_local = (a.to_uint() & 0xFFFF0000u) == 0xA9FE0000u;
    return std::tuple(not_route, link_local, a.to_uint());
  };
  return *std::min_element(addresses.begin(), addresses.end(),
                           [&](const address_v4& x, const address_v4& y) { return rank(x) < rank(y); });
}

// Connecting a UDP socket sends no packet: the kernel just picks the route and binds the matching
// local address, which is then read back. The destination lies in a range reserved for
// documentation and need not exist. Without an IPv4 route the connect fails and the answer is
// none.
std::optional<address_v4> route_source_address() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(boost::asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.connect(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("192.0.2.1"), 9), ec);
  if (ec) return std::nullopt;
  auto local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  return local.address().to_v4();
}

// Adds up the regular files below `dir`. It is a best effort: a directory that cannot be opened
// gives 0, a file whose size cannot be read is left out, and an error while stepping on ends the
// walk with the total so far. The cost grows with the number of files, and build_peer_state pays
// it at each call made inside a group.
std::uint64_t data_dir_size(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code e2;
    // Links must be dropped before the regular-file check, which follows them and would add the
    // size of a target that may lie elsewhere or be counted already.
    if (entry.is_symlink(e2)) {
      if (entry.is_directory(e2)) it.disable_recursion_pending();
      continue;
    }
    // The depth test limits this to the directory "lan" directly under `dir`; one of the same name
    // further down is counted.
    if (it.depth() == 0 && entry.path().filename() == "lan" && entry.is_directory(e2)) {
      it.disable_recursion_pending();
      continue;
    }
    if (entry.is_regular_file(e2)) {
      const auto size = entry.file_size(e2);
      if (!e2) total += size;
    }
  }
  return total;
}

// ---- construction and the data files ----

PeerLan::PeerLan(PeerLanParts parts) : parts_(std::move(parts)), mdns_label_(make_label()) {
  // start_event_loop moves this handle out, so the first loop gets the channel and a later call
  // would find null.
  mdns_events_ = parts_.mdns_events;
}

// After shutdown has joined the thread, loop_ is empty and nothing is left to do. The event thread
// takes a strong handle for each message, so it can be the one that drops the last handle and runs
// this destructor; a plain join would then wait for itself.
PeerLan::~PeerLan() {
  base::MutexLock g(loop_mu_);
  if (loop_.joinable()) {
    loop_.request_stop();
    base::join_unless_self(loop_);
  }
}

// The object must be owned by a shared_ptr from the start, because opening, dialling and the event
// loop use shared_from_this and weak_from_this. A file that is missing or does not parse leaves
// its value empty and is no error. The node is not opened here: node() is null until
// ensure_peer_runtime succeeds.
std::shared_ptr<PeerLan> PeerLan::load(PeerLanParts parts) {
  std::shared_ptr<PeerLan> rt(new PeerLan(std::move(parts)));
  const auto& dir = rt->parts_.data_dir;
  if (auto text = read_whole(dir / "peer-addresses.json")) {
    if (auto map = json::from_json<std::map<std::string, std::string>>(*text)) {
      base::MutexLock lock(rt->addresses_mu_);
      rt->member_addresses_ = std::move(*map);
    }
  }
  if (auto text = read_whole(dir / "peer-joined.json")) {
    if (auto joined = json::from_json<Joined>(*text)) {
      base::MutexLock lock(rt->joined_mu_);
      rt->joined_ = std::move(*joined);
    }
  }
  return rt;
}

// The caller holds addresses_mu_, also during the write, so that the files follow each other in
// the order of the changes. A failure is only logged: the map in memory stays right, and the next
// change writes the whole of it again.
void PeerLan::save_member_addresses_locked() {
  auto text = json::to_json(member_addresses_);
  if (!text) {
    log(LogLevel::Warn, "peer: could not save member addresses: " + text.error().message);
    return;
  }
  if (auto r = base::write_file_atomically(parts_.data_dir / "peer-addresses.json", *text); !r) {
    log(LogLevel::Warn, std::string("peer: could not save member addresses: ") + std::strerror(r.error().error));
  }
}

void PeerLan::remember_member_address(const peer::Digest& id, const tcp::endpoint& address) {
  const auto key = base::hex_encode(id);
  const auto text = endpoint_text(address);
  base::MutexLock g(addresses_mu_);
  auto [it, inserted] = member_addresses_.try_emplace(key, text);
  // try_emplace leaves an existing entry as it was, so this compares with the old address.
  // Reconnecting at the same address thus costs no file write.
  if (!inserted && it->second == text) return;
  it->second = text;
  save_member_addresses_locked();
}

void PeerLan::forget_member_addresses() {
  base::MutexLock g(addresses_mu_);
  member_addresses_.clear();
  save_member_addresses_locked();
}

// Ties a time to the exact set of devices in the group. The key is the group and the sorted ids,
// such as "g:a,b"; while it is unchanged the stored time is returned, and when device c appears
// the key becomes "g:a,b,c" and the time is taken anew. Outside a group it returns none and leaves
// the stored value alone.
std::optional<std::int64_t> PeerLan::save_join_time(const peer::PeerNode& node) {
  const auto status = node.status();
  if (!status) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& d : node.list_devices()) ids.push_back(d.id);
  // Without a fixed order, the same devices listed differently would make another key and reset
  // the time.
  std::sort(ids.begin(), ids.end());
  std::string key = status->group + ":";
  for (std::size_t i = 0; i < ids.size(); ++i) key += (i ? "," : "") + ids[i];
  base::MutexLock g(joined_mu_);
  if (joined_ && joined_->key == key) return joined_->at;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t at = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  Joined fresh{key, at};
  auto text = json::to_json(fresh);
  if (!text) {
    log(LogLevel::Warn, "peer: could not save the join time: " + text.error().message);
  } else if (auto r = base::write_file_atomically(parts_.data_dir / "peer-joined.json", *text); !r) {
    log(LogLevel::Warn, std::string("peer: could not save the join time: ") + std::strerror(r.error().error));
  }
  // Set even when the write failed, so that this run keeps giving one answer; the next run then
  // starts from whatever the file held before.
  joined_ = std::move(fresh);
  return at;
}

// ---- small queries ----

std::shared_ptr<peer::PeerNode> PeerLan::node() const {
  // Callers get their own handle and use the node after the lock is released. It is null until
  // open_peer_group publishes the node; shutdown stops the node but does not clear it here.
  base::MutexLock g(node_mu_);
  return node_;
}
PeerListen PeerLan::listen() const {
  base::MutexLock g(listen_mu_);
  return listen_;
}
std::map<std::string, std::string> PeerLan::member_addresses() const {
  base::MutexLock g(addresses_mu_);
  return member_addresses_;
}
std::optional<Joined> PeerLan::joined() const {
  base::MutexLock g(joined_mu_);
  return joined_;
}
bool PeerLan::dialing(const peer::Digest& id) const {
  // True from dial_member's insert until the dial task ends, including its pauses between passes.
  base::MutexLock g(dialing_mu_);
  return dialing_.contains(id);
}
std::shared_ptr<peer::BlobDownloads> PeerLan::blob_downloads() const {
  base::MutexLock g(blobs_mu_);
  return blobs_;
}
bool PeerLan::in_group() const {
  auto n = node();
  return n && n->status().has_value();
}
std::optional<std::int64_t> PeerLan::refresh_join_time() {
  auto n = node();
  if (!n) return std::nullopt;
  return save_join_time(*n);
}
void PeerLan::set_pairing_session(std::optional<std::string> session) {
  base::MutexLock g(session_mu_);
  pairing_session_ = std::move(session);
}

std::vector<PeerLan::PairingAdvertiser> PeerLan::pairing_advertisers(std::string_view session) const {
  base::MutexLock g(advertisers_mu_);
  auto it = pairing_advertisers_.find(std::string(session));
  if (it == pairing_advertisers_.end()) return {};
  return it->second;
}

// ---- advertising inputs ----

peer::ListenState PeerLan::listen_state() const {
  base::MutexLock g(listen_mu_);
  return peer::ListenState{listen_.port.has_value(), listen_.port.value_or(0)};
}
std::optional<std::string> PeerLan::pairing_session() const {
  base::MutexLock g(session_mu_);
  return pairing_session_;
}
// Stricter than in_group: a device that was removed, or whose group has moved, still has a status
// but does not count here. No problem at all compares unequal to both values and so counts as
// usable.
bool PeerLan::in_usable_group() const {
  auto n = node();
  if (!n || !n->status()) return false;
  const auto problem = n->group_problem();
  return problem != peer::GroupProblem::Removed && problem != peer::GroupProblem::GroupMoved;
}
std::optional<peer::MdnsHostPart> PeerLan::host_advertisement() const {
  auto n = node();
  if (!n) return std::nullopt;
  auto host = n->host_advertisement();
  if (!host) return std::nullopt;
  return peer::MdnsHostPart{host->name, host->platform};
}
peer::MdnsDeviceId PeerLan::device_id() const {
  auto n = node();
  if (!n) return {};
  return digest_of_hex(n->self_id_hex()).value_or(peer::MdnsDeviceId{});
}

// This object is itself the source of the advert's inputs: the call reads the listening port, the
// pairing session, the group and the host part through the methods above. Whoever changes one of
// them must call this afterwards, or the network keeps seeing the old advert.
void PeerLan::refresh_advertising(bool force) {
  if (!parts_.mdns) return;
  const PeerLog& sink = parts_.log;
  peer::refresh_advertising(advert_, *this, *parts_.mdns, force, sink);
}

// ---- UI events ----

void PeerLan::set_app_handle(PeerUiSink sink) {
  base::MutexLock g(sink_mu_);
  ui_sink_ = std::move(sink);
}

// The sink is copied and then called without the lock, so it may take its time or install another
// sink without a deadlock. It runs on the caller's thread, and an event that comes before a sink
// is set is dropped.
void PeerLan::emit_ui_event(PeerUiEvent event) const {
  PeerUiSink sink;
  {
    base::MutexLock g(sink_mu_);
    sink = ui_sink_;
  }
  if (sink) sink(std::move(event));
}

void PeerLan::emit_state(const std::shared_ptr<peer::PeerNode>& node) const {
  emit_ui_event(peer_ui::GroupChanged{build_peer_state(*node)});
  emit_ui_event(peer_ui::DevicesChanged{node->list_devices()});
}

PeerState PeerLan::build_peer_state() const {
  auto n = node();
  if (!n) return {};
  return build_peer_state(*n);
}

// Outside a group the state is empty. Inside one, a single problem is reported, by rank: what the
// node itself finds wrong, other than having no peers, then a failed listener, then the lack of
// peers. The size is measured afresh by walking the data directory, so this does not belong on a
// thread that must not block.
PeerState PeerLan::build_peer_state(const peer::PeerNode& node) const {
  const auto status = node.status();
  if (!status) return {};
  PeerState state;
  state.group = PeerGroupState{status->not_host ? "member" : "host", status->host, status->member_count,
                               data_dir_size(parts_.data_dir), status->handover_pending ? "pending" : "none"};
  const auto problem = node.group_problem();
  if (problem && *problem != peer::GroupProblem::NoPeers) {
    state.problem = std::string(problem_word(*problem));
  } else if (listen().failed) {
    state.problem = "listen_failed";
  } else if (problem == peer::GroupProblem::NoPeers) {
    // Failed advertising matters here only while there are no peers, where it is the likelier
    // thing to tell: NoPeers with advertise_failed_ set gives "listen_failed". With peers
    // connected it is not reported.
    state.problem = advertise_failed_.load() ? "listen_failed" : "no_peers";
  }
  return state;
}

void PeerLan::log_peer_role(const peer::PeerNode& node) {
  const auto status = node.status();
  std::optional<std::pair<std::string, std::uint64_t>> key;
  if (status) key.emplace(status->group, status->version);
  {
    // Compared and replaced under one lock, since the opening and the event thread can both get
    // here for the same roster version and one line is enough.
    base::MutexLock g(role_mu_);
    if (last_role_ == key) return;
    last_role_ = key;
  }
  if (!status) {
    log(LogLevel::Info, "peer: not in a group");
    return;
  }
  log(LogLevel::Info, "peer: roster version " + std::to_string(status->version) + " (group " +
                          status->group.substr(0, 8) + ", " + std::to_string(status->member_count) +
                          " device(s), host " + status->host.substr(0, 8) + ", this device " +
                          (status->not_host ? "member" : "host") + ")");
}

// The hook goes to the blocking pool because it may work on the store. It is posted at the opening
// and at each group change, not just on the first entry, so it has to bear being run again.
void PeerLan::lan_mode_seen(const peer::PeerNode& node) {
  if (!parts_.lan_mode_entered || !node.status()) return;
  if (!parts_.pool->post(parts_.lan_mode_entered)) {
    log(LogLevel::Warn, "peer: could not apply the LAN defaults: the run-time is stopping");
  }
}

// The event can come several times for a run that has already ended; notified_ lets the outcome be
// logged once per run id. The UI event is sent each time, also for phases in between.
void PeerLan::pairing_changed(const std::shared_ptr<peer::PeerNode>& node, const std::string& run_id) {
  if (auto status = node->pairing_status(run_id);
      status && (status->phase == peer::RunPhase::Done || status->phase == peer::RunPhase::Failed)) {
    bool first = false;
    {
      base::MutexLock g(notified_mu_);
      first = notified_.insert(run_id).second;
    }
    if (first) {
      if (status->phase == peer::RunPhase::Done) {
        const bool new_device = !status->this_is_existing.value_or(false);
        log(LogLevel::Info, "peer: pairing " + run_id + " done (" + (new_device ? "joined" : "added a device") + ")");
      } else {
        const std::string failure = status->failure ? "Some(" + status->failure->debug() + ")" : "None";
        log(LogLevel::Info, "peer: pairing " + run_id + " failed: " + failure);
      }
    }
  }
  emit_ui_event(peer_ui::PairingChanged{run_id});
}

// The result has three cases: none when each request was seen before, an empty inner value when
// there is a new one too soon after the last named notice, and a name otherwise. If one was shown
// at time t, a new request before t + kJoinNoticeQuiet gives the empty inner value, and one at
// exactly that time is named. Of several new requests the first gives the name.
std::optional<std::optional<std::string>> next_join_notice(JoinNotices& notices,
                                                          const std::vector<peer::PendingJoinView>& requests,
                                                          std::chrono::steady_clock::time_point now) {
  const bool recent = notices.last_shown && now - *notices.last_shown < kJoinNoticeQuiet;
  const peer::PendingJoinView* fresh = nullptr;
  for (const auto& r : requests) {
    if (!notices.seen.contains(r.id)) {
      fresh = &r;
      break;
    }
  }
  std::set<std::string> ids;
  for (const auto& r : requests) ids.insert(r.id);
  // Replaced, not added to: ids no longer pending are forgotten, which keeps the set small, and
  // all the current ones count as seen even if another was named.
  notices.seen = std::move(ids);
  if (!fresh) return std::nullopt;
  // This is an outer value holding an empty inner one, unlike the nullopt above: the caller still
  // sends a notice, but without a device name.
  if (recent) return std::optional<std::string>{};
  // Moved forward by named notices alone, so a stream of requests cannot stretch the quiet time
  // without end.
  notices.last_shown = now;
  return std::optional<std::string>{fresh->name};
}

// The notice is worked out before the list is moved into its event, and the lock is released
// before any event goes out. The full list is sent even when nothing in it is new, since a request
// may have gone away.
void PeerLan::join_requests_changed(const std::shared_ptr<peer::PeerNode>& node) {
  auto requests = node->pending_join_requests();
  std::optional<std::optional<std::string>> notice;
  {
    base::MutexLock g(join_notices_mu_);
    notice = next_join_notice(join_notices_, requests, parts_.now());
  }
  emit_ui_event(peer_ui::JoinRequestsChanged{std::move(requests)});
  if (!notice) return;
  log(LogLevel::Info, "peer: a device asks to join");
  emit_ui_event(peer_ui::JoinRequestNotice{std::move(*notice)});
}

// Does what handle_event does for GroupChanged, except that it does not dial the members. The
// advert is refreshed and the join time saved before the UI hears of the change.
void PeerLan::group_changed(const std::shared_ptr<peer::PeerNode>& node) {
  lan_mode_seen(*node);
  log_peer_role(*node);
  (void)save_join_time(*node);
  refresh_advertising(false);
  emit_state(node);
}

// ---- opening ----

base::Task<tl::expected<std::shared_ptr<peer::PeerNode>, PeerCommandError>> PeerLan::ensure_peer_runtime() {
  // An early answer only. A shutdown can still come while the node opens, so open_peer_group
  // checks again under lifecycle_mu_.
  if (closing_.load()) co_return tl::unexpected(PeerCommandError{"app_closing", "Zorvane is closing"});
  co_return co_await open_peer_group();
}

base::Task<tl::expected<std::shared_ptr<peer::PeerNode>, PeerCommandError>> PeerLan::open_peer_group() {
  if (auto n = node()) co_return n;
  auto guard = co_await open_lock_.lock();
  // Another caller may have finished the opening while this one waited for open_lock_; without
  // this second look there would be two nodes.
  if (auto n = node()) co_return n;

  auto self = shared_from_this();
  auto open = [self] {
    peer::NodeSeams seams;
    if (self->parts_.start_blob_service) {
      seams.start_blob_service = [self](const std::shared_ptr<peer::PeerNode>& n) -> tl::expected<void, peer::PeerError> {
        auto started = self->parts_.start_blob_service(self->parts_.executor, n, *self->parts_.pool);
        base::MutexLock g(self->blobs_mu_);
        self->blobs_ = std::move(started);
        return {};
      };
    }
    return peer::PeerNode::open(self->parts_.executor, *self->parts_.pool, self->parts_.store, *self->parts_.keychain,
                                self->parts_.settings.node, std::move(seams));
  };
  // The opening blocks, so it runs on the pool, and `self` in the lambda keeps this object alive
  // meanwhile. Two failures are kept apart below: the outer one means the pool did not complete
  // the work, the inner one is the node's own error with the step it failed at.
  auto opened = co_await parts_.pool->run(open);
  tl::expected<std::shared_ptr<peer::PeerNode>, PeerCommandError> result;
  if (!opened) {
    result = tl::unexpected(PeerCommandError{"internal", std::string(base::blocking_error_message(opened.error()))});
  } else if (!*opened) {
    const auto& err = opened->error();
    std::string code = "internal";
    std::string text = err.error.message();
    switch (err.step) {
      // open_group_at_launch tries again for the code "secret" and stops at the others, so this
      // mapping decides which failures are retried. The prefix is added only when the text lacks
      // it, so that it does not appear twice.
      case peer::NodeOpenStep::Identity:
        code = "secret";
        if (!text.starts_with("device identity unavailable: ")) text = "device identity unavailable: " + text;
        break;
      case peer::NodeOpenStep::Roster: code = "local"; break;
      case peer::NodeOpenStep::Links:
      case peer::NodeOpenStep::BlobService: code = "internal"; break;
    }
    result = tl::unexpected(PeerCommandError{code, text});
  }
  if (!result) {
    // A keyring that cannot answer is warned of once; the opening is tried again by the next
    // command and by the launch task's retry, and the log would otherwise fill with one line each.
    const bool identity = result.error().code == "secret";
    // For other errors the || stops before the exchange, so they are logged each time and leave
    // the flag as it was.
    if (!identity || !identity_warned_.exchange(true)) {
      log(LogLevel::Warn, "peer: could not open the group: " + result.error().message);
    }
    co_return result;
  }
  identity_warned_.store(false);
  auto node = **opened;
  // A shutdown that came while the node was opening has found no node to stop: this one is stopped
  // here and nothing is started for it. Past this check, a shutdown waits until all is started.
  base::MutexLock lifecycle(lifecycle_mu_);
  if (closing_.load()) {
    node->stop();
    co_return tl::unexpected(PeerCommandError{"app_closing", "Zorvane is closing"});
  }
  {
    base::MutexLock g(node_mu_);
    // Must be set before start_event_loop, whose thread ends for good if it takes a message while
    // node() is null.
    node_ = node;
  }
  lan_mode_seen(*node);
  // The loop takes its event source before the listener and the dials start, so that the sessions
  // they open have a reader.
  start_event_loop(node);
  (void)start_listening(node);
  log_peer_role(*node);
  // After start_listening, because the advert carries the port that was really bound. A listener
  // that failed does not stop the opening: members can still be dialled, and the state shows the
  // problem.
  refresh_advertising(false);
  if (parts_.mdns) parts_.mdns->browse();
  dial_members(node);
  emit_state(node);
  co_return node;
}

// Leaves the outcome in listen_, where the state and the advert read it: a port on success, or no
// port and the failed mark.
bool PeerLan::start_listening(const std::shared_ptr<peer::PeerNode>& node) {
  const auto wanted = parts_.settings.listen_port;
  auto fail = [&](const std::string& text) {
    log(LogLevel::Warn, "peer: could not listen on port " + std::to_string(wanted) + ": " + text);
    base::MutexLock g(listen_mu_);
    listen_ = PeerListen{std::nullopt, true};
    return false;
  };
  if (node->sync_paused()) return fail("peer sync is paused");
  auto acceptor = std::make_shared<tcp::acceptor>(parts_.executor);
  auto bind = [&](std::uint16_t port) {
    boost::system::error_code ec;
    // The second attempt reuses the acceptor, which may still be open from the first. The steps
    // after this run only while there is no error, so the first failure is the one returned.
    if (acceptor->is_open()) acceptor->close(ec);
    const tcp::endpoint at(parts_.settings.node.bind_address, port);
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  auto ec = bind(wanted);
  // Only a busy port gets a second try, with port 0, for which the system picks a free one. That
  // is why the port reported from here on is read from the socket and not taken from `wanted`.
  if (ec == boost::asio::error::address_in_use) ec = bind(0);
  if (ec) return fail(ec.message());
  const auto local = acceptor->local_endpoint(ec);
  if (ec) return fail(ec.message());
  node->links()->set_listen_port(local.port());
  base::spawn(parts_.executor, peer::accept_loop(node, *parts_.pool, acceptor), boost::asio::detached);
  log(LogLevel::Info, "peer: listening on port " + std::to_string(local.port()));
  base::MutexLock g(listen_mu_);
  listen_ = PeerListen{local.port(), false};
  return true;
}

// None while not listening. An address from the settings goes before detection; otherwise the
// candidates come from the mDNS backend and the route decides between them.
std::optional<tcp::endpoint> PeerLan::listen_address() const {
  const auto port = listen().port;
  if (!port) return std::nullopt;
  if (parts_.settings.advertised_ipv4) return tcp::endpoint(*parts_.settings.advertised_ipv4, *port);
  if (!parts_.mdns_backend) return std::nullopt;
  auto chosen = choose_listen_address(peer::local_ipv4_addresses(*parts_.mdns_backend), route_source_address());
  if (!chosen) return std::nullopt;
  return tcp::endpoint(*chosen, *port);
}

// ---- the event loop ----

void PeerLan::start_event_loop(const std::shared_ptr<peer::PeerNode>& node) {
  auto events = node->events();
  std::shared_ptr<base::UnboundedChannel<peer::DiscoveryMsg>> discovery;
  {
    base::MutexLock g(events_mu_);
    discovery = std::exchange(mdns_events_, nullptr);
  }
  // A strong handle held by the thread would keep the runtime alive for as long as the thread
  // runs, and its destructor, which stops the thread, would never be reached.
  std::weak_ptr<PeerLan> weak = weak_from_this();
  base::MutexLock g(loop_mu_);
  // One signal that both sources notify: the thread sleeps until either has something, or until
  // it is told to stop, and then reads each without waiting, events first as they came.
  auto ready = std::make_shared<base::Signal>();
  // The hooks are moved into the thread's closure below, so that they live as long as the loop
  // that waits on `ready`.
  auto events_sent = events.notify_on_send(ready);
  base::SignalSet::Hook discovery_sent;
  if (discovery) discovery_sent = discovery->notify_on_send(ready);
  ready->notify();  // what either holds already
  loop_ = std::jthread([weak, events = std::move(events), discovery, ready, events_sent = std::move(events_sent),
                        discovery_sent = std::move(discovery_sent)](std::stop_token stop) mutable {
    while (ready->wait(stop)) {
      // One wake-up may stand for many messages, so the loop goes on until a round finds no event.
      // Each round takes at most one event and then all waiting discovery messages, and a stop
      // request is looked at between them.
      bool more = true;
      while (more && !stop.stop_requested()) {
        more = false;
        auto got = events.try_recv();
        if (got) {
          auto rt = weak.lock();
          auto node = rt ? rt->node() : nullptr;
          if (!node) return;
          rt->handle_event(node, *got);
          more = true;
        } else if (got.error().kind == base::BroadcastRecvError::Kind::Lagged) {
          auto rt = weak.lock();
          auto node = rt ? rt->node() : nullptr;
          if (!node) return;
          rt->emit_state(node);
          more = true;
        } else if (got.error().kind == base::BroadcastRecvError::Kind::Closed) {
          return;
        }
        while (discovery && !stop.stop_requested()) {
          auto msg = discovery->try_recv();
          if (!msg) break;
          auto rt = weak.lock();
          auto node = rt ? rt->node() : nullptr;
          if (!node) return;
          rt->handle_discovery(node, *msg);
        }
      }
    }
  });
}

// Called on the event thread. Anything that is not one of the named kinds is a device's advert: it
// updates the nearby hosts, the pairing sessions and the known addresses, and may lead to a dial.
void PeerLan::handle_discovery(const std::shared_ptr<peer::PeerNode>& node, const peer::DiscoveryMsg& msg) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, peer::DiscoveryMsg::Gone>) {
          node->remove_nearby_host(m.device_id);
        } else if constexpr (std::is_same_v<M, peer::DiscoveryMsg::NetworkChanged>) {
          log(LogLevel::Info, "peer: network changed");
          // Forced, since the advert's content may be the same while the network it must be
          // announced on is another. The members are dialled again because addresses that failed
          // before may now be reachable.
          refresh_advertising(true);
          dial_members(node);
        } else if constexpr (std::is_same_v<M, peer::DiscoveryMsg::Advertised>) {
          log(LogLevel::Info, "peer: advertising on the network");
          if (advertise_failed_.exchange(false)) emit_state(node);
        } else if constexpr (std::is_same_v<M, peer::DiscoveryMsg::AdvertiseFailed>) {
          log(LogLevel::Warn, "peer: advertising failed: " + m.text);
          // The exchange sets the flag before the state is built, which reads it, and lets a
          // repeated failure pass without sending the same state again.
          if (!advertise_failed_.exchange(true)) emit_state(node);
        } else {
          const auto& txt = m.txt;
          const auto id_hex = base::hex_encode(txt.device_id);
          if (id_hex == node->self_id_hex()) return;
          if (txt.host) {
            node->upsert_nearby_host(txt.device_id, txt.host->name, txt.host->platform, txt.addresses);
          } else {
            node->remove_nearby_host_not_self(txt.device_id);
          }
          if (txt.session) {
            {
              // Recorded before the session is offered to the node, so that pairing_advertisers
              // can also answer for a session nobody here has asked about yet. mDNS repeats
              // itself, so the same address and device are stored once.
              base::MutexLock g(advertisers_mu_);
              auto& found = pairing_advertisers_[*txt.session];
              for (const auto& a : txt.addresses) {
                const PairingAdvertiser one{a, txt.device_id};
                if (std::find(found.begin(), found.end(), one) == found.end()) found.push_back(one);
              }
            }
            for (const auto& a : txt.addresses) {
              if (parts_.accept_pairing_input && parts_.accept_pairing_input(node, *txt.session, a, txt.device_id)) {
                log(LogLevel::Info, "peer: pairing advertiser " + short_device_id(txt.device_id) + " found at " +
                                        endpoint_text(a));
              }
            }
          }
          bool member = false;
          for (const auto& d : node->list_devices()) {
            if (d.id == id_hex && !d.is_self) member = true;
          }
          // Decides only about the log line. The addresses are stored for devices outside the
          // group too, in case they join later, and before dial_member, whose task reads them. A
          // known member is dialled even at unchanged addresses, since its last dial may have
          // given up.
          bool changed = false;
          {
            base::MutexLock g(discovered_mu_);
            auto it = discovered_.find(txt.device_id);
            changed = it == discovered_.end() || it->second != txt.addresses;
            discovered_[txt.device_id] = txt.addresses;
          }
          if (member) {
            if (changed) {
              log(LogLevel::Info, "peer: found member " + short_device_id(txt.device_id) + " at " +
                                      std::to_string(txt.addresses.size()) + " address(es)");
            }
            dial_member(node, txt.device_id);
          }
        }
      },
      msg.value);
}

void PeerLan::handle_event(const std::shared_ptr<peer::PeerNode>& node, const peer::PeerEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, peer::events::GroupChanged>) {
          lan_mode_seen(*node);
          log_peer_role(*node);
          (void)save_join_time(*node);
          refresh_advertising(false);
          dial_members(node);
          emit_state(node);
        } else if constexpr (std::is_same_v<E, peer::events::DevicesChanged>) {
          emit_state(node);
        } else if constexpr (std::is_same_v<E, peer::events::Session>) {
          std::visit(
              [&](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, peer::SessionOpened>) {
                  // An address this device reached is worth saving. For a connection that came in,
                  // the remote port is usually a temporary one, so nothing is saved until
                  // SessionListening tells where that device listens.
                  if (s.remember) {
                    log(LogLevel::Info, "peer: connected to " + short_device_id(s.device) + " at " +
                                            endpoint_text(s.address));
                    remember_member_address(s.device, s.address);
                  } else {
                    log(LogLevel::Info, "peer: " + short_device_id(s.device) + " connected in from " +
                                            endpoint_text(s.address));
                  }
                } else if constexpr (std::is_same_v<S, peer::SessionListening>) {
                  log(LogLevel::Info, "peer: " + short_device_id(s.device) + " listens at " + endpoint_text(s.address));
                  remember_member_address(s.device, s.address);
                } else {
                  log(LogLevel::Info, "peer: connection to " + short_device_id(s.device) + " closed: " + s.end.debug());
                  // How the session ended decides whether a redial makes sense; the dial task then
                  // checks for itself that the device is still wanted.
                  if (peer::redials_after(s.end)) dial_member(node, s.device);
                }
              },
              e.message);
        } else if constexpr (std::is_same_v<E, peer::events::PairingChanged>) {
          pairing_changed(node, e.pairing);
        } else if constexpr (std::is_same_v<E, peer::events::PairingAdvertised>) {
          log(LogLevel::Info, "peer: pairing code shown, advertising its session");
          set_pairing_session(e.session);
          refresh_advertising(false);
        } else if constexpr (std::is_same_v<E, peer::events::PairingWithdrawn>) {
          bool cleared = false;
          {
            base::MutexLock g(session_mu_);
            // A withdrawal can arrive after a newer code was shown: if session A is withdrawn
            // while B is advertised, B must stay.
            if (pairing_session_ == e.session) {
              pairing_session_.reset();
              cleared = true;
            }
          }
          if (cleared) {
            log(LogLevel::Info, "peer: pairing session no longer advertised");
            refresh_advertising(false);
          }
        } else if constexpr (std::is_same_v<E, peer::events::NearbyHostsChanged>) {
          emit_ui_event(peer_ui::NearbyHostsChanged{node->nearby_hosts(), node->other_devices_seen()});
        } else if constexpr (std::is_same_v<E, peer::events::JoinRequestsChanged>) {
          join_requests_changed(node);
        } else if constexpr (std::is_same_v<E, peer::MediaDownload>) {
          media_download(e);
        }
      },
      event);
}

// Each Started is answered by a false to the tray, from Done or from the failure case, so that a
// broken download does not leave the tray showing a transfer.
void PeerLan::media_download(const peer::MediaDownload& download) {
  const std::string& item = download.item_id;
  auto peer_text = [](const std::optional<peer::Digest>& id) { return id ? short_device_id(*id) : std::string("-"); };
  auto tell_tray = [&](bool active) {
    if (parts_.notify_tray_motion) (void)parts_.notify_tray_motion(item, active);  // a picture not taken is not shown
  };
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        const std::string head = std::string("peer media: ") + (d.automatic ? "automatic" : "manual") + " download of " + item;
        if constexpr (std::is_same_v<D, peer::MediaDownload::Started>) {
          log(LogLevel::Info, head + " started (" + std::to_string(d.size) + " bytes)");
          tell_tray(true);
        } else if constexpr (std::is_same_v<D, peer::MediaDownload::Done>) {
          log(LogLevel::Info, head + " done (" + std::to_string(d.size) + " bytes from " + peer_text(d.device) + " in " +
                                  std::to_string(d.duration.count()) + " ms)");
          tell_tray(false);
        } else {
          log(LogLevel::Info, head + " failed (last asked " + peer_text(d.device) + "): " + d.error);
          tell_tray(false);
        }
      },
      download.what);
}

// ---- dialling ----

void PeerLan::dial_members(const std::shared_ptr<peer::PeerNode>& node) {
  if (!node->status()) return;
  for (const auto& d : node->list_devices()) {
    if (!peer::needs_dial(d)) continue;
    // Ids are lower-cased before decoding, and one that does not decode is passed over without
    // stopping the others.
    if (auto id = digest_of_hex(base::to_ascii_lower(d.id))) dial_member(node, *id);
  }
}

// Tries each known address in turn, for dial_retries + 1 passes: with 2 retries there are three
// passes and two pauses. A session, new or already there, ends the task, and so does an error that
// ends_dialling names; other errors move on to the next address. The parameters are handles held
// by value, so the runtime and the node outlive the pauses.
base::Task<void> dial_member_task(std::shared_ptr<PeerLan> runtime, std::shared_ptr<peer::PeerNode> node,
                                  peer::Digest id) {
  // Frees the id on every way out, exceptions included; if it stayed in dialing_, dial_member
  // would refuse this device from then on. As a local it is destroyed before the parameter
  // `runtime` that it refers to.
  struct Release {
    PeerLan& rt;
    peer::Digest id;
    ~Release() {
      base::MutexLock g(rt.dialing_mu_);
      rt.dialing_.erase(id);
    }
  } release{*runtime, id};
  const auto& settings = runtime->parts_.settings;
  auto pause = settings.dial_retry_delay;
  const auto who = short_device_id(id);
  for (std::uint32_t pass = 0; pass <= settings.dial_retries; ++pass) {
    // Looked at anew in each pass, because during a pause the app may close, the device may
    // connect by itself or leave, and discovery may bring other addresses.
    if (runtime->closing_.load()) co_return;
    if (!runtime->should_dial(*node, id)) co_return;
    const auto addresses = runtime->member_dial_addresses(id);
    if (addresses.empty()) co_return;
    for (const auto& addr : addresses) {
      auto r = co_await peer::dial_member_session(node, *runtime->parts_.pool, addr, id);
      if (r) {
        const char* how = *r == peer::DialOutcome::Connected ? "connected" : "already connected";
        runtime->log(LogLevel::Info, "peer: dialed " + who + " at " + endpoint_text(addr) + ": " + how);
        co_return;
      }
      if (peer::ends_dialling(r.error())) {
        runtime->log(LogLevel::Info, "peer: not dialing " + who + ": " + r.error().message());
        co_return;
      }
      runtime->log(LogLevel::Info, "peer: dialing " + who + " at " + endpoint_text(addr) + " failed: " + r.error().message());
    }
    // No pause after the last pass. From here a new advert, a network change or a group change
    // starts a fresh task.
    if (pass == settings.dial_retries) {
      runtime->log(LogLevel::Info, "peer: " + who + " unreachable, waiting for discovery or a network change");
      co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    boost::system::error_code ec;
    // The error is ignored: a wait that is cut short simply leads to the next pass, which begins
    // with the closing check.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    pause = peer::next_dial_pause(pause);
  }
}

void PeerLan::dial_member(const std::shared_ptr<peer::PeerNode>& node, const peer::Digest& id) {
  if (closing_.load()) return;
  {
    base::MutexLock g(dialing_mu_);
    // Inserting before the spawn makes the claim atomic: of two callers on different threads, one
    // starts a task and the other returns.
    if (!dialing_.insert(id).second) return;
  }
  base::spawn(parts_.executor, dial_member_task(shared_from_this(), node, id), boost::asio::detached);
}

bool PeerLan::should_dial(const peer::PeerNode& node, const peer::Digest& id) const {
  return peer::wants_dial(node.list_devices(), id);
}

// The saved address survives restarts, the discovered ones belong to this run. The two locks are
// taken one after the other and not nested, so no lock order arises between them. A saved text
// that does not parse counts as no address.
std::vector<tcp::endpoint> PeerLan::member_dial_addresses(const peer::Digest& id) const {
  std::optional<tcp::endpoint> saved;
  {
    base::MutexLock g(addresses_mu_);
    auto it = member_addresses_.find(base::hex_encode(id));
    if (it != member_addresses_.end()) saved = parse_endpoint(it->second);
  }
  base::MutexLock g(discovered_mu_);
  const auto it = discovered_.find(id);
  return peer::dial_addresses(saved, it != discovered_.end() ? it->second : std::vector<tcp::endpoint>{});
}

// ---- shut-down ----

void PeerLan::cancel_all_pairings() {
  auto n = node();
  if (!n) return;
  // Runs later on the pool, so it holds the node by its own handle. Each run is checked just
  // before it is cancelled, as it may have ended in the meantime.
  auto cancel = [n] {
    for (const auto& id : n->pairing_table().run_ids()) {
      if (n->pairing_table().is_open(id)) n->cancel_pairing(id);
    }
  };
  if (!parts_.pool->post(cancel)) log(LogLevel::Warn, "peer: could not cancel the pairings: the run-time is stopping");
}

// Waits for an opening that has passed its closing check, then stops what it started. PeerRuntime
// calls this from its shutdown and again from its destructor; the second call finds closing_ set
// and returns. The flag goes up first so that new dials are refused while the rest is taken down.
void PeerLan::shutdown() {
  base::MutexLock lifecycle(lifecycle_mu_);
  if (closing_.exchange(true)) return;
  if (auto n = node()) {
    n->stop();
    std::optional<std::uint16_t> port;
    {
      base::MutexLock g(listen_mu_);
      // Clearing the port makes listen_state and listen_address answer as not listening.
      port = std::exchange(listen_.port, std::nullopt);
    }
    if (port) log(LogLevel::Info, "peer: stopped listening");
  }
  std::optional<peer::AdvertSpec> was;
  {
    base::MutexLock g(advert_.mu);
    // Taking the last advert out tells whether there was one to withdraw, and so whether the log
    // line is due.
    was = std::exchange(advert_.last, std::nullopt);
    if (was && parts_.mdns) parts_.mdns->set_advert(std::nullopt);
  }
  if (was) log(LogLevel::Info, "peer: stopped advertising");
  // The event loop may hold the runtime for an event: it ends here, so that the last handle is not
  // dropped on its thread after the run-time it uses is gone.
  std::jthread loop;
  {
    base::MutexLock g(loop_mu_);
    // The thread is moved out so that loop_mu_ is not held during the join. When shutdown runs on
    // the event thread itself, a join would never return, so the thread stays in loop_ for the
    // destructor.
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop = std::move(loop_);
  }
  if (loop.joinable()) {
    loop.request_stop();
    loop.join();
  }
}

}  // namespace zorvane::desktop
