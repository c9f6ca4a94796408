/*
 * Sends a link down one of two branches by its first frame and serves the pairing one to its end.
 * The session named in the hello is looked up in the pairing table, which yields nothing, a close
 * reason or a run; a run then says which side this device plays. Both sides put their result in
 * `outcome` and finish through finish_link_task, so a failed send or a refused claim still takes
 * that exit.
 */
#include "core/peer/pairing/inbound_link.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/peer/node.hpp"
#include "core/peer/pairing_flows.hpp"
#include "core/peer/pairing/existing_side.hpp"
#include "core/peer/pairing/new_side.hpp"
#include "core/peer/pairing/pairing_tasks.hpp"
#include "base/overloaded.hpp"

namespace zorvane::peer {

void spawn_inbound_link(const std::shared_ptr<PeerNode>& node, FrameLink link, Frame first) {
  // Link and frame are moved into the coroutine, which owns them from here. It runs detached, so
  // no result comes back to the caller.
  auto task = handle_inbound_link(node, node->blocking_pool(), std::move(link), std::move(first));
  base::spawn(node->executor(), std::move(task), boost::asio::detached);
}

base::Task<void> handle_inbound_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, FrameLink link,
                                     Frame first) {
  if (auto* hello = first.get_if<frames::PairHello>()) {
    std::string session = std::move(hello->session);
    co_await serve_pairing_link(std::move(node), pool, std::move(link), std::move(session));
    co_return;
  }
  co_await serve_join_link(std::move(node), pool, std::move(link), std::move(first));
}

base::Task<void> serve_pairing_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, FrameLink link,
                                    std::string session_text) {
  PairingTable& table = node->pairing_table();
  PairingTable::SessionLookup found;
  // Text that does not parse is never looked up; `found` keeps its initial state and is refused
  // like an unknown session.
  if (const auto session = parse_session_hex(session_text)) found = table.lookup_session(*session);
  if (std::holds_alternative<std::monostate>(found)) {
    const bool showing = table.prune_ended(node->pairing_config().pairing_lifetime);
    co_await finish_peer_stream(std::move(link), showing ? CloseReason::CodeUnknown : CloseReason::Inactive);
    co_return;
  }
  if (const auto* reason = std::get_if<CloseReason>(&found)) {
    co_await finish_peer_stream(std::move(link), *reason);
    co_return;
  }
  const auto run = base::remaining_alternative<PairingTable::SessionRun, std::monostate, CloseReason>(found);

  if (!run.new_device_shows) {
    // This device shows the code as the group's member: the dialler is the new device.
    bool claim_accepted = false;
    StepOutcome outcome;
    const Frame waiting = frames::PairWaiting{};
    if (auto sent = co_await send_frame_by_deadline(link, waiting); !sent) {
      outcome = link_error_outcome(sent.error());
    } else {
      outcome = co_await answer_on_accepted_link(node, pool, run.run_id, link, claim_accepted);
    }
    co_await finish_link_task(node, pool, run.run_id, std::move(link), outcome, false, claim_accepted);
    co_return;
  }

  // This device shows the code as the new device: the dialler is the member that entered it.
  const auto local = node->store()->local_device();
  const OwnCredentials own{clean_device_name(local.name), clean_platform(local.platform), node->roster()->self_id()};
  const DeviceId peer = link.peer;
  // No result becomes code_unknown, a refusal is passed on, and a state starts the claim, either
  // resumed from an earlier link or new. Of those two, the resumed one is marked resumable up
  // front.
  auto started = table.start_claim(run.run_id, peer, own);
  StepOutcome outcome;
  NewDeviceState state;
  if (!started) {
    outcome = StepOutcome::close(CloseReason::CodeUnknown);
  } else if (auto* refused = std::get_if<StepOutcome>(&*started)) {
    outcome = *refused;
  } else {
    if (auto* resumed = std::get_if<ClaimResumed>(&*started)) {
      state.session.emplace(std::move(resumed->state));
      state.resumable = true;
    } else {
      state.session.emplace(std::move(base::remaining_alternative<ClaimNew, StepOutcome, ClaimResumed>(*started).state));
    }
    outcome = co_await claim_on_link(node, pool, run.run_id, link, state);
    // The claim is kept for a later link when this one ended in Retry or PeerClosed and the state
    // can be resumed; a Fatal outcome with resumable true gives false. The session moves back to
    // the table before finish_link_task runs, so `state` no longer holds it there.
    const bool keep = (outcome.kind == StepOutcome::Kind::Retry || outcome.kind == StepOutcome::Kind::PeerClosed) &&
                      state.resumable;
    (void)table.hold_claim(run.run_id, peer, std::move(state.session), keep);
  }
  co_await finish_link_task(node, pool, run.run_id, std::move(link), outcome, true, false);
}

}  // namespace zorvane::peer
