/*
 * Ends pairing runs, either when a timer runs out or when a link finishes. The timers are detached
 * tasks that sleep until the run's token or the node's shutdown stops them, and otherwise end the
 * run through the pairing table in a pool job. finish_link_task turns a link's outcome into at
 * most one end for the run and one close for the peer; if the link merely broke on the side that
 * is not new, it tries to arm the redelivery timer instead.
 */
#include "core/peer/pairing/pairing_tasks.hpp"

#include <boost/asio/detached.hpp>

#include "base/async.hpp"
#include "core/peer/conn/frame_link.hpp"
#include "core/peer/node.hpp"

namespace zorvane::peer {
namespace {

// Sleeps `d` unless the run's token or the node's shutdown fires first; true when the time ran out.
base::Task<bool> sleep_unless(base::CancelToken run, base::CancelToken shutdown, Duration d) {
  auto sleep = base::until_cancelled(std::move(run), base::sleep_for(std::chrono::duration_cast<Clock::duration>(d)));
  // The inner wait watches the run's token and this outer one the shutdown; cut short, it has no
  // value, which counts as not elapsed.
  auto elapsed = co_await base::until_cancelled(std::move(shutdown), std::move(sleep));
  co_return elapsed.value_or(false);
}

base::Task<void> end_on_pool(base::BlockingPool& pool, std::weak_ptr<PeerNode> weak, std::string run_id,
                             PairingFailureKind failure, bool only_if_overdue) {
  // The job holds the node weakly, so a queued job does not prolong its life.
  auto job = [weak, run_id, failure, only_if_overdue] {
    auto node = weak.lock();
    if (!node) return;
    // Asked again inside the job, because things may have changed since the timer fired; anything
    // but a plain true leaves the run alone.
    if (only_if_overdue && node->pairing_table().delivery_overdue(run_id) != true) return;
    node->pairing_table().end_with(run_id, failure);
  };
  co_await run_store_job(pool, std::move(job));
}

base::Task<void> expiry_task(base::BlockingPool& pool, std::weak_ptr<PeerNode> weak, std::string run_id,
                             base::CancelToken run, base::CancelToken shutdown, Duration lifetime) {
  if (!co_await sleep_unless(std::move(run), shutdown, lifetime)) co_return;
  auto end = end_on_pool(pool, std::move(weak), std::move(run_id), PairingFailureKind::Expired, false);
  (void)co_await base::until_cancelled(std::move(shutdown), std::move(end));
}

base::Task<void> watchdog_task(base::BlockingPool& pool, std::weak_ptr<PeerNode> weak, std::string run_id,
                               base::CancelToken run, base::CancelToken shutdown, Duration window) {
  if (!co_await sleep_unless(std::move(run), shutdown, window)) co_return;
  auto end = end_on_pool(pool, std::move(weak), std::move(run_id), PairingFailureKind::DeliveryFailed, true);
  (void)co_await base::until_cancelled(std::move(shutdown), std::move(end));
}

}  // namespace

void spawn_pairing_run(const boost::asio::any_io_executor& ex, base::BlockingPool& pool,
                       const std::shared_ptr<PeerNode>& node, const std::string& run_id, Duration lifetime) {
  auto handles = node->pairing_table().run_handles(run_id);
  base::CancelToken run = handles ? handles->cancel : base::CancelToken();
  // The node is passed on as a weak_ptr, so a long sleep does not keep it alive.
  base::spawn(ex, expiry_task(pool, node, run_id, std::move(run), node->shutdown_token(), lifetime),
              boost::asio::detached);
}

bool arm_redelivery_watchdog(const boost::asio::any_io_executor& ex, base::BlockingPool& pool,
                             const std::shared_ptr<PeerNode>& node, const std::string& run_id) {
  const Duration window = node->pairing_config().redelivery_window;
  PairingTable& table = node->pairing_table();
  // The deadline is fixed before the sleep of the same length begins, so the watchdog does not
  // wake ahead of it and find the delivery not yet overdue.
  if (!table.arm_redelivery(run_id, std::chrono::steady_clock::now() + window)) return false;
  table.broadcast_change(run_id);
  auto handles = table.run_handles(run_id);
  base::CancelToken run = handles ? handles->cancel : base::CancelToken();
  base::spawn(ex, watchdog_task(pool, node, run_id, std::move(run), node->shutdown_token(), window),
              boost::asio::detached);
  return true;
}

base::Task<void> finish_link_task(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, std::string run_id,
                                  FrameLink link, StepOutcome outcome, bool new_side, bool claim_accepted) {
  using K = StepOutcome::Kind;
  PairingTable& table = node->pairing_table();
  std::optional<PairingOutcome> end;
  if (outcome.kind == K::Ok || outcome.kind == K::Done) end = PairingOutcome();
  // True only on the existing side, with the claim accepted and no delivery made. Otherwise Close
  // and Failed shut the link and leave the run open.
  const bool check = claim_accepted && !new_side && table.open_without_delivery(run_id) == true;
  std::optional<CloseReason> close;
  switch (outcome.kind) {
    case K::Ok:
      break;
    case K::Done:
      close = CloseReason::PairFailed;  // what peers expect at the end of a pairing that worked
      break;
    case K::Close:
      if (check) end = failure_of(PairingFailureKind::Mismatch);
      close = outcome.reason;
      break;
    case K::Failed:
      if (check) end = failure_of(PairingFailureKind::Mismatch);
      close = CloseReason::PairFailed;
      break;
    case K::Fatal:
      end = outcome.failure;
      close = CloseReason::PairFailed;
      break;
    case K::Retry:
    case K::PeerClosed:
      // Without a delivery there is nothing to send again, so the run ends here; once one exists,
      // `end` stays empty and the watchdog takes over.
      if (!new_side && check) end = failure_of(PairingFailureKind::Network);
      break;
  }
  if (end) {
    auto job = [node, run_id, e = *end] { node->pairing_table().end_with(run_id, e); };
    // The end is recorded before the close goes out, so a peer that reacts to the close meets a
    // run already ended.
    co_await run_store_job(pool, std::move(job));
  }
  if (close) {
    co_await finish_peer_stream(std::move(link), *close);
  } else if (!new_side && !end && (outcome.kind == K::Retry || outcome.kind == K::PeerClosed)) {
    const auto ex = co_await boost::asio::this_coro::executor;
    (void)arm_redelivery_watchdog(ex, pool, node, run_id);
  }
}

}  // namespace zorvane::peer
