/*
 * Drives a pairing from the dialling side, from the first dial to the end of the run. The task
 * races run_dialled_pairing against shutdown; that loop opens a link, lets pair_by_role run the
 * exchange on it, and turns the outcome's kind into a redial, a close frame or a result for the
 * task. Several tasks may work on one run, so attempts, the retrying mark and the end of the run
 * are kept in the pairing table under the run id, while NewDeviceState belongs to one task and
 * lasts across its redials.
 */
#include "core/peer/pairing/dialled_run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/node.hpp"
#include "core/peer/pairing/existing_side.hpp"
#include "core/peer/session.hpp"
#include "base/overloaded.hpp"

namespace zorvane::peer {
namespace {

using K = StepOutcome::Kind;

Clock::duration as_clock(Duration d) { return std::chrono::duration_cast<Clock::duration>(d); }

// Sleeps unless the run ends first; false when it did.
base::Task<bool> pause(base::CancelToken cancel, Duration d) {
  co_return co_await base::until_cancelled(std::move(cancel), base::sleep_for(as_clock(d)));
}

}  // namespace

// Reasons without a case of their own count as Network. Protocol and Inactive are reported as
// Expired, the same as a code that ran out.
PairingFailureKind close_failure(CloseReason reason) noexcept {
  switch (reason) {
    case CloseReason::Protocol:
    case CloseReason::Inactive:
    case CloseReason::CodeExpired: return PairingFailureKind::Expired;
    case CloseReason::CodeUsed: return PairingFailureKind::CodeUsed;
    case CloseReason::CodeUnknown: return PairingFailureKind::WrongCode;
    case CloseReason::PairCancelled: return PairingFailureKind::Cancelled;
    case CloseReason::PairFailed: return PairingFailureKind::Mismatch;
    default: return PairingFailureKind::Network;
  }
}

// The link is only borrowed: the caller closes or drops it by the returned kind. A first answer
// that is neither pair_waiting nor pair_claim gives Failed with Expired.
base::Task<StepOutcome> pair_by_role(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, std::string run_id,
                                     FrameLink& link, NewDeviceState& state) {
  PairingTable& table = node->pairing_table();
  auto session = table.session_hex_of(run_id);
  if (!session) co_return StepOutcome::close(CloseReason::PairCancelled);
  const Frame hello = frames::PairHello{std::move(*session)};
  if (auto sent = co_await send_frame_by_deadline(link, hello); !sent) co_return link_error_outcome(sent.error());
  auto got = co_await recv_frame_by_deadline(link);
  if (!got) co_return link_error_outcome(got.error());
  if (got->get_if<frames::PairWaiting>() != nullptr) {
    reset_deadline(link);
    co_return co_await pair_as_new_device(std::move(node), pool, std::move(run_id), link, state);
  }
  auto* claim = got->get_if<frames::PairClaim>();
  if (claim == nullptr) co_return StepOutcome::failed(PairingFailureKind::Expired);
  // The first answer has arrived, so the exchange gets a fresh deadline instead of what the hello
  // left over.
  reset_deadline(link);

  if (!is_host_role(node->role())) co_return StepOutcome::fatal(PairingFailureKind::NotHost);
  const PairingConfig config = node->pairing_config();
  // Three results are possible: nothing when the run is gone, an outcome when the table refuses,
  // or the session to answer with. The refusal is returned before remaining_alternative takes the
  // session out.
  auto answering = table.start_answering(run_id, config.max_failed_claims);
  if (!answering) co_return StepOutcome::close(CloseReason::PairCancelled);
  if (auto* refused = std::get_if<StepOutcome>(&*answering)) co_return *refused;
  table.broadcast_change(run_id);
  crypto::PairingSession host = base::remaining_alternative<crypto::PairingSession, StepOutcome>(std::move(*answering));
  if (auto opened = host.open_claim_send_answer(claim->claim); !opened) {
    co_return StepOutcome::failed(PairingFailureKind::Mismatch);
  }
  auto outcome = co_await answer_on_dialled_link(node, pool, run_id, link, std::move(host), std::move(claim->claim),
                                                 state);
  // A Failed answer is counted against the run. At the limit it becomes Fatal, which ends the run
  // even while other tasks are still working on it.
  if (outcome.kind == K::Failed) {
    if (table.count_failed_claim(run_id, config.max_failed_claims) == true) {
      co_return StepOutcome::fatal(PairingFailureKind::TooManyAttempts);
    }
  }
  co_return outcome;
}

base::Task<void> finish_and_connect(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, std::string run_id,
                                    FrameLink link) {
  // Peer and address are copied first, because the assignment below discards them with the link.
  const Digest peer = link.peer;
  const auto address = link.addr;
  link = FrameLink{};  // dropped: the pairing link is not reused
  // Ending a run takes the table's end lock, which a roster write may hold: not on this thread.
  auto end = [node, run_id] { node->pairing_table().end_with(run_id, PairingOutcome()); };
  // Awaited, so the run has ended before the ordinary session is started.
  co_await run_store_job(pool, std::move(end));
  node->remember_address(peer, address);
  base::spawn(node->executor(), dial_member_session(node, pool, address, peer),
              boost::asio::detached);
}

base::Task<StepOutcome> run_dialled_pairing(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                            std::string run_id, boost::asio::ip::tcp::endpoint address,
                                            DeviceId device, PairingConfig config, base::CancelToken cancel,
                                            std::shared_ptr<base::AsyncSemaphore> links, NewDeviceState& state) {
  // The permit stays in this coroutine's frame until it returns, so it is also held during the
  // pauses between dials.
  auto permit = co_await base::until_cancelled(cancel, links->acquire());
  if (!permit || !*permit) co_return StepOutcome::close(CloseReason::PairCancelled);
  PairingTable& table = node->pairing_table();
  std::uint32_t failed_dials = 0;
  std::uint32_t lost_links = 0;
  for (;;) {
    // Asked again in each round, since another task may have ended the run. Done then makes the
    // caller end nothing itself.
    if (!table.is_open(run_id)) co_return StepOutcome::done();
    // Counted for the whole run and before the dial, so dials that fail use up attempts too.
    if (table.count_link_attempt(run_id, config.max_link_attempts) != true) {
      co_return StepOutcome::failed(PairingFailureKind::Network);
    }
    auto dialled = co_await base::until_cancelled(cancel, open_pairing_link(node->links(), address, device));
    if (!dialled) co_return StepOutcome::close(CloseReason::PairCancelled);
    if (!*dialled) {
      ++failed_dials;
      if (failed_dials >= config.dial_tries) co_return StepOutcome::failed(PairingFailureKind::Network);
      (void)table.set_retrying(run_id);
      table.broadcast_change(run_id);
      // The wait doubles with each failure in a row: the first waits retry_base, the second twice
      // that, the third four times. failed_dials is at least 1 here, so the subtraction cannot
      // wrap, and the cap of 30 keeps the shift in range.
      const auto factor = std::uint64_t{1} << std::min<std::uint32_t>(failed_dials - 1, 30);
      if (!co_await pause(cancel, config.retry_base * factor)) co_return StepOutcome::close(CloseReason::PairCancelled);
      continue;
    }
    // Only dials failing in a row count towards dial_tries; lost_links is not reset and adds up
    // over the whole task.
    failed_dials = 0;
    if (table.take_retrying(run_id) == true) table.broadcast_change(run_id);
    FrameLink link = std::move(**dialled);
    // The link stays owned here while the exchange borrows it, so a close frame can still be sent
    // after a cancel.
    auto result = co_await base::until_cancelled(cancel, pair_by_role(node, pool, run_id, link, state));
    if (!result) {
      co_await finish_peer_stream(std::move(link), CloseReason::PairCancelled);
      co_return StepOutcome::failed(PairingFailureKind::Mismatch);  // the run has ended already
    }
    const StepOutcome outcome = std::move(*result);
    switch (outcome.kind) {
      case K::Ok:
        co_await finish_and_connect(node, pool, run_id, std::move(link));
        co_return StepOutcome::done();
      case K::Done:
        co_return outcome;
      // The reason goes to the peer, while the caller gets Failed, which ends the run only if this
      // was its last task.
      case K::Close:
        co_await finish_peer_stream(std::move(link), outcome.reason);
        co_return StepOutcome::failed(PairingFailureKind::Mismatch);
      case K::Retry:
        link = FrameLink{};
        ++lost_links;
        // Without state.resumable a lost link is not redialled. The pause below is one plain
        // retry_base, without doubling.
        if (!state.resumable || lost_links >= config.max_restarts) {
          co_return StepOutcome::failed(PairingFailureKind::Network);
        }
        (void)table.set_retrying(run_id);
        table.broadcast_change(run_id);
        if (!co_await pause(cancel, config.retry_base)) co_return StepOutcome::close(CloseReason::PairCancelled);
        continue;
      case K::PeerClosed:
        link = FrameLink{};
        // After verification the peer's close is Fatal and ends the run. Before it, the same
        // reason is just Failed, so another task can still succeed.
        if (state.verified) co_return StepOutcome::fatal(close_failure(outcome.reason));
        co_return StepOutcome::failed(close_failure(outcome.reason));
      case K::Failed:
      case K::Fatal:
        // The peer is told only PairFailed, which close_failure reads as Mismatch on its side; the
        // exact failure stays with the caller.
        co_await finish_peer_stream(std::move(link), CloseReason::PairFailed);
        co_return outcome;
    }
  }
}

namespace {

// Ends when the node shuts down while the run has no confirmed peer; never once it has one, so
// that an exchange past its reveal runs to its end.
base::Task<void> stopped_unless_confirmed(std::shared_ptr<PeerNode> node, std::string run_id) {
  co_await base::wait_cancelled(node->shutdown_token());
  if (node->pairing_table().is_peer_confirmed(run_id) == true) {
    // Nothing signals this notify, so the wait lasts until the race cancels it when the body
    // finishes.
    base::AsyncNotify never(co_await boost::asio::this_coro::executor);
    co_await never.wait();
  }
}

}  // namespace

base::Task<void> dialled_pairing_task(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, std::string run_id,
                                      boost::asio::ip::tcp::endpoint address, DeviceId device) {
  using namespace boost::asio::experimental::awaitable_operators;
  const PairingConfig config = node->pairing_config();
  PairingTable& table = node->pairing_table();
  auto handles = table.run_handles(run_id);
  if (!handles) co_return;
  // Declared before the body, which keeps a reference to it until the race is over.
  NewDeviceState state;
  auto body = run_dialled_pairing(node, pool, run_id, address, device, config, handles->cancel, handles->links, state);
  // The side that finishes first cancels the other. Index 0 is the body; after a shutdown outcome
  // stays empty, so neither branch that ends the run is taken.
  auto raced = co_await (std::move(body) || stopped_unless_confirmed(node, run_id));
  std::optional<StepOutcome> outcome;
  if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
  // Comes before the outcome is judged, because its result tells whether this was the run's last
  // task.
  const auto ended = table.end_link_task(run_id);
  if (outcome && outcome->kind == K::Fatal) {
    auto job = [node, run_id, failure = outcome->failure] { node->pairing_table().end_with(run_id, failure); };
    co_await run_store_job(pool, std::move(job));
    co_return;
  }
  // With two tasks on a run, the first to fail stops quietly, as last is false. If the second
  // fails too, last is true and the run ends with the second one's failure, provided has_target is
  // set.
  if (outcome && outcome->kind == K::Failed && ended && ended->last && ended->has_target) {
    auto job = [node, run_id, failure = outcome->failure] { node->pairing_table().end_with(run_id, failure); };
    co_await run_store_job(pool, std::move(job));
    co_return;
  }
  // Reached after a quiet stop or a shutdown. This task may have set the retrying mark before a
  // pause, so it is cleared once the table reports the run idle.
  if (table.idle_retrying(run_id) == true) {
    (void)table.clear_retrying(run_id);
    table.broadcast_change(run_id);
  }
}

// The task takes these arguments by value, so the caller's references need not outlive this call.
void spawn_dialled_pairing_task(const std::shared_ptr<PeerNode>& node, const std::string& run_id,
                                const boost::asio::ip::tcp::endpoint& address, const DeviceId& device) {
  base::spawn(node->executor(),
              dialled_pairing_task(node, node->blocking_pool(), run_id, address, device),
              boost::asio::detached);
}

}  // namespace zorvane::peer
