// The new device's half of a pairing exchange on one link: claim, open the existing device's
// answer, reveal with this device's certificate, receive the sealed delivery, install the group
// it carries and confirm with pair_done. The steps never end the run; their callers do, from the
// outcome. Coroutines: run them on the link's strand.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/peer/conn/frame_link.hpp"
#include "core/peer/pairing_table.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

class PeerNode;

// What one exchange has achieved, kept by the caller across the links of one run.
struct NewDeviceState {
  std::optional<crypto::PairingSession> session;  // made once, then the same claim every time
  bool verified = false;   // the peer's answer opened: it holds the code
  bool resumable = false;  // our reveal went out: the peer may send its delivery again
};

// The whole side on a link this device dialled (after pair_waiting) or on a join link: the role
// checks, the run's code taken as the new device's, the claim made unless the state holds one.
[[nodiscard]] base::Task<StepOutcome> pair_as_new_device(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                         std::string run_id, FrameLink& link, NewDeviceState& state);

// From pair_claim to the end; the state must hold a session. A resumable state also takes the
// delivery sent again in place of an answer.
[[nodiscard]] base::Task<StepOutcome> claim_on_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                    std::string run_id, FrameLink& link, NewDeviceState& state);

}  // namespace zorvane::peer
