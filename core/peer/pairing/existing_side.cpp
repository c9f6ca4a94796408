/*
 * Runs the member's side of a pairing: answers the claim, opens the reveal, checks the
 * certificate, then has the delivery prepared on the blocking pool and sends it. The two entry
 * coroutines differ in who holds the crypto session: on an accepted link the pairing table keeps
 * it between frames, on a dialled link the coroutine owns it and the table first hears of the peer
 * at bind_peer. Both meet in deliver_to_new_member. Later attempts use what the table holds for
 * the run, so the same sealed bytes can go out again without another answer and reveal.
 */
#include "core/peer/pairing/existing_side.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/node.hpp"
#include "core/peer/pairing/deliver_member.hpp"
#include "core/peer/session.hpp"
#include "base/overloaded.hpp"

namespace zorvane::peer {
namespace {

// Adds the member and seals its delivery on the blocking pool, then sends it.
base::Task<StepOutcome> deliver_to_new_member(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                              std::string run_id, FrameLink& link,
                                              std::shared_ptr<crypto::PairingSession> session,
                                              std::shared_ptr<NewMember> member,
                                              std::shared_ptr<std::vector<std::uint8_t>> claim) {
  // The job copies the shared pointers and run_id, so what it works on stays alive on the pool
  // thread even if this coroutine is gone by then. It is single use, because the session is passed
  // on as an rvalue.
  auto job = [node, run_id, session, member, claim] {
    return prepare_delivery(*node, run_id, std::move(*session), *member, *claim);
  };
  auto prepared = co_await run_store_job(pool, std::move(job));
  if (auto* refused = std::get_if<StepOutcome>(&prepared)) co_return *refused;
  co_return co_await send_delivery(link, base::remaining_alternative<std::vector<std::uint8_t>, StepOutcome>(std::move(prepared)));
}

}  // namespace

base::Task<StepOutcome> send_delivery(FrameLink& link, std::vector<std::uint8_t> sealed) {
  const Frame deliver = frames::PairDeliver{std::move(sealed)};
  if (auto sent = co_await send_frame_by_deadline(link, deliver); !sent) co_return StepOutcome::retry();
  // The new device installs the group before it sends pair_done, which can include waiting for its
  // old sessions to close. With a step of 5 s this allows 30 s. A timeout does not tell whether
  // the install happened, so the answer is Retry and the same bytes may be sent twice.
  set_deadline_in(link, 6 * link.step);
  auto frame = co_await recv_frame_by_deadline(link);
  if (frame && frame->get_if<frames::PairDone>() != nullptr) co_return StepOutcome::ok();
  co_return StepOutcome::retry();
}

base::Task<StepOutcome> answer_on_accepted_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                                std::string run_id, FrameLink& link, bool& claim_accepted) {
  PairingTable& table = node->pairing_table();
  auto first = co_await recv_frame_by_deadline(link);
  if (!first) co_return link_error_outcome(first.error());
  // `claim` points into `first`, so `first` has to stay alive and unchanged until the claim bytes
  // are copied for the delivery near the end.
  const auto* claim = first->get_if<frames::PairClaim>();
  if (claim == nullptr) co_return StepOutcome::close(CloseReason::Protocol);
  reset_deadline(link);
  const PairingConfig config = node->pairing_config();
  auto accepted = table.accept_claim(run_id, link.peer, claim->claim, config.max_restarts);
  if (!accepted) co_return StepOutcome::close(CloseReason::CodeUnknown);
  if (auto* refused = std::get_if<StepOutcome>(&*accepted)) co_return *refused;
  // A claim the table already has a sealed delivery for skips answer and reveal and gets those
  // bytes at once. `claim_accepted` stays false on this path.
  if (auto* again = std::get_if<ClaimRedeliver>(&*accepted)) {
    table.broadcast_change(run_id);
    co_return co_await send_delivery(link, std::move(again->sealed));
  }
  // Set before the answer is sent, so the caller sees true even when that send fails: the table
  // has taken the claim by now.
  claim_accepted = true;
  const Frame answer = frames::PairAnswer{base::remaining_alternative<ClaimAnswer, StepOutcome, ClaimRedeliver>(*accepted).bytes};
  if (auto sent = co_await send_frame_by_deadline(link, answer); !sent) co_return link_error_outcome(sent.error());

  auto second = co_await recv_frame_by_deadline(link);
  if (!second) co_return link_error_outcome(second.error());
  const auto* reveal = second->get_if<frames::PairReveal>();
  if (reveal == nullptr) co_return StepOutcome::close(CloseReason::Protocol);
  reset_deadline(link);
  auto revealed = table.accept_reveal(run_id, link.peer, reveal->reveal);
  if (!revealed) co_return StepOutcome::close(CloseReason::CodeUnknown);
  if (auto* refused = std::get_if<StepOutcome>(&*revealed)) co_return *refused;
  table.broadcast_change(run_id);
  auto peer = std::make_shared<RevealedPeer>(base::remaining_alternative<RevealedPeer, StepOutcome>(std::move(*revealed)));
  // The reveal opened, but the certificate must also fit the device it names and the peer at the
  // other end of the link. A misfit ends here as Fatal, before a NewMember exists or the store job
  // starts.
  if (!check_join_commit(reveal->cert, peer->device, link.peer)) co_return StepOutcome::fatal(PairingFailureKind::Mismatch);

  auto member = std::make_shared<NewMember>(NewMember{peer->name, peer->platform, peer->device, reveal->cert});
  auto claim_bytes = std::make_shared<std::vector<std::uint8_t>>(claim->claim);
  auto session = std::make_shared<crypto::PairingSession>(std::move(peer->session));
  co_return co_await deliver_to_new_member(node, pool, std::move(run_id), link, std::move(session), std::move(member),
                                           std::move(claim_bytes));
}

base::Task<StepOutcome> answer_on_dialled_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                               std::string run_id, FrameLink& link, crypto::PairingSession session,
                                               std::vector<std::uint8_t> claim, NewDeviceState& state) {
  auto answer = session.answer_bytes();
  if (!answer) co_return crypto_outcome(answer.error());
  const Frame answer_frame = frames::PairAnswer{std::move(*answer)};
  if (auto sent = co_await send_frame_by_deadline(link, answer_frame); !sent) {
    co_return link_error_outcome(sent.error());
  }
  auto got = co_await recv_frame_by_deadline(link);
  if (!got) co_return link_error_outcome(got.error());
  auto* reveal = got->get_if<frames::PairReveal>();
  if (reveal == nullptr) co_return StepOutcome::failed(PairingFailureKind::Mismatch);
  reset_deadline(link);
  if (auto opened = session.open_reveal(reveal->reveal); !opened) {
    co_return StepOutcome::failed(PairingFailureKind::Mismatch);
  }
  auto name = session.joiner_name();
  if (!name) co_return crypto_outcome(name.error());
  auto platform = session.joiner_platform();
  if (!platform) co_return crypto_outcome(platform.error());
  auto device = session.joiner_device_digest();
  if (!device) co_return crypto_outcome(device.error());
  if (auto confirmed = session.confirm_digits(); !confirmed) co_return crypto_outcome(confirmed.error());
  DeviceId claimant{};
  std::copy(device->begin(), device->end(), claimant.begin());
  if (!check_join_commit(reveal->cert, claimant, link.peer)) co_return StepOutcome::failed(PairingFailureKind::Mismatch);
  // The reveal and certificate checks have passed at this point. The flag stays true if bind_peer
  // refuses below, so it speaks for the reveal and not for the run.
  state.verified = true;
  const std::string peer_name = clean_device_name(*name);
  const std::string peer_platform = clean_platform(*platform);
  PairingTable& table = node->pairing_table();
  // Anything but true counts as a refusal. The address is remembered and the change broadcast
  // after this, so a peer that did not get the run leaves neither behind.
  if (table.bind_peer(run_id, peer_name, peer_platform, link.peer) != true) {
    co_return StepOutcome::close(CloseReason::CodeUsed);
  }
  node->remember_address(link.peer, link.addr);
  table.broadcast_change(run_id);
  auto member = std::make_shared<NewMember>(NewMember{peer_name, peer_platform, link.peer, reveal->cert});
  auto claim_bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(claim));
  auto shared = std::make_shared<crypto::PairingSession>(std::move(session));
  auto delivered = co_await deliver_to_new_member(node, pool, run_id, link, std::move(shared), std::move(member),
                                                  std::move(claim_bytes));
  // Retry and PeerClosed go on to fresh links; Ok and the remaining kinds, such as a refusal from
  // prepare_delivery, are final.
  if (delivered.kind != StepOutcome::Kind::Retry && delivered.kind != StepOutcome::Kind::PeerClosed) {
    co_return delivered;
  }
  co_return co_await retry_delivery(std::move(node), pool, std::move(run_id), link.peer, link.addr);
}

namespace {

// One more hand-over of the stored delivery on a fresh link: hello, the new device's claim (not
// looked at), the same sealed bytes, pair_done.
base::Task<bool> redeliver_once(std::shared_ptr<PeerNode> node, std::string run_id, DeviceId member,
                                boost::asio::ip::tcp::endpoint address, std::vector<std::uint8_t> sealed) {
  auto link = co_await open_pairing_link(node->links(), address, member);
  if (!link) co_return false;
  const Frame hello = frames::PairHello{node->pairing_table().session_hex_of(run_id).value_or("")};
  if (auto sent = co_await send_frame_by_deadline(*link, hello); !sent) co_return false;
  auto got = co_await recv_frame_by_deadline(*link);
  if (!got || got->get_if<frames::PairClaim>() == nullptr) co_return false;
  reset_deadline(*link);
  auto delivered = co_await send_delivery(*link, std::move(sealed));
  co_return delivered.kind == StepOutcome::Kind::Ok;
}

}  // namespace

base::Task<StepOutcome> retry_delivery(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, std::string run_id,
                                       DeviceId member, boost::asio::ip::tcp::endpoint address) {
  const PairingConfig config = node->pairing_config();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(config.redelivery_window);
  PairingTable& table = node->pairing_table();
  (void)table.retry_until(run_id, deadline);
  table.broadcast_change(run_id);
  for (;;) {
    // Asked anew on each round, because the last attempt moved the sealed bytes away and the run
    // may have ended during the sleep or the dial.
    auto pending = table.pending_delivery(run_id);
    if (!pending || pending->sealed.empty()) co_return StepOutcome::close(CloseReason::PairCancelled);
    // Either limit stops the sending. With max_restarts 3, a run at 2 sends gets one more attempt
    // and a run at 3 gets none. The send is counted before the dial, so an attempt that never
    // connects uses one up too.
    if (pending->sends >= config.max_restarts || Clock::now() >= deadline) break;
    co_await base::sleep_for(std::chrono::duration_cast<Clock::duration>(config.retry_base));
    (void)table.count_send(run_id);
    // The member may have installed the delivery and stopped taking pairing links: reach it as a
    // member too. That session runs on its own; its result does not matter here.
    base::spawn(node->executor(), dial_member_session(node, pool, address, member),
                boost::asio::detached);
    if (co_await redeliver_once(node, run_id, member, address, std::move(pending->sealed))) {
      (void)table.clear_retrying(run_id);
      co_return StepOutcome::ok();
    }
  }
  // When the sends run out early, the rest of the window is still waited out, as a member session
  // dialled above may yet settle the run. With a 60 s window and the last send failing at 20 s,
  // this sleeps 40 s; is_open then tells an unsettled run from an ended one.
  if (const auto now = Clock::now(); now < deadline) co_await base::sleep_for(deadline - now);
  if (table.is_open(run_id)) co_return StepOutcome::fatal(PairingFailureKind::DeliveryFailed);
  co_return StepOutcome::close(CloseReason::PairCancelled);
}

}  // namespace zorvane::peer
