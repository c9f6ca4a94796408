#include <boost/asio/this_coro.hpp>

#include "core/peer/node.hpp"
#include "core/peer/pairing/dialled_run.hpp"
#include "core/peer/pairing/join_flow.hpp"
#include "core/peer/pairing/new_side.hpp"

namespace zorvane::peer {

// The join flow after the host's approval: the new device's pairing on the join link itself;
// when that link breaks after the reveal, the dialled pairing run to the same address goes on.
base::Task<StepOutcome> pair_after_join_approval(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                 const JoinTarget& target, FrameLink link, PairingConfig config,
                                                 const JoinNonces& nonces) {
  using K = StepOutcome::Kind;
  const std::string run = target.run_id;
  const auto handles = node->pairing_table().run_handles(run);
  if (!handles) co_return StepOutcome::close(CloseReason::PairCancelled);
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto address = link.addr;
  const auto cancelled = [&]() -> base::Task<StepOutcome> {
    start_join_cancel(ex, node, address, target.host, nonces);
    co_await finish_peer_stream(std::move(link), CloseReason::PairCancelled);
    co_return StepOutcome::close(CloseReason::PairCancelled);
  };

  NewDeviceState state;
  auto steps = pair_as_new_device(node, pool, run, link, state);
  auto paired = co_await base::until_cancelled(handles->cancel, std::move(steps));
  if (!paired) co_return co_await cancelled();
  const StepOutcome outcome = *paired;
  switch (outcome.kind) {
    case K::Ok:
      co_await finish_and_connect(node, pool, run, std::move(link));
      co_return StepOutcome::close(CloseReason::PairFailed);  // done: a quiet end
    case K::Done:
      co_return StepOutcome::close(CloseReason::PairFailed);
    case K::Close:
      if (outcome.reason == CloseReason::PairCancelled) co_return co_await cancelled();
      co_await finish_peer_stream(std::move(link), outcome.reason);
      co_return StepOutcome::fatal(PairingFailureKind::Mismatch);
    case K::PeerClosed:
      if (outcome.reason == CloseReason::CodeUsed) co_return StepOutcome::retry();  // dial and ask again
      co_return StepOutcome::fatal(close_failure(outcome.reason));
    case K::Retry:
      if (!state.resumable) co_return StepOutcome::retry();
      break;
    case K::Failed:
    case K::Fatal:
      co_await finish_peer_stream(std::move(link), CloseReason::PairFailed);
      co_return outcome;
  }
  // The reveal went out: the host may hold our delivery; go on over a dialled link.
  { FrameLink dropped = std::move(link); }
  (void)node->pairing_table().set_retrying(run);
  node->pairing_table().broadcast_change(run);
  auto wait = base::until_cancelled(handles->cancel, base::sleep_for(std::chrono::duration_cast<Clock::duration>(config.retry_base)));
  if (!co_await std::move(wait)) {
    start_join_cancel(ex, node, address, target.host, nonces);
    co_return StepOutcome::close(CloseReason::PairCancelled);
  }
  co_return co_await run_dialled_pairing(node, pool, run, address, target.host, config, handles->cancel,
                                         handles->links, state);
}

}  // namespace zorvane::peer
