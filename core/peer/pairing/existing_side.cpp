// GCC 12 reports the coroutine frames' sized delete as not matching the aligned allocation it
// pairs with (a false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "core/peer/pairing/existing_side.hpp"

#include "core/peer/node.hpp"
#include "core/peer/pairing/deliver_member.hpp"

namespace zorvane::peer {

util::Task<StepOutcome> send_delivery(FrameLink& link, std::vector<std::uint8_t> sealed) {
  const Frame deliver = frames::PairDeliver{std::move(sealed)};
  if (auto sent = co_await send_frame_by_deadline(link, deliver); !sent) co_return StepOutcome::retry();
  set_deadline_in(link, 6 * link.step);
  auto frame = co_await recv_frame_by_deadline(link);
  if (frame && frame->get_if<frames::PairDone>() != nullptr) co_return StepOutcome::ok();
  co_return StepOutcome::retry();
}

util::Task<StepOutcome> answer_on_accepted_link(std::shared_ptr<PeerNode> node, util::BlockingPool& pool,
                                                std::string run_id, FrameLink& link, bool& claim_accepted) {
  PairingTable& table = node->pairing_table();
  auto first = co_await recv_frame_by_deadline(link);
  if (!first) co_return link_error_outcome(first.error());
  const auto* claim = first->get_if<frames::PairClaim>();
  if (claim == nullptr) co_return StepOutcome::close(CloseReason::Protocol);
  reset_deadline(link);
  const PairingConfig config = node->pairing_config();
  auto accepted = table.accept_claim(run_id, link.peer, claim->claim, config.max_restarts);
  if (!accepted) co_return StepOutcome::close(CloseReason::CodeUnknown);
  if (auto* refused = std::get_if<StepOutcome>(&*accepted)) co_return *refused;
  if (auto* again = std::get_if<ClaimRedeliver>(&*accepted)) {
    table.broadcast_change(run_id);
    co_return co_await send_delivery(link, std::move(again->sealed));
  }
  claim_accepted = true;
  const Frame answer = frames::PairAnswer{std::get<ClaimAnswer>(*accepted).bytes};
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
  auto peer = std::make_shared<RevealedPeer>(std::move(std::get<RevealedPeer>(*revealed)));
  if (!check_join_commit(reveal->cert, peer->device, link.peer)) co_return StepOutcome::fatal(PairingFailureKind::Mismatch);

  auto member = std::make_shared<NewMember>(NewMember{peer->name, peer->platform, peer->device, reveal->cert});
  auto claim_bytes = std::make_shared<std::vector<std::uint8_t>>(claim->claim);
  auto job = [node, run_id, peer, member, claim_bytes] {
    return prepare_delivery(*node, run_id, std::move(peer->session), *member, *claim_bytes);
  };
  auto prepared = co_await run_store_job(pool, std::move(job));
  if (auto* refused = std::get_if<StepOutcome>(&prepared)) co_return *refused;
  co_return co_await send_delivery(link, std::move(std::get<std::vector<std::uint8_t>>(prepared)));
}

}  // namespace zorvane::peer
