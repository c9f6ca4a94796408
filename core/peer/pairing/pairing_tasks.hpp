// The timers around a pairing run: its expiry, and the watchdog that gives the existing device a
// window to reach a new member again after the delivery link broke. Both hold the node weakly,
// race the run's token and the node's shutdown, and end runs on the blocking pool (ending a run
// may take a member out of the roster).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/peer/conn/frame_link.hpp"
#include "core/peer/pairing_table.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

class PeerNode;

// Ends the run with Expired after `lifetime` unless it has ended by then (a run whose sealed
// delivery exists ignores the expiry).
void spawn_pairing_run(const boost::asio::any_io_executor& ex, base::BlockingPool& pool,
                       const std::shared_ptr<PeerNode>& node, const std::string& run_id, Duration lifetime);

// When the run has a delivery slot and still waits for its peer: the slot's deadline becomes now +
// redelivery_window, the run shows that it is retrying, and at the deadline a run whose delivery
// is still overdue ends with DeliveryFailed. Answers whether it armed.
bool arm_redelivery_watchdog(const boost::asio::any_io_executor& ex, base::BlockingPool& pool,
                             const std::shared_ptr<PeerNode>& node, const std::string& run_id);

// The end of an inbound pairing link: the run ends by the outcome (Ok and Done as success; a link
// whose claim was answered here, with no member added yet, as Mismatch or Network), and the link
// is closed with the outcome's reason or dropped; a lost delivery arms the watchdog.
[[nodiscard]] base::Task<void> finish_link_task(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                std::string run_id, FrameLink link, StepOutcome outcome,
                                                bool new_side, bool claim_accepted);

}  // namespace zorvane::peer
