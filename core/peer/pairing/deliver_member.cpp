/*
 * Moves one new member through the checks, the roster, the pairing table and the sealing. The
 * plain refusals come first, before the member is added. The roster entry and the run's record of
 * the delivery are then made together under the table's end lock, and sealing and storing follow
 * once that lock is released.
 */
#include "core/peer/pairing/deliver_member.hpp"

#include "core/peer/node.hpp"
#include "core/store/media/hash_keys.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "proto/secret.hpp"

namespace zorvane::peer {

PreparedDelivery prepare_delivery(PeerNode& node, const std::string& run_id, crypto::PairingSession session,
                                  const NewMember& member, std::span<const std::uint8_t> claim) {
  if (!is_host_role(node.role())) return StepOutcome::fatal(PairingFailureKind::NotHost);
  PairingTable& table = node.pairing_table();
  if (!table.still_current(run_id)) return StepOutcome::fatal(PairingFailureKind::Cancelled);
  const std::string member_hex = base::hex_encode(member.device);
  if (auto roster = node.roster()->roster(); roster && roster_has_member(*roster, member_hex)) {
    return StepOutcome::fatal(PairingFailureKind::Mismatch);
  }
  // Asked before add_member, so a member that would not fit is refused while the roster is still
  // unchanged.
  if (!delivery_fits(*node.roster(), member.cert, member.name, member.platform)) {
    return StepOutcome::fatal(PairingFailureKind::ListTooLarge);
  }

  Key32 hash_key;
  {
    // The read guard covers just this block. The key is copied into hash_key, which outlives it,
    // and the buffer it came in is wiped.
    auto guard = node.gate()->read();
    if (!guard) return StepOutcome::fatal(internal_failure(guard.error().message()));
    auto key = store::ensure_peer_hash_key(*node.store());
    if (!key) return StepOutcome::fatal(internal_failure(key.error().message()));
    std::copy(key->begin(), key->end(), hash_key.mut().begin());
    wipe_bytes(key->data(), key->size());
  }

  {
    const PairingConfig config = node.pairing_config();
    auto end_lock = table.lock_end();
    // Asked again under the lock, because the run may have ended since the first check.
    if (table.is_live(run_id) != true || !table.still_current(run_id)) {
      return StepOutcome::close(CloseReason::PairCancelled);
    }
    if (auto added = node.add_member(member.cert, member.name, member.platform); !added) {
      return StepOutcome::fatal(internal_failure(added.error().message()));
    }
    const std::vector<std::uint8_t> claim_copy(claim.begin(), claim.end());
    // If the run does not take the delivery, the member added just above is removed again, so a
    // cancelled run leaves no entry behind.
    if (table.set_delivery(run_id, claim_copy, member.device, config.redelivery_window) != true) {
      (void)node.remove_member(member_hex);
      return StepOutcome::close(CloseReason::PairCancelled);
    }
  }

  auto versions = json::to_json(node.roster()->signed_versions());
  if (!versions) return StepOutcome::fatal(internal_failure(versions.error().message));
  Key32 own;
  std::copy(node.roster()->self_id().begin(), node.roster()->self_id().end(), own.mut().begin());
  auto sealed = std::move(session).seal_peer_delivery(
      hash_key, own, std::span(reinterpret_cast<const std::uint8_t*>(versions->data()), versions->size()));
  if (!sealed) {
    // The key and the id have a fixed size, so an encoding error is put down to the version list.
    if (sealed.error().kind() == crypto::CryptoError::Kind::PayloadEncoding) {
      return StepOutcome::fatal(PairingFailureKind::ListTooLarge);
    }
    return StepOutcome::fatal(internal_failure(sealed.error().message()));
  }
  if (sealed->size() > kMaxSealedDeliveryBytes) return StepOutcome::fatal(PairingFailureKind::ListTooLarge);
  // The end lock is no longer held here, so the run may be gone; the sealed bytes are then not
  // returned.
  if (!table.store_delivery(run_id, member.device, *sealed)) return StepOutcome::close(CloseReason::PairCancelled);
  table.broadcast_change(run_id);
  return std::move(*sealed);
}

}  // namespace zorvane::peer
