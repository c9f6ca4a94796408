#include "core/peer/conn/link_hub.hpp"

#include "core/peer/conn/addresses.hpp"
#include "core/util/hash.hpp"

namespace zorvane::peer {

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
  if (auto hub = std::exchange(hub_, nullptr)) hub->release_slot(addr_, kind_);
}

LinkHub::LinkHub(LinkConfig config, LinkIdentity identity)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      shutdown_(stop_.child()),
      self_id_(util::sha256({util::Bytes(identity_.cert)})) {}

std::shared_ptr<LinkHub> LinkHub::make(LinkConfig config, LinkIdentity identity) {
  return std::shared_ptr<LinkHub>(new LinkHub(std::move(config), std::move(identity)));
}

util::CancelToken LinkHub::shutdown_token() const {
  std::lock_guard lock(shutdown_mu_);
  return shutdown_;
}

std::optional<ConnSlot> LinkHub::acquire_conn_slot(const boost::asio::ip::address& raw, SlotKind kind) {
  const auto addr = canonical_addr(raw);
  const std::uint64_t total_limit = kind == SlotKind::Pending ? config_.pending_limit_total : config_.session_limit_total;
  const std::uint64_t per_ip_limit =
      kind == SlotKind::Pending ? config_.pending_limit_per_ip : config_.session_limit_per_ip;
  {
    std::lock_guard lock(session_mu_);
    Limiter& l = limiter(kind);
    const auto it = l.per_addr.find(addr);
    const std::uint64_t at = it == l.per_addr.end() ? 0 : it->second;
    if (l.total >= total_limit || at >= per_ip_limit) return std::nullopt;
    ++l.total;
    ++l.per_addr[addr];
  }
  return ConnSlot(shared_from_this(), addr, kind);
}

void LinkHub::release_slot(const boost::asio::ip::address& addr, SlotKind kind) noexcept {
  std::lock_guard lock(session_mu_);
  Limiter& l = limiter(kind);
  const auto it = l.per_addr.find(addr);
  if (it == l.per_addr.end()) return;  // never happens: a slot is counted from its making
  --l.total;
  if (--it->second == 0) l.per_addr.erase(it);
}

LinkHub::Counts LinkHub::conn_counts(SlotKind kind, const boost::asio::ip::address& raw) const {
  const auto addr = canonical_addr(raw);
  std::lock_guard lock(session_mu_);
  const Limiter& l = limiter(kind);
  const auto it = l.per_addr.find(addr);
  return Counts{l.total, it == l.per_addr.end() ? 0 : it->second};
}

}  // namespace zorvane::peer
