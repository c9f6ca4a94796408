// The existing device's side of handing the group to a new device: checks, the hash key, the new
// member added under the end lock (so that no run ends half-way through), and the sealed delivery
// kept in the run for later sends. Blocking (roster and store writes): run it on the blocking pool.
#pragma once

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/peer/pairing_table.hpp"

namespace zorvane::peer {

class PeerNode;

struct NewMember {
  std::string name;
  std::string platform;
  DeviceId device{};              // the link's peer fingerprint
  std::vector<std::uint8_t> cert;  // from pair_reveal, already checked against `device`
};

// The sealed delivery (also stored in the run), or why there is none: Fatal(NotHost),
// Fatal(Cancelled) for a run of another group, Fatal(Mismatch) for a device already in the roster,
// Fatal(ListTooLarge), Close(pair_cancelled) when the run ended before it took the member,
// Fatal(Internal) for a store or roster error.
using PreparedDelivery = std::variant<std::vector<std::uint8_t>, StepOutcome>;
[[nodiscard]] PreparedDelivery prepare_delivery(PeerNode& node, const std::string& run_id,
                                                crypto::PairingSession session, const NewMember& member,
                                                std::span<const std::uint8_t> claim);

}  // namespace zorvane::peer
