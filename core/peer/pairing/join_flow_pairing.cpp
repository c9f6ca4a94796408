// GCC 12 reports the coroutine frames' sized delete as not matching the aligned allocation it
// pairs with (a false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "core/peer/node.hpp"
#include "core/peer/pairing/join_flow.hpp"

namespace zorvane::peer {

util::Task<StepOutcome> pair_after_join_approval(std::shared_ptr<PeerNode> node, util::BlockingPool& pool,
                                                 const JoinTarget& target, FrameLink link, PairingConfig config,
                                                 const JoinNonces& nonces) {
  (void)node;
  (void)pool;
  (void)target;
  (void)config;
  (void)nonces;
  co_await finish_peer_stream(std::move(link), CloseReason::PairFailed);
  co_return StepOutcome::fatal(internal_failure("pairing on a join link is not built yet"));
}

}  // namespace zorvane::peer
