// The looking side of a pairing run: the device on which the code was entered dials each device
// seen advertising the run's session, lets the advertiser's first answer decide the roles, runs
// the exchange in that role and turns the outcome into the run's end, a redial or a quiet stop.
// Coroutines: each task runs on a strand of its own.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/peer/conn/frame_link.hpp"
#include "core/peer/pairing/new_side.hpp"
#include "core/peer/pairing_table.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"

namespace zorvane::peer {

class PeerNode;

// The failure a pairing takes from a close frame its peer sent.
[[nodiscard]] PairingFailureKind close_failure(CloseReason reason) noexcept;

// The first step on every dialled pairing link: pair_hello, then pair_waiting makes this device
// the new one and pair_claim the existing one. Never closes the link.
[[nodiscard]] base::Task<StepOutcome> pair_by_role(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                   std::string run_id, FrameLink& link, NewDeviceState& state);

// The body of one dialled task: dials with back-off, redials a lost link once this device has
// revealed itself, and closes or drops the link by the outcome. It ends the run only as done;
// failures are returned to the caller (Done is the quiet end of a pairing that worked).
[[nodiscard]] base::Task<StepOutcome> run_dialled_pairing(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                          std::string run_id, boost::asio::ip::tcp::endpoint address,
                                                          DeviceId device, PairingConfig config,
                                                          base::CancelToken cancel,
                                                          std::shared_ptr<base::AsyncSemaphore> links,
                                                          NewDeviceState& state);

// The new device's end of a pairing that worked on a link it dialled: the run ends as done, the
// link is dropped, and an ordinary session to the member at that address is started.
[[nodiscard]] base::Task<void> finish_and_connect(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                  std::string run_id, FrameLink link);

// One dialled task for (run, address): the body above raced against the node's shutdown, then the
// run's end by the outcome. The caller has raised the run's link_tasks for it.
[[nodiscard]] base::Task<void> dialled_pairing_task(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                    std::string run_id, boost::asio::ip::tcp::endpoint address,
                                                    DeviceId device);

// Starts dialled_pairing_task on a strand of the node's executor.
void spawn_dialled_pairing_task(const std::shared_ptr<PeerNode>& node, const std::string& run_id,
                                const boost::asio::ip::tcp::endpoint& address, const DeviceId& device);

}  // namespace zorvane::peer
