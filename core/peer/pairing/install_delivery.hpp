// The new device's end of a pairing: checking the group that the existing device delivered and
// making it this device's group. Blocking (store writes and a short wait for sessions to close):
// run it on the blocking pool, then send pair_done when it answers Ok.
//
// The delivery holds the group's LAN hash key; it is never logged, and every copy of it here is
// a wiped buffer.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/peer/pairing_table.hpp"
#include "core/peer/wire/roster_records.hpp"

namespace zorvane::peer {

class PeerNode;

// Opens and checks the delivery (Close(pair_failed) when it does not open, Fatal(Mismatch) when it
// opens but is not a roster list hosted by the link's peer, Close(code_used) when the run has
// confirmed a peer already or ended) and only then installs it: the hash key, then the group. A
// failed group change puts the previous hash key back and answers Fatal(Mismatch).
[[nodiscard]] StepOutcome install_delivery(PeerNode& node, const std::string& run_id, crypto::PairingSession& session,
                                           std::span<const std::uint8_t> delivery, const DeviceId& link_peer);

// Leaves a group this device may leave (blocked, or host alone), seeds the LAN log with the local
// items and joins the delivered chain. The error says which step refused.
[[nodiscard]] tl::expected<void, std::string> join_delivered_group(PeerNode& node,
                                                                   const std::vector<SignedRoster>& versions);

}  // namespace zorvane::peer
