/*
 * Asks a known host to let this device into its group and keeps at it over as many links as the
 * limits allow. join_flow picks an address, dials and runs join_request_exchange; once the host
 * approves, the same link goes on to pair_after_join_approval. JoinNonces lives outside the loop,
 * so a new link repeats the same commit and can tell whether the host still holds the request.
 * Dials, exchanges and pauses end early on the run's cancel token, and a cancel sends the host a
 * withdrawal if it had given a nonce.
 */
#include "core/peer/pairing/join_flow.hpp"

#include <algorithm>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/join_state.hpp"
#include "core/peer/node.hpp"
#include "core/peer/pairing/join_host.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "crypto/pairing.hpp"
#include "crypto/pairing_code.hpp"
#include "proto/secret.hpp"

namespace zorvane::peer {
namespace {

using tcp = boost::asio::ip::tcp;

Clock::duration clock_duration(Duration d) { return std::chrono::duration_cast<Clock::duration>(d); }

// Sleeps `d` unless the run is cancelled first; true when the time ran out.
base::Task<bool> pause(base::CancelToken cancel, Duration d) {
  co_return co_await base::until_cancelled(std::move(cancel), base::sleep_for(clock_duration(d)));
}

base::Task<void> close_link(FrameLink link, CloseReason reason) { co_await finish_peer_stream(std::move(link), reason); }

// Addresses from the nearby list win over those in the target; an empty list counts as none. The
// lock covers just the lookup.
std::vector<tcp::endpoint> host_addresses(PeerNode& node, const JoinTarget& target) {
  std::optional<std::vector<tcp::endpoint>> held;
  {
    auto lock = node.lock_join_state();
    held = node.join_state(lock).nearby.addresses_of(target.host);
  }
  if (held && !held->empty()) return std::move(*held);
  return target.addresses;
}

void mark_retrying(PeerNode& node, const std::string& run_id) {
  (void)node.pairing_table().set_retrying(run_id);
  node.pairing_table().broadcast_change(run_id);
}

// The outcome of an exchange that ended with the host's close, before the approval.
StepOutcome refused_by_host(CloseReason reason) {
  switch (reason) {
    case CloseReason::PairCancelled: return StepOutcome::fatal(PairingFailureKind::Cancelled);
    case CloseReason::PairFailed: return StepOutcome::fatal(PairingFailureKind::Mismatch);
    case CloseReason::JoinRejected: return StepOutcome::fatal(PairingFailureKind::Rejected);
    case CloseReason::JoinExpired: return StepOutcome::fatal(PairingFailureKind::Expired);
    default: return StepOutcome::fatal(PairingFailureKind::Network);
  }
}

}  // namespace

DeviceId JoinNonces::commit() const { return base::sha256({own}); }

void start_join_cancel(const boost::asio::any_io_executor& ex, const std::shared_ptr<PeerNode>& node,
                       const tcp::endpoint& host_addr, const DeviceId& host, const JoinNonces& nonces) {
  if (!nonces.host_nonce) return;
  base::spawn(ex, send_join_cancel_notice(node->links(), host_addr, host, nonces.commit()),
              boost::asio::detached);
}

base::Task<StepOutcome> join_request_exchange(std::shared_ptr<PeerNode> node, std::string run_id, FrameLink& link,
                                              JoinNonces& nonces, PairingConfig config) {
  PairingTable& table = node->pairing_table();
  link.max_frame = kJoinReadLimit;
  const auto local = node->store()->local_device();
  const Frame request = frames::JoinRequest{clean_device_name(local.name), clean_platform(local.platform),
                                            nonces.commit()};
  if (auto sent = co_await send_frame_by_deadline(link, request); !sent) co_return link_error_outcome(sent.error());

  auto answer = co_await recv_frame_by_deadline(link);
  if (!answer) co_return link_error_outcome(answer.error());
  const auto* nonce = answer->get_if<frames::JoinNonce>();
  if (nonce == nullptr) co_return StepOutcome::fatal(PairingFailureKind::Network);
  // Trace: the first link stores nonce A. A later link that gets A again passes; one that gets B
  // before the approval starts over with a new commit, sets renewals to 1 and retries. The next
  // link stores its nonce C, and a different one after that is Fatal.
  if (nonces.host_nonce && *nonces.host_nonce != nonce->nonce) {
    // The host no longer holds the request it gave the first nonce for (it restarted, or the
    // request ended): one fresh start with a new commit; after the approval, or a second time,
    // the host cannot be trusted to be the one the user compared.
    if (nonces.approved || nonces.renewals > 0) co_return StepOutcome::fatal(PairingFailureKind::Network);
    nonces.own = random_bytes32();
    nonces.renewals = 1;
    nonces.host_nonce.reset();
    nonces.approved = false;
    (void)table.clear_verify_code(run_id);
    table.broadcast_change(run_id);
    co_return StepOutcome::retry();
  }
  reset_deadline(link);
  // Stored before the reveal is sent: if that send fails, the next link can compare against it and
  // a cancel still sends a withdrawal.
  nonces.host_nonce = nonce->nonce;

  // The own value is shown after the host's nonce has arrived, and the commit sent earlier already
  // fixed it. Neither side can thus pick its value to steer the code that the users compare.
  const Frame reveal = frames::JoinReveal{nonces.own};
  if (!co_await send_frame_by_deadline(link, reveal)) co_return StepOutcome::retry();
  const DeviceId self = node->roster()->self_id();
  (void)table.set_verify_code(run_id, join_verify_code(link.peer, self, *nonces.host_nonce, nonces.own));
  table.broadcast_change(run_id);

  // A person decides on the other side, so the wait spans the whole join lifetime; the slack lets
  // an expiry close from the host still arrive.
  set_deadline_in(link, clock_duration(config.join_lifetime + kJoinAnswerSlack));
  auto approval = co_await recv_frame_by_deadline(link);
  if (!approval) co_return link_error_outcome(approval.error());
  const auto* approved = approval->get_if<frames::JoinApproved>();
  if (approved == nullptr) co_return StepOutcome::close(CloseReason::Protocol);
  auto code = crypto::parse_pairing_code(approved->code);
  // Wiped before the parse result is checked, so a malformed code is cleared too. `approved`
  // points into this frame, so its code must not be read afterwards.
  if (auto* held = std::get_if<frames::JoinApproved>(&approval->v)) wipe_string(held->code);
  if (!code) co_return StepOutcome::close(CloseReason::Protocol);
  const auto session = crypto::derive_pair_session_id(*code);
  link.max_frame = kJoinPairingReadLimit;
  reset_deadline(link);
  // A clock before the epoch is clamped to 0; cast directly, -1 would become the largest 64-bit
  // value.
  const auto now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(base::now_ms(), 0));
  // approve_with_code wipes the code it is given.
  const auto taken = table.approve_with_code(run_id, std::move(*code), session, config.pairing_lifetime, now_ms);
  code->wipe();
  if (taken != true) co_return StepOutcome::close(CloseReason::PairCancelled);
  nonces.approved = true;
  table.broadcast_change(run_id);
  co_return StepOutcome::ok();
}

base::Task<StepOutcome> join_flow(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, JoinTarget target) {
  using K = StepOutcome::Kind;
  const PairingConfig config = node->pairing_config();
  PairingTable& table = node->pairing_table();
  const std::string& run = target.run_id;
  const auto handles = table.run_handles(run);
  if (!handles) co_return StepOutcome::close(CloseReason::PairCancelled);
  const base::CancelToken cancel = handles->cancel;
  const auto ex = co_await boost::asio::this_coro::executor;

  JoinNonces nonces;
  nonces.own = random_bytes32();
  std::uint32_t failed_dials = 0;
  std::uint64_t rotation = 0;
  std::optional<tcp::endpoint> last_good;
  const auto cancelled = [&](const tcp::endpoint& addr) {
    start_join_cancel(ex, node, addr, target.host, nonces);
    return StepOutcome::close(CloseReason::PairCancelled);
  };

  for (;;) {
    if (!table.is_open(run)) co_return StepOutcome::close(CloseReason::PairFailed);
    // Each pass counts, failed dials included, which bounds the loop even when the host keeps
    // dropping links.
    if (table.count_link_attempt(run, config.max_link_attempts) != true) {
      co_return StepOutcome::fatal(PairingFailureKind::Network);
    }
    const auto list = host_addresses(*node, target);
    if (list.empty()) co_return StepOutcome::fatal(PairingFailureKind::Network);
    tcp::endpoint addr;
    // An address that connected last time gets one more go if it is still listed; it is then
    // forgotten, so a failed dial falls back to the rotation. With three addresses the rotation
    // runs 0, 1, 2, 0.
    if (last_good && std::find(list.begin(), list.end(), *last_good) != list.end()) {
      addr = *last_good;
    } else {
      addr = list[rotation % list.size()];
      ++rotation;
    }
    last_good.reset();

    auto dial = co_await base::until_cancelled(cancel, open_pairing_link(node->links(), addr, target.host));
    if (!dial) co_return cancelled(addr);
    if (!*dial) {
      ++failed_dials;
      const std::uint64_t tries = std::max<std::uint32_t>(config.dial_tries, 1);
      // Before the host's first nonce, dialling gives up after `tries` rounds: 3 tries and 2
      // addresses end on the 6th failure in a row. After it, the link attempt count is the limit.
      if (!nonces.host_nonce && failed_dials >= tries * list.size()) {
        co_return StepOutcome::fatal(PairingFailureKind::Network);
      }
      mark_retrying(*node, run);
      // The wait doubles per round through the list, up to eight times. With two addresses,
      // failures 1 and 2 wait retry_base, 3 and 4 twice that, 5 and 6 four times, 7 onwards eight
      // times.
      const auto k = std::min<std::uint64_t>((failed_dials - 1) / list.size(), 3);
      if (!co_await pause(cancel, config.retry_base * (1u << k))) co_return cancelled(addr);
      continue;
    }
    failed_dials = 0;
    last_good = addr;
    FrameLink link = std::move(**dial);

    auto exchanged = co_await base::until_cancelled(cancel, join_request_exchange(node, run, link, nonces, config));
    if (!exchanged) {
      auto out = cancelled(addr);
      co_await close_link(std::move(link), CloseReason::PairCancelled);
      co_return out;
    }
    const StepOutcome outcome = *exchanged;
    bool again = false;
    switch (outcome.kind) {
      case K::Ok:
      case K::Done: break;
      case K::Retry: again = true; break;
      case K::Close:
        // The exchange gives this when the table no longer takes the approval, so it is handled
        // like a cancel. Other close reasons are sent to the host and end as Mismatch.
        if (outcome.reason == CloseReason::PairCancelled) {
          auto out = cancelled(addr);
          co_await close_link(std::move(link), CloseReason::PairCancelled);
          co_return out;
        }
        co_await close_link(std::move(link), outcome.reason);
        co_return StepOutcome::fatal(PairingFailureKind::Mismatch);
      case K::PeerClosed:
        if (outcome.reason == CloseReason::CodeUsed) {
          if (!nonces.approved) co_return StepOutcome::fatal(PairingFailureKind::Network);
          again = true;
          break;
        }
        co_return refused_by_host(outcome.reason);
      case K::Failed:
      case K::Fatal:
        co_await close_link(std::move(link), CloseReason::PairFailed);
        co_return outcome;
    }
    // The old link is destroyed before the pause, not held open through it.
    if (again) {
      { FrameLink dropped = std::move(link); }
      mark_retrying(*node, run);
      if (!co_await pause(cancel, config.retry_base)) co_return cancelled(addr);
      continue;
    }

    // The link is given away here. On Retry the next pass dials the same address first if it is
    // still listed and repeats the exchange, where a changed host nonce is Fatal while `approved`
    // is set.
    auto paired = co_await pair_after_join_approval(node, pool, target, std::move(link), config, nonces);
    if (paired.kind != K::Retry) co_return paired;
    mark_retrying(*node, run);
    if (!co_await pause(cancel, config.retry_base)) co_return cancelled(addr);
  }
}

}  // namespace zorvane::peer
