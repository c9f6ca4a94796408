// The existing device's half of a pairing exchange on a link it accepted: answer the new device's
// claim, check its reveal and certificate, add it to the group and send the sealed delivery until
// the new device acknowledges it. The run's state lives in the pairing table; store work runs on
// the blocking pool. Coroutines: run them on the link's strand.
#pragma once

#include <string>
#include <vector>

#include "core/peer/conn/frame_link.hpp"
#include "core/peer/pairing/pairing_table.hpp"
#include "core/util/async.hpp"

namespace zorvane::peer {

class PeerNode;

// pair_deliver, then up to six standing durations for pair_done: Ok, or Retry for anything else.
[[nodiscard]] util::Task<StepOutcome> send_delivery(FrameLink& link, std::vector<std::uint8_t> sealed);

// `claim_accepted` is set once this link's claim was answered (the caller's finish needs it).
[[nodiscard]] util::Task<StepOutcome> answer_on_accepted_link(std::shared_ptr<PeerNode> node, util::BlockingPool& pool,
                                                              std::string run_id, FrameLink& link,
                                                              bool& claim_accepted);

}  // namespace zorvane::peer
