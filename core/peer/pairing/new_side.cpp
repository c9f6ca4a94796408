/*
 * Runs the new device's side of a pairing over an open link: it sends a claim, checks the answer,
 * reveals itself, then installs what the host delivers and confirms it. What has been achieved is
 * kept in NewDeviceState and not in the coroutine, so when a link fails a later call can go on
 * with the same session on another one. The steps report through StepOutcome, which separates a
 * retry from a close or a final failure. The store work runs on the blocking pool, and the rest
 * stays in the coroutine.
 */
#include "core/peer/pairing/new_side.hpp"

#include "core/peer/node.hpp"
#include "core/peer/pairing/install_delivery.hpp"
#include "crypto/pairing_code.hpp"
#include "proto/secret.hpp"

namespace zorvane::peer {
namespace {

// Opens and installs the delivery on the blocking pool, then sends pair_done. The session moves
// into the job so that an abandoned step leaves nothing dangling; it is finished by then anyway.
base::Task<StepOutcome> install_on_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                        std::string run_id, FrameLink& link, NewDeviceState& state,
                                        std::vector<std::uint8_t> delivery) {
  auto session = std::make_shared<crypto::PairingSession>(std::move(*state.session));
  // Moving out of an optional leaves it engaged, so it is emptied explicitly; the state must not
  // seem to hold a usable session while the job has it.
  state.session.reset();
  auto sealed = std::make_shared<std::vector<std::uint8_t>>(std::move(delivery));
  // Copied because the job runs on another thread and must not reach through the link reference.
  const DeviceId peer = link.peer;
  auto job = [node, run_id, session, sealed, peer] { return install_delivery(*node, run_id, *session, *sealed, peer); };
  auto installed = co_await run_store_job(pool, std::move(job));
  // Put back before the outcome is looked at, so a failed install still leaves a session for the
  // next try.
  state.session.emplace(std::move(*session));
  if (installed.kind != StepOutcome::Kind::Ok) co_return installed;
  const Frame done = frames::PairDone{};
  (void)co_await send_frame_by_deadline(link, done);  // installed either way
  co_return StepOutcome::ok();
}

base::Task<StepOutcome> reveal_on_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, std::string run_id,
                                       FrameLink& link, NewDeviceState& state, std::vector<std::uint8_t> answer) {
  crypto::PairingSession& session = *state.session;
  if (auto opened = session.open_answer_send_reveal(answer); !opened) {
    co_return StepOutcome::failed(PairingFailureKind::Mismatch);
  }
  // Set as soon as the answer has opened, ahead of the steps that can still fail, so the state
  // records the match even if the link is then lost.
  state.verified = true;
  if (auto confirmed = session.confirm_digits(); !confirmed) co_return crypto_outcome(confirmed.error());
  auto reveal = session.reveal_bytes();
  if (!reveal) co_return crypto_outcome(reveal.error());
  const Frame frame = frames::PairReveal{std::move(*reveal), node->roster()->identity().cert};
  // A reveal that was not sent leaves `resumable` false, so the next link has to go through the
  // answer again.
  if (auto sent = co_await send_frame_by_deadline(link, frame); !sent) co_return StepOutcome::retry();
  // Set before the wait for the delivery: the host may have the reveal from now on, and if the
  // link drops here it can answer the next claim with the delivery at once.
  state.resumable = true;
  auto next = co_await recv_frame_by_deadline(link);
  if (!next) co_return link_error_outcome(next.error());
  auto* deliver = next->get_if<frames::PairDeliver>();
  if (deliver == nullptr) co_return StepOutcome::close(CloseReason::Protocol);
  reset_deadline(link);
  co_return co_await install_on_link(node, pool, std::move(run_id), link, state, std::move(deliver->delivery));
}

}  // namespace

base::Task<StepOutcome> claim_on_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, std::string run_id,
                                      FrameLink& link, NewDeviceState& state) {
  // The session is created by pair_as_new_device; calling this with an empty state is a
  // programming error, not a fault of the peer.
  if (!state.session) co_return StepOutcome::fatal(internal_failure("pairing state: no claim made yet"));
  auto claim = state.session->claim_bytes();
  if (!claim) co_return crypto_outcome(claim.error());
  const Frame frame = frames::PairClaim{std::move(*claim)};
  if (auto sent = co_await send_frame_by_deadline(link, frame); !sent) co_return link_error_outcome(sent.error());
  auto got = co_await recv_frame_by_deadline(link);
  if (!got) co_return link_error_outcome(got.error());
  if (auto* answer = got->get_if<frames::PairAnswer>()) {
    reset_deadline(link);
    co_return co_await reveal_on_link(node, pool, std::move(run_id), link, state, std::move(answer->answer));
  }
  // A delivery straight after the claim is accepted if an earlier link got as far as the reveal.
  // On a first link it falls through to the protocol close, since nothing has been verified yet.
  if (auto* deliver = got->get_if<frames::PairDeliver>(); deliver != nullptr && state.resumable) {
    reset_deadline(link);
    co_return co_await install_on_link(node, pool, std::move(run_id), link, state, std::move(deliver->delivery));
  }
  co_return StepOutcome::close(CloseReason::Protocol);
}

base::Task<StepOutcome> pair_as_new_device(std::shared_ptr<PeerNode> node, base::BlockingPool& pool,
                                           std::string run_id, FrameLink& link, NewDeviceState& state) {
  const PeerRole role = node->role();
  // The role is checked before the code is taken, so a device already in a group leaves the run's
  // code untouched.
  if (role == PeerRole::GroupMember) co_return StepOutcome::fatal(PairingFailureKind::NotHost);
  if (role == PeerRole::GroupHost) co_return StepOutcome::fatal(PairingFailureKind::AlreadyInGroup);
  PairingTable& table = node->pairing_table();
  std::optional<proto::PairingCode> code = table.take_code_as_new(run_id);
  if (!code) co_return StepOutcome::close(CloseReason::PairCancelled);
  table.broadcast_change(run_id);
  // A session from an earlier link is reused, so the claim and the progress in `state` still
  // belong together; a fresh session would not match a reveal already sent.
  if (!state.session) {
    const auto local = node->store()->local_device();
    auto parsed = crypto::parse_pairing_code(proto::pairing_code_str(*code));
    code.reset();  // the PairingCode wipes itself
    if (!parsed) co_return crypto_outcome(parsed.error());
    auto made = crypto::PairingSession::start_claim(std::move(*parsed), crypto::ShowMode::ExistingShows,
                                                    clean_device_name(local.name), clean_platform(local.platform),
                                                    node->roster()->self_id());
    if (!made) co_return crypto_outcome(made.error());
    state.session.emplace(std::move(*made));
  }
  // On a retry the block above is skipped and the code is still held here. It is dropped before
  // the network waits, so it does not stay in the coroutine's frame.
  code.reset();
  co_return co_await claim_on_link(std::move(node), pool, std::move(run_id), link, state);
}

}  // namespace zorvane::peer
