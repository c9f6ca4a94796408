// The tasks of one join run on the joining device: the join task that runs the flow and records
// its failure, and the expiry timer (the approval within join_lifetime, the whole join within
// pairing_lifetime more). Both end by themselves; the timer holds the node weakly.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "core/peer/pairing/join_flow.hpp"
#include "core/peer/wire/peer_error.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

class PeerNode;

// Runs join_flow against the node's shutdown; a shutdown before this device confirmed the host
// drops the flow without recording anything, after it lets the flow finish. A Failed or Fatal
// outcome ends the run with its failure (a run that already ended keeps its end).
base::Task<void> join_task(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, JoinTarget target);

// Ends the run with Expired when it still waits for the approval after `join_lifetime` (or is
// gone), else when it is still open `pairing_lifetime` later. Stops at any end of the run.
base::Task<void> join_expiry_timer(std::weak_ptr<PeerNode> node, base::BlockingPool& pool, std::string run_id,
                                   Duration join_lifetime, Duration pairing_lifetime, base::CancelToken run);

// Asks the nearby host `host` to let this device in: a join run (new device, waiting for the
// approval) with the host's name and addresses from the nearby-host list, then its join task and
// expiry timer on `ex`. AlreadyInGroup when this device is in a group; Network when the host is
// not listed. The run id.
[[nodiscard]] tl::expected<std::string, PeerError> start_join(const std::shared_ptr<PeerNode>& node,
                                                              base::BlockingPool& pool,
                                                              const boost::asio::any_io_executor& ex,
                                                              const DeviceId& host);

}  // namespace zorvane::peer
