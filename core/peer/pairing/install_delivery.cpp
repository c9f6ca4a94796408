/*
 * Turns a sealed delivery into this device's group. Opening, parsing and the host checks come
 * first and leave the store and roster alone; confirm_peer then takes the run, the hash key is
 * written, and join_delivered_group changes the group last. If that last step fails the key is put
 * back, which is why the previous one is read before the new one is stored. The whole list of
 * roster versions is passed on, while the member checks here look at the last.
 */
#include "core/peer/pairing/install_delivery.hpp"

#include <thread>

#include "base/expected_macros.hpp"
#include "core/peer/node.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/journal/peer_log.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "proto/secret.hpp"

namespace zorvane::peer {
namespace {

// Upper bound and step of the wait for sessions to close: at most about 400 polls of 5 ms.
constexpr auto kSessionsCloseWait = std::chrono::seconds(2);
constexpr auto kSessionsPoll = std::chrono::milliseconds(5);

}  // namespace

tl::expected<void, std::string> join_delivered_group(PeerNode& node, const std::vector<SignedRoster>& versions) {
  if (node.roster()->head()) {
    const PeerRole role = node.role();
    if (role != PeerRole::Blocked && role != PeerRole::SoleHost) return tl::unexpected(std::string("this device is in a group"));
    // Checked before Left goes out, so a broken chain is refused while the old sessions are still
    // up.
    ZV_TRY(verify_roster_chain(versions, node.self_id_hex()), error.message());
    node.links()->broadcast_frame({}, SessionEnd::of(SessionEnd::Kind::Left));
    const auto until = std::chrono::steady_clock::now() + kSessionsCloseWait;
    // The wait is bounded: after two seconds the join goes on even if a session is still open.
    while (node.links()->has_sessions() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kSessionsPoll);
    }
  }
  ZV_TRY(store::seed_peer_log(*node.store()), error.message());
  ZV_TRY(node.roster()->join(versions), error.message());
  {
    // The lock's scope ends before notify_group_event, so the event is not raised with this lock
    // held.
    auto lock = node.lock_group_ops();
    node.marks(lock).roster_mismatch.clear();
  }
  notify_group_event(node, events::GroupChanged{});
  if (!node.status()) return tl::unexpected(std::string("the group status cannot be read"));
  return {};
}

StepOutcome install_delivery(PeerNode& node, const std::string& run_id, crypto::PairingSession& session,
                             std::span<const std::uint8_t> delivery, const DeviceId& link_peer) {
  auto opened = session.open_peer_delivery(delivery);
  if (!opened) {
    if (opened.error().kind() == crypto::CryptoError::Kind::DecryptionFailed) {
      return StepOutcome::close(CloseReason::PairFailed);
    }
    return StepOutcome::fatal(PairingFailureKind::Mismatch);
  }
  const std::string_view text(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size());
  auto versions = json::from_json<std::vector<SignedRoster>>(text);
  if (!versions || versions->empty()) return StepOutcome::fatal(PairingFailureKind::Mismatch);
  auto roster = check_roster_members(versions->back());
  if (!roster) return StepOutcome::fatal(PairingFailureKind::Mismatch);
  DeviceId deliverer{};
  std::copy(opened->second.span().begin(), opened->second.span().end(), deliverer.begin());
  // The sender named in the delivery must be the roster's host and also the peer on this link. A
  // delivery from another member, or one passed along by a third device, fails here.
  if (base::hex_encode(deliverer) != roster->host || deliverer != link_peer) {
    return StepOutcome::fatal(PairingFailureKind::Mismatch);
  }
  const auto host = std::find_if(roster->members.begin(), roster->members.end(),
                                 [&](const Member& m) { return m.id == roster->host; });
  if (host == roster->members.end()) return StepOutcome::fatal(PairingFailureKind::Mismatch);
  // The first change to the run, made after the checks that can refuse the content.
  if (node.pairing_table().confirm_peer(run_id, host->name, host->platform, deliverer) != true) {
    return StepOutcome::close(CloseReason::CodeUsed);
  }
  node.pairing_table().broadcast_change(run_id);

  store::Store& store = *node.store();
  const std::optional<store::HashKey> previous = store.peer_hash_key();
  store::PeerHashKey key{};
  std::copy(opened->first.span().begin(), opened->first.span().end(), key.begin());
  {
    auto guard = node.gate()->read();
    auto stored = guard ? store::store_peer_hash_key(store, key) : store::StoreResult<void>(tl::unexpected(guard.error()));
    // Wiped before the result is looked at, so the local copy is gone on failure too. A gate that
    // refuses counts as a failed store.
    wipe_bytes(key.data(), key.size());
    if (!stored) return StepOutcome::fatal(internal_failure(stored.error().message()));
  }
  if (!join_delivered_group(node, *versions)) {
    // The key from before goes back also while LAN sync is paused: a pause must not leave the
    // delivered key of a group this device did not join. Its own result changes nothing here.
    auto restored = previous ? store::store_peer_hash_key(store, *previous) : store::clear_peer_hash_key(store);
    (void)restored;
    return StepOutcome::fatal(PairingFailureKind::Mismatch);
  }
  return StepOutcome::ok();
}

}  // namespace zorvane::peer
