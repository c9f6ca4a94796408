// The node's entry points into its pairing runs, join requests and nearby hosts. Each takes one of
// the three locks (pairing settings, join state, pairing table) for in-memory work only, never two
// at once except join state before table; events are sent and runs ended after unlocking.
#include <algorithm>

#include "core/peer/node.hpp"
#include "core/peer/pairing/dialled_run.hpp"
#include "base/encoding.hpp"
#include "base/mutex.hpp"

namespace zorvane::peer {

// The hooks capture a plain this, so they may be called only while the node lives. Each
// string_view is copied into a string because an event can be read after the caller's buffer is
// gone.
PairingHooks PeerNode::pairing_hooks() {
  PairingHooks hooks;
  hooks.changed = [this](std::string_view run) { notify_event(events::PairingChanged{std::string(run)}); };
  hooks.withdrawn = [this](std::string_view session) {
    notify_event(events::PairingWithdrawn{std::string(session)});
  };
  // The failed run's new member leaves the roster again; a failure of that removal is ignored.
  hooks.remove_member = [this](std::string_view member) { (void)remove_member(member); };
  // A status error is given as nullopt, since the hook has no other way to report it.
  hooks.current_group = [this]() -> std::optional<std::string> {
    auto s = status();
    if (!s) return std::nullopt;
    return s->group;
  };
  return hooks;
}

// Returns a copy made under the lock, so a caller works on one consistent set of values and a
// later set_pairing_config does not reach it.
PairingConfig PeerNode::pairing_config() const {
  base::MutexLock lock(pairing_config_mu_);
  return pairing_config_;
}

void PeerNode::set_pairing_config(PairingConfig config) {
  base::MutexLock lock(pairing_config_mu_);
  pairing_config_ = config;
}

tl::expected<PairingStatus, PeerError> PeerNode::pairing_status(const std::string& run_id) const {
  auto status = pairing_->get(run_id);
  if (!status) return tl::unexpected(PeerError::of(PeerError::Kind::NoSuchPairing));
  return std::move(*status);
}

// Works only up to the delivery: once a run has a stored delivery, the table ignores Cancelled and
// the run goes on.
void PeerNode::cancel_pairing(const std::string& run_id) { pairing_->end_with(run_id, PairingFailureKind::Cancelled); }

// The list decides under the lock whether the change is worth an event; the inner block ends the
// lock before notify_event runs.
void PeerNode::upsert_nearby_host(const Digest& device, std::string_view name, std::string_view platform,
                                  std::span<const boost::asio::ip::tcp::endpoint> addresses) {
  bool announce = false;
  {
    base::MutexLock lock(join_mu_);
    announce = join_.nearby.upsert(device, name, platform, addresses);
  }
  if (announce) notify_event(events::NearbyHostsChanged{});
}

// Unlike remove_nearby_host, this leaves the device counted in other_devices_seen.
void PeerNode::remove_nearby_host_not_self(const Digest& device) {
  bool announce = false;
  {
    base::MutexLock lock(join_mu_);
    announce = join_.nearby.remove_not_self(device);
  }
  if (announce) notify_event(events::NearbyHostsChanged{});
}

void PeerNode::remove_nearby_host(const Digest& device) {
  bool announce = false;
  {
    base::MutexLock lock(join_mu_);
    announce = join_.nearby.remove(device);
  }
  if (announce) notify_event(events::NearbyHostsChanged{});
}

std::vector<NearbyHostView> PeerNode::nearby_hosts() const {
  base::MutexLock lock(join_mu_);
  return join_.nearby.views();
}

std::size_t PeerNode::other_devices_seen() const {
  base::MutexLock lock(join_mu_);
  return join_.nearby.other_devices_seen();
}

void PeerNode::set_join_scan(bool on) {
  base::MutexLock lock(join_mu_);
  join_.nearby.join_scan = on;
}

// The name and platform are cleaned before they go out: " Work\x01 PC " becomes "Work PC" and
// "Linux Mint" becomes "linuxmint".
std::optional<PeerNode::HostAdvertisement> PeerNode::host_advertisement() const {
  if (!is_host_role(role())) return std::nullopt;
  const auto local = store_->local_device();
  return HostAdvertisement{clean_device_name(local.name), clean_platform(local.platform)};
}

// A device that is not the host closes every request it still holds before refusing. On the host,
// requests belonging to another group are dropped first, so that allow cannot approve one of them.
tl::expected<void, PeerError> PeerNode::respond_join_request(std::string_view request_id, bool allow) {
  if (!is_host_role(role())) {
    fail_join_requests(CloseReason::JoinRejected);
    return tl::unexpected(PeerError::of(PeerError::Kind::NotHost));
  }
  drop_foreign_join_requests();
  tl::expected<JoinEffects, PairingFailureKind> answered;
  {
    base::MutexLock lock(join_mu_);
    answered = respond_join(join_, request_id, allow, std::chrono::steady_clock::now());
  }
  // A request can be answered once: a second answer to the same id fails as Expired and sends no
  // event.
  if (!answered) return tl::unexpected(PeerError::pairing(failure_of(answered.error())));
  notify_event(events::JoinRequestsChanged{});
  return {};
}

std::vector<PendingJoinView> PeerNode::pending_join_requests() const {
  if (!is_host_role(role())) return {};
  base::MutexLock lock(join_mu_);
  return pending_join_views(join_);
}

// Requests are closed before the open join runs are cancelled. Ending a run calls the hooks, which
// send events and can change the roster, so it waits until join_mu_ is free.
void PeerNode::fail_join_requests(CloseReason reason) {
  JoinEffects effects;
  {
    base::MutexLock lock(join_mu_);
    // The peer:: prefix is needed: without it the name finds this member function, which hides the
    // free one.
    effects = peer::fail_join_requests(join_, reason, std::chrono::steady_clock::now());
  }
  for (const auto& run : pairing_->open_join_runs()) pairing_->end_with(run, PairingFailureKind::Cancelled);
  if (effects.announce) notify_event(events::JoinRequestsChanged{});
}

void PeerNode::drop_foreign_join_requests() {
  std::optional<std::string> group;
  // Read before join_mu_ is taken. If the status fails, group stays empty and the requests are
  // compared with no group.
  if (auto s = status()) group = s->group;
  JoinEffects effects;
  {
    base::MutexLock lock(join_mu_);
    effects = peer::drop_foreign_join_requests(join_, group, std::chrono::steady_clock::now());
  }
  for (const auto& run : effects.cancel_runs) pairing_->end_with(run, PairingFailureKind::Cancelled);
  if (effects.announce) notify_event(events::JoinRequestsChanged{});
}

// Starts one dial task for each run that takes this address and returns whether there was one.
bool PeerNode::accept_pairing_input(std::string_view session, const boost::asio::ip::tcp::endpoint& address,
                                    const DeviceId& device) {
  const auto parsed = parse_session_hex(session);
  // Exactly 32 hex digits, 16 bytes, are accepted; a shorter or longer string is refused even if
  // it parses.
  if (!parsed || session.size() != 32) return false;
  // Read before take_dial, so the settings lock is already free when the table takes its own.
  const std::uint64_t limit = pairing_config().max_dialled_addresses;
  const auto runs = pairing_->take_dial(*parsed, address, device, limit);
  const auto self = shared_from_this();
  for (const auto& run : runs) spawn_dialled_pairing_task(self, run, address, device);
  return !runs.empty();
}

}  // namespace zorvane::peer
