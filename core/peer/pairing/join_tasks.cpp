/*
 * Starts a join run on the joining device and watches over it until it ends. start_join enters the
 * run in the pairing table and spawns two tasks that know it by its id: one drives the flow and
 * records its failure, the other ends the run when its time is up. They do not talk to each other;
 * the table and the run's cancel token connect them. Runs are ended on the blocking pool, since
 * that may block.
 */
#include "core/peer/pairing/join_tasks.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/peer/conn/frame_link.hpp"
#include "core/peer/node.hpp"
#include "base/ids.hpp"

namespace zorvane::peer {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

base::Task<void> end_run(base::BlockingPool& pool, std::weak_ptr<PeerNode> weak, std::string run_id,
                         PairingOutcome outcome) {
  // The job holds the node weakly, so one still queued at shutdown does not prolong the node's
  // life; if the node is gone it does nothing.
  auto job = [weak, run_id, outcome] {
    if (auto node = weak.lock()) node->pairing_table().end_with(run_id, outcome);
  };
  co_await run_store_job(pool, std::move(job));
}

// Sleeps `d` unless the run ends or the node shuts down first; true when the time ran out.
base::Task<bool> slept(base::CancelToken run, base::CancelToken shutdown, Duration d) {
  // The inner race gives false when the run ends first, the outer one gives no value on shutdown,
  // and value_or turns that into false too, so only a sleep that ran its full length yields true.
  auto sleep = base::until_cancelled(std::move(run), base::sleep_for(std::chrono::duration_cast<Clock::duration>(d)));
  auto elapsed = co_await base::until_cancelled(std::move(shutdown), std::move(sleep));
  co_return elapsed.value_or(false);
}

}  // namespace

base::Task<void> join_task(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, JoinTarget target) {
  using K = StepOutcome::Kind;
  const std::string run = target.run_id;
  const auto ex = co_await boost::asio::this_coro::executor;
  // The flow runs as a task of its own so that a shutdown can either leave it running or drop it.
  auto finished = std::make_shared<base::UnboundedChannel<StepOutcome>>(ex);
  // The lambda captures nothing and takes all it needs as parameters: those are kept in the
  // coroutine's frame, while captures would die with the closure when this function returns.
  auto body = [](std::shared_ptr<PeerNode> n, base::BlockingPool& p, JoinTarget t,
                 std::shared_ptr<base::UnboundedChannel<StepOutcome>> out) -> base::Task<void> {
    auto outcome = co_await join_flow(std::move(n), p, std::move(t));
    (void)out->send(std::move(outcome));
  };
  // Separate from the run's own token, so a shutdown can drop the flow without marking the run as
  // cancelled.
  base::CancelToken flow_stop;
  auto flow = base::until_cancelled(flow_stop, body(node, pool, std::move(target), finished));
  base::spawn(ex, std::move(flow), boost::asio::detached);

  std::optional<StepOutcome> outcome;
  auto got = co_await (finished->recv() || base::wait_cancelled(node->shutdown_token()));
  if (got.index() == 0) {
    // A channel that closed without a value leaves the outcome empty, and then no failure is
    // recorded.
    if (auto& v = std::get<0>(got)) outcome = std::move(*v);
  } else if (node->pairing_table().is_peer_confirmed(run) == true) {
    // The host's delivery is being installed: let it finish.
    if (auto v = co_await finished->recv()) outcome = std::move(*v);
  } else {
    // The outcome stays empty on this path, so the run is left as it is.
    flow_stop.cancel();
  }
  (void)node->pairing_table().end_link_task(run);
  // A Close outcome is a quiet end and is not recorded here; its run has ended already or was
  // cancelled.
  if (outcome && (outcome->kind == K::Failed || outcome->kind == K::Fatal)) {
    co_await end_run(pool, node, run, outcome->failure);
  }
}

base::Task<void> join_expiry_timer(std::weak_ptr<PeerNode> weak, base::BlockingPool& pool, std::string run_id,
                                   Duration join_lifetime, Duration pairing_lifetime, base::CancelToken run) {
  // A node that shuts down leaves its runs as they are (a join dropped at shutdown is not
  // recorded), so the timer also ends then rather than holding the run-time for minutes.
  base::CancelToken shutdown;
  if (auto node = weak.lock()) shutdown = node->shutdown_token();
  if (!co_await slept(run, shutdown, join_lifetime)) co_return;
  {
    auto node = weak.lock();
    if (!node) co_return;
    // No value means the run is gone and true means it still waits; both take the Expired end.
    // Only false, an approved run, goes on to the second sleep.
    const auto waiting = node->pairing_table().awaits_approval(run_id);
    if (!waiting || *waiting) {
      // Released before the wait for the pool, so this task does not keep the node alive
      // meanwhile.
      node.reset();
      co_await end_run(pool, weak, run_id, failure_of(PairingFailureKind::Expired));
      co_return;
    }
  }
  // The second span starts when the first is over, not at the approval: with 2 and 5 minutes, an
  // approved run expires after 7, however early the host said yes.
  if (!co_await slept(run, shutdown, pairing_lifetime)) co_return;
  if (weak.expired()) co_return;
  co_await end_run(pool, weak, run_id, failure_of(PairingFailureKind::Expired));
}

tl::expected<std::string, PeerError> start_join(const std::shared_ptr<PeerNode>& node, base::BlockingPool& pool,
                                                const boost::asio::any_io_executor& ex, const DeviceId& host) {
  if (node->status()) return tl::unexpected(PeerError::pairing(failure_of(PairingFailureKind::AlreadyInGroup)));
  JoinTarget target;
  target.host = host;
  std::pair<std::string, std::string> peer;
  {
    auto lock = node->lock_join_state();
    const auto& hosts = node->join_state(lock).nearby.hosts;
    const auto it = hosts.find(host);
    if (it == hosts.end() || it->second.addresses.empty()) {
      return tl::unexpected(PeerError::pairing(failure_of(PairingFailureKind::Network)));
    }
    // Copied while the lock is held, because the host list may change once it is released.
    target.addresses = it->second.addresses;
    peer = {it->second.name, it->second.platform};
  }
  const PairingConfig config = node->pairing_config();
  const auto now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(base::now_ms(), 0));
  // The code arrives only with the host's approval, so the run starts without a code or session of
  // its own.
  LanPairing run = LanPairing::make(PairSessionBytes{}, proto::PairingCode{}, false, config, now_ms);
  run.phase = RunPhase::WaitingApproval;
  run.join_run = true;
  run.this_is_existing = false;
  run.new_device_shows = false;
  run.target_peer = host;
  run.peer = std::move(peer);
  // Stands for the join task spawned below, which gives it back through end_link_task when the
  // flow is over.
  run.link_tasks = 1;
  target.run_id = base::new_ulid(static_cast<std::int64_t>(now_ms));
  // Taken before the run is moved into the table; the timer needs it to notice the run's end.
  base::CancelToken token = run.cancel;
  // The run must be in the table before the tasks start, as they look it up by id and the timer
  // treats a missing run as expired.
  node->pairing_table().insert(target.run_id, std::move(run));
  node->pairing_table().broadcast_change(target.run_id);
  const std::string id = target.run_id;
  base::spawn(ex, join_task(node, pool, std::move(target)), boost::asio::detached);
  base::spawn(ex,
              join_expiry_timer(node, pool, id, config.join_lifetime, config.pairing_lifetime, std::move(token)),
              boost::asio::detached);
  return id;
}

}  // namespace zorvane::peer
