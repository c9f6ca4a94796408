// The existing device's half of a pairing exchange on a link it accepted: answer the new device's
// claim, check its reveal and certificate, add it to the group and send the sealed delivery until
// the new device acknowledges it. The run's state lives in the pairing table; store work runs on
// the blocking pool. Coroutines: run them on the link's strand.
#pragma once

#include <string>
#include <vector>

#include "core/peer/conn/frame_link.hpp"
#include "core/peer/pairing/new_side.hpp"
#include "core/peer/pairing_table.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

class PeerNode;

// pair_deliver, then up to six standing durations for pair_done: Ok, or Retry for anything else.
[[nodiscard]] base::Task<StepOutcome> send_delivery(FrameLink& link, std::vector<std::uint8_t> sealed);

// `claim_accepted` is set once this link's claim was answered (the caller's finish needs it).
[[nodiscard]] base::Task<StepOutcome> answer_on_accepted_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                              std::string run_id, FrameLink& link,
                                                              bool& claim_accepted);

// On a link this device dialled, after the role dispatch opened the new device's `claim` with
// `session`: answer, check the reveal (state.verified once it passes), bind the run, add the
// member and deliver; a lost delivery is retried by retry_delivery.
[[nodiscard]] base::Task<StepOutcome> answer_on_dialled_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                             std::string run_id, FrameLink& link,
                                                             crypto::PairingSession session,
                                                             std::vector<std::uint8_t> claim, NewDeviceState& state);

// Hands the stored delivery to `member` again on fresh links within redelivery_window and the
// run's sends, dialling it as a member meanwhile: Ok once acknowledged, Fatal(DeliveryFailed)
// when the run is still open at the end of the window, Close(pair_cancelled) when it ended.
[[nodiscard]] base::Task<StepOutcome> retry_delivery(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                     std::string run_id, DeviceId member,
                                                     boost::asio::ip::tcp::endpoint address);

}  // namespace zorvane::peer
