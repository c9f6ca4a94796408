/*
 * Carries a join link on the host from its first frame to the end of the pairing. serve_join_link
 * sorts that frame into a cancel or a request; a request passes admission, the nonce and reveal
 * exchange and registration, then waits on an answer object it shares with the join state, and
 * once approved goes on as the existing side of a pairing on the same link. Links, expiry tasks
 * and the user's answer meet in the node's join state, so a step changes it in memory under the
 * lock and leaves the slow or visible consequences, collected in JoinEffects, until the lock is
 * released. A registration carries an id and a generation, by which a link notices that its
 * request has moved on without it.
 */
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "core/peer/node.hpp"
#include "core/peer/pairing/existing_side.hpp"
#include "core/peer/pairing/join_host.hpp"
#include "core/peer/pairing/pairing_tasks.hpp"
#include "core/peer/pairing_flows.hpp"
#include "core/store/media/hash_keys.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "crypto/pairing.hpp"
#include "crypto/pairing_code.hpp"
#include "proto/secret.hpp"
#include "base/overloaded.hpp"

namespace zorvane::peer {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

MonoTime mono_now() { return std::chrono::steady_clock::now(); }
// A clock set before 1970 gives a negative time; the clamp turns -5 into 0, where the bare cast
// would wrap it to 18446744073709551611.
std::uint64_t wall_now_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(base::now_ms(), 0)); }

std::optional<std::string> hosted_group(const PeerNode& node) {
  if (!is_host_role(node.role())) return std::nullopt;
  auto s = node.status();
  if (!s || s->group.empty()) return std::nullopt;
  return s->group;
}

// The returned function holds a plain pointer into the node, so it must not outlive it; the
// callers here use it within one call while they hold the node. It reads the pairing table while
// the join state is locked, which is the allowed order of the two.
std::function<bool(const std::string&)> keeper(const PeerNode& node) {
  const PairingTable* table = &node.pairing_table();
  return [table](const std::string& run) { return join_run_kept(*table, run); };
}

// Ends the runs of `effects` (on the pool: an end may take a member out of the roster) and
// announces.
base::Task<void> apply_effects(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, JoinEffects effects) {
  if (!effects.cancel_runs.empty()) {
    // The job owns the node and a copy of the run ids, so nothing it touches on the pool thread
    // belongs to this coroutine's frame.
    auto job = [node, runs = effects.cancel_runs] {
      for (const auto& run : runs) node->pairing_table().end_with(run, PairingFailureKind::Cancelled);
    };
    co_await run_store_job(pool, std::move(job));
  }
  // Announced last, so that whoever reads the runs on this event finds the ends above already
  // carried out.
  if (effects.announce) node->notify_event(events::JoinRequestsChanged{});
}

base::Task<void> close_link(FrameLink link, CloseReason reason) { co_await finish_peer_stream(std::move(link), reason); }

// A join_cancel: the request with this commit is taken out (its link ends silently), its run
// cancelled; the cancelling link gets pair_cancelled whether or not there was one.
base::Task<void> serve_join_cancel(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, FrameLink link,
                                   DeviceId commit) {
  JoinEffects effects;
  {
    auto lock = node->lock_join_state();
    // The device comes from the link and only the commit from the frame, so a cancel cannot name
    // another device.
    effects = cancel_join_by_commit(node->join_state(lock), link.peer, commit);
  }
  co_await apply_effects(node, pool, std::move(effects));
  co_await close_link(std::move(link), CloseReason::PairCancelled);
}

// The waiting link: Approved, a close reason to send, or none (drop the link without a frame).
struct WaitResult {
  enum class Kind : std::uint8_t { Approved, Close, Drop } kind = Kind::Drop;
  CloseReason reason = CloseReason::Protocol;
};

// Each round takes a snapshot of the answer, acts on it if it is final, and otherwise races the
// next change against the joiner's next frame. A waiting joiner has nothing to send, so a frame
// counts as a withdrawal, while a link that merely breaks leaves the request in place.
base::Task<WaitResult> wait_for_answer(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, FrameLink& link,
                                       JoinRegistration& reg, Duration lifetime) {
  using K = WaitResult::Kind;
  for (;;) {
    const auto snap = reg.answer->snapshot();
    const JoinAnswer& a = snap.value;
    // Checked before the state: if this link registered as generation 1 and the answer now carries
    // 2, an Approved in it is meant for the later link, and acting on it here would start the
    // pairing twice.
    if (a.generation != reg.generation) co_return WaitResult{K::Drop};
    switch (a.state) {
      case JoinAnswer::State::Approved: co_return WaitResult{K::Approved};
      case JoinAnswer::State::Closed: co_return WaitResult{K::Close, a.reason};
      case JoinAnswer::State::Superseded: co_return WaitResult{K::Drop};
      case JoinAnswer::State::Pending: break;
    }
    // Looked at only after the state, so that a final answer set just before the channel closed
    // still reaches the joiner.
    if (reg.answer->is_closed()) co_return WaitResult{K::Drop};
    // Set anew in each round and longer than the request can live: for a lifetime of 60 s the read
    // lasts 65 s, so the request's expiry normally answers first and the joiner gets a reason
    // instead of a silent drop.
    set_deadline_in(link, std::chrono::duration_cast<Clock::duration>(lifetime + kJoinAnswerSlack));
    // The wait starts from the snapshot's version, so a change made between the snapshot and this
    // line is not slept through.
    auto changed = base::wait_changed(*reg.answer, snap.version);
    auto frame = recv_frame_by_deadline(link);
    // The first side to finish cancels the other; index 0 is a change of the answer, index 1 a
    // frame or the error that ended the read.
    auto r = co_await (std::move(changed) || std::move(frame));
    if (r.index() == 0) {
      if (!std::get<0>(r)) co_return WaitResult{K::Drop};  // the request was removed
      continue;
    }
    auto& got = std::get<1>(r);
    if (!got) {
      // A lost connection says nothing about the joiner's wish. Other errors, such as a close sent
      // by the peer or a malformed frame, fall through to the withdrawal.
      const auto kind = got.error().kind;
      if (kind == SessionEnd::Kind::Disconnected || kind == SessionEnd::Kind::Timeout ||
          kind == SessionEnd::Kind::Shutdown) {
        co_return WaitResult{K::Drop};  // the request stays: the joiner may come back
      }
    }
    // The joiner said something (or closed): its request is withdrawn.
    bool pending = false;
    {
      auto lock = node->lock_join_state();
      // The generation goes along so that this link withdraws its own registration and not a later
      // one under the same id. The result decides whether there is a change to announce.
      pending = withdraw_join_request(node->join_state(lock), reg.id, reg.generation);
    }
    JoinEffects effects;
    effects.announce = pending;
    co_await apply_effects(node, pool, std::move(effects));
    // The joiner has closed the link itself, so there is no one left to send a reason to.
    if (!got && got.error().kind == SessionEnd::Kind::PeerClosed) co_return WaitResult{K::Drop};
    co_return WaitResult{K::Close, CloseReason::Protocol};
  }
}

base::Task<void> pair_after_approval(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, FrameLink link,
                                     JoinRegistration reg) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // The key is ensured before the run is made, so a failure here leaves no open run behind.
  auto ensure = [node] { return store::ensure_peer_hash_key(*node->store()).has_value(); };
  if (!co_await run_store_job(pool, std::move(ensure))) co_return co_await close_link(std::move(link), CloseReason::PairFailed);
  // The user's approval may be out of date by the time the pool gets here, so the request is
  // looked up again by id and generation; an empty result is reported to the joiner as
  // pair_cancelled.
  auto make = [node, &pool, ex, id = reg.id, generation = reg.generation] {
    return make_join_run(node, pool, ex, id, generation);
  };
  auto made = co_await run_store_job(pool, std::move(make));
  if (!made) co_return co_await close_link(std::move(link), CloseReason::PairCancelled);
  // Raised from 4096 to 1048576 bytes before the approval goes out, because the joiner may start
  // sending pairing frames as soon as it has the code.
  link.max_frame = kJoinPairingReadLimit;
  reset_deadline(link);
  Frame approved = frames::JoinApproved{std::string(proto::pairing_code_str(made->code))};
  // The code now lives in two places, the run's result and the frame. This copy goes at once, the
  // frame's right after the send, before the result is checked, so a failed send does not leave it
  // in memory.
  made->code.wipe();
  auto sent = co_await send_frame_by_deadline(link, approved);
  if (auto* held = std::get_if<frames::JoinApproved>(&approved.v)) wipe_string(held->code);
  // The run stays open and the request keeps its id, so a joiner that dials again is given the
  // same run and code by make_join_run.
  if (!sent) co_return;
  bool claim_accepted = false;
  auto outcome = co_await answer_on_accepted_link(node, pool, made->run_id, link, claim_accepted);
  // Only a joiner that closes with pair_cancelled gives up the whole join; after any other end the
  // request stays unless pruning takes it, so that a retry can find it.
  const bool withdrawn =
      outcome.kind == StepOutcome::Kind::PeerClosed && outcome.reason == CloseReason::PairCancelled;
  co_await finish_link_task(node, pool, made->run_id, std::move(link), outcome, false, claim_accepted);
  std::optional<std::string> run;
  {
    auto lock = node->lock_join_state();
    // The removal hands back the run's id, which is ended below, after the lock is released,
    // because ending a run may block.
    if (withdrawn) run = remove_join_request(node->join_state(lock), reg.id);
    prune_join_requests(node->join_state(lock), keeper(*node));
  }
  if (run) {
    JoinEffects effects;
    effects.cancel_runs.push_back(*run);
    co_await apply_effects(node, pool, std::move(effects));
  }
}

base::Task<void> serve_join_request(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, FrameLink link,
                                    frames::JoinRequest request) {
  const std::string name = clean_device_name(request.name);
  const std::string platform = clean_platform(request.platform);
  const DeviceId joiner = link.peer;
  // Pairing puts the device into the roster before the run is over, so a member may still be in
  // the middle of its join. The commit must match as well, or a new join by the same device would
  // pass for the old one.
  if (node->roster()->is_member(joiner)) {
    // A member already: a joiner whose approved run is still open retries it.
    bool open_run = false;
    {
      auto lock = node->lock_join_state();
      for (const auto& r : node->join_state(lock).requests) {
        if (r.device_id == joiner && r.commit == request.commit && r.approved && r.run_id &&
            node->pairing_table().is_open(*r.run_id)) {
          open_run = true;
        }
      }
    }
    co_return co_await close_link(std::move(link), open_run ? CloseReason::CodeUsed : CloseReason::JoinRejected);
  }
  const PairingConfig config = node->pairing_config();
  JoinAdmission admitted;
  {
    auto lock = node->lock_join_state();
    admitted = admit_join_request(node->join_state(lock), joiner, request.commit, config, mono_now(), keeper(*node));
  }
  if (const auto* refused = std::get_if<CloseReason>(&admitted)) co_return co_await close_link(std::move(link), *refused);
  const DeviceId host_nonce = base::remaining_alternative<DeviceId, CloseReason>(admitted);

  // The joiner is bound by its commit before it sees this nonce, and the host sends it before it
  // sees the joiner's, so neither can pick a value that steers the verify code.
  const Frame nonce = frames::JoinNonce{host_nonce};
  if (!co_await send_frame_by_deadline(link, nonce)) co_return;
  auto next = co_await recv_frame_by_deadline(link);
  if (!next) {
    // Only a malformed frame gets an answer; after the other errors the link is simply dropped.
    if (next.error().kind == SessionEnd::Kind::Protocol) co_return co_await close_link(std::move(link), CloseReason::Protocol);
    co_return;
  }
  const auto* reveal = next->get_if<frames::JoinReveal>();
  if (reveal == nullptr) co_return co_await close_link(std::move(link), CloseReason::Protocol);
  if (base::sha256({reveal->nonce}) != request.commit) co_return co_await close_link(std::move(link), CloseReason::PairFailed);
  // Both ids and both nonces go in, host first each time; the joiner has to use the same order to
  // show the same digits.
  const std::string verify = join_verify_code(node->roster()->self_id(), joiner, host_nonce, reveal->nonce);

  const auto group = hosted_group(*node);
  const auto now_ms = wall_now_ms();
  JoinEffects effects;
  std::variant<JoinRegistration, CloseReason> registered;
  {
    auto lock = node->lock_join_state();
    registered = register_join_request(node->join_state(lock),
                                       NewJoinRequest{joiner, name, platform, request.commit, host_nonce, verify}, group,
                                       config, mono_now(), now_ms, base::new_ulid(static_cast<std::int64_t>(now_ms)),
                                       keeper(*node), effects);
  }
  // Carried out before the refusal is looked at, so that effects on other requests are not lost
  // when this one is turned down.
  co_await apply_effects(node, pool, effects);
  if (const auto* refused = std::get_if<CloseReason>(&registered)) co_return co_await close_link(std::move(link), *refused);
  auto reg = base::remaining_alternative<JoinRegistration, CloseReason>(std::move(registered));
  // A returning joiner's request is not fresh and already has its timer, so repeated links do not
  // pile up expiry tasks.
  if (reg.fresh) spawn_join_expiry(co_await boost::asio::this_coro::executor, node, reg.id, reg.deadline);
  link.slot.reset();  // a waiting request gives its inbound slot back

  const auto waited = co_await wait_for_answer(node, pool, link, reg, config.join_lifetime);
  switch (waited.kind) {
    case WaitResult::Kind::Drop: co_return;
    case WaitResult::Kind::Close: co_return co_await close_link(std::move(link), waited.reason);
    case WaitResult::Kind::Approved: break;
  }
  co_await pair_after_approval(node, pool, std::move(link), std::move(reg));
}

base::Task<void> expiry_task(std::weak_ptr<PeerNode> weak, std::string id, MonoTime deadline) {
  base::CancelToken shutdown;
  // The strong reference ends with this statement, so the sleeping task does not keep the node
  // alive.
  if (auto node = weak.lock()) shutdown = node->shutdown_token();
  // A deadline already passed gives a zero wait instead of a negative one.
  const auto left = std::max<Clock::duration>(deadline - mono_now(), Clock::duration::zero());
  if (!co_await base::until_cancelled(std::move(shutdown), base::sleep_for(left))) co_return;
  auto node = weak.lock();
  if (!node) co_return;
  JoinEffects effects;
  {
    auto lock = node->lock_join_state();
    effects = expire_join_request(node->join_state(lock), id);
  }
  if (effects.announce) node->notify_event(events::JoinRequestsChanged{});
}

}  // namespace

bool join_run_retryable(const PairingTable& table, const std::string& run_id) {
  const auto s = table.get(run_id);
  if (!s || s->phase != RunPhase::Failed || !s->failure) return false;
  return s->failure->kind == PairingFailureKind::Network || s->failure->kind == PairingFailureKind::DeliveryFailed;
}

bool join_run_kept(const PairingTable& table, const std::string& run_id) {
  return table.is_open(run_id) || join_run_retryable(table, run_id);
}

std::optional<JoinRunMade> make_join_run(const std::shared_ptr<PeerNode>& node, base::BlockingPool& pool,
                                         const boost::asio::any_io_executor& ex, const std::string& id,
                                         std::uint64_t generation) {
  const PairingConfig config = node->pairing_config();
  PairingTable& table = node->pairing_table();
  // A second pass happens only after a stuck run was ended with the lock released; the request is
  // then looked up afresh, since it may be gone or changed.
  for (;;) {
    auto lock = node->lock_join_state();
    JoinState& js = node->join_state(lock);
    const auto it = std::find_if(js.requests.begin(), js.requests.end(), [&](const JoinRequest& r) {
      return r.id == id && r.generation == generation && r.approved;
    });
    if (it == js.requests.end()) return std::nullopt;
    if (it->run_id) {
      const std::string run = *it->run_id;
      if (!table.is_open(run)) {
        // A run that ended by cancellation, mismatch or success closes the request for good; after
        // a network or delivery failure its id is cleared and a new run is made below.
        if (!join_run_retryable(table, run)) return std::nullopt;
        it->run_id.reset();
      } else if (table.claim_without_delivery(run) == true) {
        // A claim answered on a link that broke: that run cannot go on; end it and make a new one.
        lock.unlock();
        // The failure kind matters: Network makes the next pass find the run closed but retryable,
        // clear its id and build a new one, while Cancelled would make that pass return nothing.
        table.end_with(run, PairingFailureKind::Network);
        continue;
      } else if (auto code = table.live_code(run)) {
        return JoinRunMade{run, std::move(*code)};
      } else {
        return std::nullopt;
      }
    }
    // The deadline limits new runs only. A live run was already returned above, so a joiner may
    // resume it after the request's own time is up.
    if (mono_now() >= it->deadline) return std::nullopt;
    const auto group = hosted_group(*node);
    if (!group || *group != it->group) return std::nullopt;
    auto code = crypto::generate_pairing_code();
    if (!code) return std::nullopt;
    const auto session_id = crypto::derive_pair_session_id(*code);
    auto session = crypto::PairingSession::create(proto::PairingCode(*code), crypto::ShowMode::ExistingShows);
    if (!session) return std::nullopt;
    const auto now_ms = wall_now_ms();
    LanPairing run = LanPairing::make(session_id, *code, true, config, now_ms);
    run.join_run = true;
    run.advert_withdrawn = true;  // never advertised: the code travels on the join link only
    run.new_device_shows = false;
    run.this_is_existing = true;
    run.session = std::move(*session);
    // The run is tied to the device and the group the request was approved for, not to whatever
    // the link or the node holds later.
    run.peer_id = it->device_id;
    run.group = it->group;
    run.peer = std::make_pair(it->name, it->platform);
    const std::string run_id = base::new_ulid(static_cast<std::int64_t>(now_ms));
    // The insert and the note of its id in the request happen under one hold of the join state, so
    // two links of one request cannot each make a run.
    table.insert(run_id, std::move(run));
    it->run_id = run_id;
    lock.unlock();
    table.broadcast_change(run_id);
    spawn_pairing_run(ex, pool, node, run_id, config.pairing_lifetime);
    return JoinRunMade{run_id, std::move(*code)};
  }
}

void spawn_join_expiry(const boost::asio::any_io_executor& ex, std::weak_ptr<PeerNode> node, std::string id,
                       MonoTime deadline) {
  base::spawn(ex, expiry_task(std::move(node), std::move(id), deadline), boost::asio::detached);
}

// A device that no longer hosts turns its requests down with join_rejected; one that still hosts
// takes the narrower clean-up.
void refresh_join_requests(PeerNode& node) {
  if (!is_host_role(node.role())) {
    node.fail_join_requests(CloseReason::JoinRejected);
  } else {
    node.drop_foreign_join_requests();
  }
}

void cancel_join_requests(PeerNode& node) { node.fail_join_requests(CloseReason::JoinRejected); }

base::Task<void> serve_join_link(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, FrameLink link, Frame first) {
  link.max_frame = kJoinReadLimit;
  // The role is tested before the kind of frame, so a cancel is also answered with inactive on a
  // device that does not host.
  if (!is_host_role(node->role())) co_return co_await close_link(std::move(link), CloseReason::Inactive);
  // The first frame was read before the join limit was set on the link, so its size is measured by
  // encoding it again: 4100 bytes pass, 4101 are refused.
  const auto encoded = encode_frame(first);
  if (!encoded || encoded->size() > kJoinReadLimit + 4) {
    co_return co_await close_link(std::move(link), CloseReason::Protocol);
  }
  if (const auto* cancel = first.get_if<frames::JoinCancel>()) {
    const DeviceId commit = cancel->commit;
    co_return co_await serve_join_cancel(std::move(node), pool, std::move(link), commit);
  }
  const auto* request = first.get_if<frames::JoinRequest>();
  if (request == nullptr) co_return co_await close_link(std::move(link), CloseReason::Protocol);
  frames::JoinRequest copy = *request;
  co_await serve_join_request(std::move(node), pool, std::move(link), std::move(copy));
}

}  // namespace zorvane::peer
