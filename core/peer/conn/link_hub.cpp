/*
 * Holds the state that a node's connections share: admission counts, remembered peer addresses,
 * the node hook, the blob service and the channel to the node's message task. Each group has its
 * own mutex, and no method here holds two at once. Admission is a pair of steps: acquire_conn_slot
 * counts a connection and returns a ConnSlot, whose release leads back to release_slot. A slot
 * owns a reference to the hub, so the hub lives at least as long as its slots.
 */
#include "core/peer/conn/link_hub.hpp"

#include "base/expected_macros.hpp"
#include "core/peer/conn/addresses.hpp"
#include "base/hash.hpp"

#include <algorithm>
#include <cstring>

#include "core/peer/conn/tls_config.hpp"
#include "base/mutex.hpp"
#include "base/random.hpp"

namespace zorvane::peer {

// The place already held is given back first, or its count would stay taken for good. The source
// is left without a hub, so its destructor releases nothing. Without the self check, a
// self-assignment would give up the slot.
ConnSlot& ConnSlot::operator=(ConnSlot&& o) noexcept {
  if (this != &o) {
    release();
    hub_ = std::move(o.hub_);
    addr_ = o.addr_;
    kind_ = o.kind_;
  }
  return *this;
}

void ConnSlot::release() noexcept {
  // Emptying hub_ before the call makes a second release do nothing. The local pointer keeps the
  // hub alive during the call, even if this was the last reference.
  if (auto hub = std::exchange(hub_, nullptr)) hub->release_slot(addr_, kind_);
}

// The fingerprint is taken from the member identity_, since the parameter has been moved from by
// then.
LinkHub::LinkHub(LinkConfig config, LinkIdentity identity)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      shutdown_(stop_.child()),
      self_id_(base::sha256({base::Bytes(identity_.cert)})) {}

std::shared_ptr<LinkHub> LinkHub::make(LinkConfig config, LinkIdentity identity) {
  // The constructor is private, which rules out make_shared. The hub must be owned by a
  // shared_ptr, because acquire_conn_slot calls shared_from_this.
  return std::shared_ptr<LinkHub>(new LinkHub(std::move(config), std::move(identity)));
}

DeviceIdHash::DeviceIdHash() {
  std::array<std::uint8_t, 8> b{};
  base::random_bytes(b);
  std::memcpy(&key, b.data(), sizeof key);
}

std::size_t DeviceIdHash::operator()(const Digest& d) const noexcept {
  // Device ids are digests; a keyed mix of their first bytes keeps a peer from choosing collisions.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // Copied bytewise because a digest need not be aligned for 64-bit reads. The result depends on
  // byte order and on the random key, so it has no meaning outside its table.
  std::memcpy(&a, d.data(), 8);
  std::memcpy(&b, d.data() + 8, 8);
  std::uint64_t x = (a ^ key) * 0x9E3779B97F4A7C15ull;
  x ^= (b + key) * 0xC2B2AE3D27D4EB4Full;
  // Multiplication carries differences upwards only; the shift brings high bits back down to the
  // low ones.
  x ^= x >> 29;
  return static_cast<std::size_t>(x);
}

tl::expected<LinkHub::Made, ConnError> LinkHub::create(const boost::asio::any_io_executor& ex,
                                                       std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<RosterChain> roster, LinkIdentity identity,
                                                       const Digest& self_id, LinkConfig config) {
  // Built while `identity` is still whole, as the next line moves it away. A failure returns
  // before any hub exists.
  ZV_ASSIGN_OR_RETURN(auto tls, host_tls_config(identity.cert, identity.key));
  auto hub = make(std::move(config), std::move(identity));
  // This and the next three members are set before the hub is handed out, which is why their
  // getters need no mutex.
  hub->self_id_ = self_id;
  hub->store_ = std::move(store);
  hub->roster_ = std::move(roster);
  hub->host_tls_ = std::move(tls);
  return Made{hub, hub->open_session_messages(ex)};
}

void LinkHub::post_session_message(SessionMessage message) const {
  // Stamped before the send, so messages queued by two threads in the opposite order can still be
  // told apart by age. A number is used up even when there is no channel.
  if (auto* opened = std::get_if<SessionOpened>(&message)) opened->order = next_address_order();
  if (auto* listening = std::get_if<SessionListening>(&message)) listening->order = next_address_order();
  std::shared_ptr<SessionMessageChannel> ch;
  {
    base::MutexLock lock(messages_mu_);
    ch = messages_;
  }
  if (ch) (void)ch->send(std::move(message));
}

std::shared_ptr<SessionMessageChannel> LinkHub::open_session_messages(const boost::asio::any_io_executor& ex) {
  base::MutexLock lock(messages_mu_);
  // `ex` counts on the first call only; later calls ignore it.
  if (!messages_) messages_ = std::make_shared<SessionMessageChannel>(ex);
  return messages_;
}

void LinkHub::set_node_hook(std::shared_ptr<NodeHook> hook) {
  {
    base::MutexLock lock(hook_mu_);
    hook_.swap(hook);
  }
  // The previous hook is dropped here, after the swap.
}

std::shared_ptr<NodeHook> LinkHub::node_hook() const {
  base::MutexLock lock(hook_mu_);
  // The caller gets its own reference, so the hook stays alive for it even if it is replaced
  // meanwhile.
  return hook_;
}

void LinkHub::mark_op_unsendable(const std::string& op_id) {
  constexpr std::size_t kMaxMarked = 4096;
  base::MutexLock lock(unsendable_mu_);
  // Once full, the set keeps its entries and ignores new ids; op_unsendable then answers false for
  // those.
  if (unsendable_.size() < kMaxMarked) unsendable_.insert(op_id);
}

bool LinkHub::op_unsendable(const std::string& op_id) const {
  base::MutexLock lock(unsendable_mu_);
  return unsendable_.contains(op_id);
}

void LinkHub::set_blob_service(std::shared_ptr<BlobService> service) {
  base::MutexLock lock(blob_service_mu_);
  blob_service_.swap(service);
  lock.unlock();  // the previous service goes outside the mutex
}

std::shared_ptr<BlobService> LinkHub::blob_service() const {
  base::MutexLock lock(blob_service_mu_);
  return blob_service_;
}

void LinkHub::remember_address(const Digest& device, const boost::asio::ip::tcp::endpoint& address) {
  base::MutexLock lock(address_mu_);
  addresses_[device] = address;
}

std::optional<boost::asio::ip::tcp::endpoint> LinkHub::remembered_address(const Digest& device) const {
  base::MutexLock lock(address_mu_);
  const auto it = addresses_.find(device);
  if (it == addresses_.end()) return std::nullopt;
  return it->second;
}

bool LinkHub::is_connected(const Digest& device) const {
  base::MutexLock lock(session_mu_);
  return table_.contains(device);
}

bool LinkHub::has_sessions() const {
  base::MutexLock lock(session_mu_);
  return !table_.empty();
}

std::vector<std::pair<Digest, bool>> LinkHub::live_sessions() const {
  std::vector<std::pair<Digest, bool>> out;
  {
    base::MutexLock lock(session_mu_);
    out.reserve(table_.size());
    for (const auto& [id, e] : table_) out.emplace_back(id, e.outbound);
  }
  // The table's order depends on a random hash key, so sorting makes the result repeatable. It
  // works on the copy, after the mutex is released.
  std::sort(out.begin(), out.end());
  return out;
}

void remember_listen_address(LinkHub& hub, const boost::asio::ip::tcp::endpoint& remote, const Digest& device,
                             std::uint16_t port) {
  if (port == 0) return;
  namespace ip = boost::asio::ip;
  ip::address a = remote.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  ip::tcp::endpoint at;
  if (a.is_v4()) {
    at = ip::tcp::endpoint(a, port);
  } else {
    // A link-local address needs its interface to be dialled: keep the session's own scope id.
    ip::address_v6 v6 = a.to_v6();
    // The scope id is part of an address's equality, so clearing it elsewhere keeps one peer
    // address from appearing as several.
    if (!v6.is_link_local()) v6.scope_id(0);
    at = ip::tcp::endpoint(v6, port);
  }
  // Recorded before the post, so whoever handles the message already finds the address in the hub.
  hub.remember_address(device, at);
  hub.post_session_message(SessionListening{at, device});
}

base::CancelToken LinkHub::shutdown_token() const {
  base::MutexLock lock(shutdown_mu_);
  return shutdown_;
}

std::optional<ConnSlot> LinkHub::acquire_conn_slot(const boost::asio::ip::address& raw, SlotKind kind) {
  const auto addr = canonical_addr(raw);
  const std::uint64_t total_limit = kind == SlotKind::Pending ? config_.pending_limit_total : config_.session_limit_total;
  const std::uint64_t per_ip_limit =
      kind == SlotKind::Pending ? config_.pending_limit_per_ip : config_.session_limit_per_ip;
  {
    base::MutexLock lock(session_mu_);
    Limiter& l = limiter(kind);
    const auto it = l.per_addr.find(addr);
    const std::uint64_t at = it == l.per_addr.end() ? 0 : it->second;
    // Both limits are tested before either count moves. With the default limits of 16 and 4, a
    // fifth pending connection from one address is refused although the total is only 4. Looking
    // up with find leaves no zero entry behind.
    if (l.total >= total_limit || at >= per_ip_limit) return std::nullopt;
    ++l.total;
    ++l.per_addr[addr];
  }
  return ConnSlot(shared_from_this(), addr, kind);
}

void LinkHub::release_slot(const boost::asio::ip::address& addr, SlotKind kind) noexcept {
  base::MutexLock lock(session_mu_);
  Limiter& l = limiter(kind);
  const auto it = l.per_addr.find(addr);
  if (it == l.per_addr.end()) return;  // never happens: a slot is counted from its making
  --l.total;
  // Dropping the entry at zero keeps the map to addresses that hold a slot; a missing entry reads
  // as 0 elsewhere.
  if (--it->second == 0) l.per_addr.erase(it);
}

LinkHub::Counts LinkHub::conn_counts(SlotKind kind, const boost::asio::ip::address& raw) const {
  // The same canonical form as in acquire_conn_slot, or an IPv4-mapped address would miss its
  // count.
  const auto addr = canonical_addr(raw);
  base::MutexLock lock(session_mu_);
  const Limiter& l = limiter(kind);
  const auto it = l.per_addr.find(addr);
  return Counts{l.total, it == l.per_addr.end() ? 0 : it->second};
}

}  // namespace zorvane::peer
