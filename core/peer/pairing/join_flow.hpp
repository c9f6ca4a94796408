// The joining device's side of a join request: dial the host (pinned to its certificate), commit
// to a random nonce, reveal it once the host sent its own, show the four-digit verify code, wait
// for the host's approval and then pair as the new device on the same link (or, once the reveal
// of the pairing went out, over a new dialled link).
//
// The flow never ends its run itself: it returns a StepOutcome and the join task ends the run
// with the failure it carries. It holds no lock across a wait; every wait races the run's
// cancellation. Coroutines: run them on a strand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/peer/conn/frame_link.hpp"
#include "core/peer/pairing_table.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

class PeerNode;

struct JoinTarget {
  std::string run_id;
  DeviceId host{};
  std::vector<boost::asio::ip::tcp::endpoint> addresses;  // as the nearby-host list held them
};

// Kept across every link of one flow. The commit is always SHA-256 of the current own nonce.
struct JoinNonces {
  DeviceId own{};
  std::uint32_t renewals = 0;
  std::optional<DeviceId> host_nonce;  // the host holds this joiner's request
  bool approved = false;
  [[nodiscard]] DeviceId commit() const;
};

// The whole joiner side; see the file comment. Close outcomes are quiet ends (the run's end is
// already recorded or the run was cancelled).
[[nodiscard]] base::Task<StepOutcome> join_flow(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                JoinTarget target);

// One request exchange on a fresh link, up to the approval (Ok).
[[nodiscard]] base::Task<StepOutcome> join_request_exchange(std::shared_ptr<PeerNode> node, std::string run_id,
                                                            FrameLink& link, JoinNonces& nonces,
                                                            PairingConfig config);

// When the host holds a nonce of this joiner: a detached join_cancel notice to `host_addr`.
void start_join_cancel(const boost::asio::any_io_executor& ex, const std::shared_ptr<PeerNode>& node,
                       const boost::asio::ip::tcp::endpoint& host_addr,
                       const DeviceId& host, const JoinNonces& nonces);

// After Ok from the exchange: the new device's pairing steps on the join link, and the dialled
// pairing run when that link breaks after the pairing's reveal went out. Retry asks the flow to
// dial again and send its request once more.
[[nodiscard]] base::Task<StepOutcome> pair_after_join_approval(std::shared_ptr<PeerNode> node,
                                                               base::BlockingPool& pool, const JoinTarget& target,
                                                               FrameLink link, PairingConfig config,
                                                               const JoinNonces& nonces);

}  // namespace zorvane::peer
