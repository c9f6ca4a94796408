/*
 * Keeps the state of the pairing runs by id and decides under one lock, mu_, whether a step of the
 * exchange may happen. On the answering side accept_claim comes before accept_reveal, which hands
 * the session out; set_delivery and store_delivery then fill the slot from which a repeated claim
 * is served. On the claiming side start_claim hands out a state and hold_claim takes it back.
 * end_with closes a run, and end_mu_ lets one ending proceed at a time. The withdrawn,
 * remove_member and changed hooks are called after mu_ is released.
 */
#include "core/peer/pairing_table.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/mutex.hpp"
#include "crypto/pairing_code.hpp"

namespace zorvane::peer {
namespace {

std::uint64_t lifetime_ms(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A negative duration counts as zero; cast to unsigned it would become an expiry in the far
  // future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string_view pairing_failure_ui_code(PairingFailureKind k) noexcept {
  using K = PairingFailureKind;
  // There is no default label, so a compiler can warn about a kind that is not handled; the return
  // after the switch covers values outside the enumerators.
  switch (k) {
    case K::Expired:
    case K::WrongCode:
      return "expired";
    case K::Cancelled:
      return "cancelled";
    case K::CodeUsed:
      return "code_used";
    case K::Network:
    case K::DeliveryFailed:
    case K::Backgrounded:
      return "network";
    case K::Mismatch:
    case K::TooManyAttempts:
      return "mismatch";
    case K::AlreadyInGroup:
    case K::NotHost:
    case K::ListTooLarge:
    case K::Internal:
    case K::Rejected:
      return "rejected";
  }
  return "rejected";
}

CloseReason pairing_failure_close_reason(PairingFailureKind k) noexcept {
  if (k == PairingFailureKind::Expired) return CloseReason::CodeExpired;
  if (k == PairingFailureKind::Cancelled) return CloseReason::PairCancelled;
  // The other device learns no more than this for the remaining kinds, such as Mismatch or
  // Network; the exact kind stays in the run's failure.
  return CloseReason::CodeUsed;
}

StepOutcome link_error_outcome(const SessionEnd& end) {
  if (end.kind == SessionEnd::Kind::Protocol) return StepOutcome::close(CloseReason::Protocol);
  if (end.kind == SessionEnd::Kind::PeerClosed) return StepOutcome::peer_closed(end.reason);
  // An end that is neither a protocol error nor a close by the peer, such as a broken connection,
  // leaves the run open for another link.
  return StepOutcome::retry();
}

StepOutcome crypto_outcome(const crypto::CryptoError& e) {
  return StepOutcome::fatal(internal_failure(e.message()));
}

LanPairing LanPairing::make(const PairSessionBytes& session_id, proto::PairingCode code, bool shows_code,
                            const PairingConfig& config, std::uint64_t wall_ms) {
  LanPairing run;
  run.code = std::move(code);
  run.session_id = session_id;
  run.shows_code = shows_code;
  // With wall_ms 1000000 and a lifetime of two minutes this is 1120000.
  run.expires_at_ms = wall_ms + lifetime_ms(config.pairing_lifetime);
  // At least one permit, since a configured zero would let no link through. The semaphore is
  // shared so that the copies given out by run_handles count against the same permits.
  run.link_semaphore = std::make_shared<base::AsyncSemaphore>(std::max<std::uint64_t>(config.link_permits, 1));
  // A run that entered a code has no advertisement of its own, so it starts as already withdrawn.
  run.advert_withdrawn = !shows_code;
  return run;
}

crypto::ShowMode LanPairing::show_mode() const noexcept {
  // With neither side recorded, this device is taken to be the new one, so the new device shows
  // exactly when this one does.
  bool new_shows = shows_code;
  if (new_device_shows) {
    new_shows = *new_device_shows;
  } else if (this_is_existing) {
    // True when exactly one of the two holds: the new device showing (true, false) or the existing
    // device entering (false, true). In the other two combinations the existing device shows.
    new_shows = shows_code != *this_is_existing;
  }
  return new_shows ? crypto::ShowMode::NewShows : crypto::ShowMode::ExistingShows;
}

PairingTable::PairingTable(PairingHooks hooks) : hooks_(std::move(hooks)) {}

// Takes no lock: callers hold mu_ and must not use the pointer after releasing it.
LanPairing* PairingTable::find(const std::string& id) {
  const auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : &it->second;
}
const LanPairing* PairingTable::find(const std::string& id) const {
  const auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : &it->second;
}

// Runs f under mu_ and returns its result by value. An empty optional means that the run does not
// exist, so an optional bool has three answers, and callers must keep "no such run" apart from
// "no".
template <class F>
auto PairingTable::query(const std::string& id, F f) const
    -> std::optional<decltype(f(std::declval<const LanPairing&>()))> {
  base::MutexLock lock(mu_);
  const LanPairing* run = find(id);
  if (run == nullptr) return std::nullopt;
  return f(*run);
}

// The writing counterpart of query: the checks and updates inside f form one step that no other
// thread can split. Hooks must wait until this has returned, which is why some callers carry a
// text out of f.
template <class F>
auto PairingTable::change(const std::string& id, F f) -> std::optional<decltype(f(std::declval<LanPairing&>()))> {
  base::MutexLock lock(mu_);
  LanPairing* run = find(id);
  if (run == nullptr) return std::nullopt;
  return f(*run);
}

void PairingTable::insert(const std::string& run_id, LanPairing run) {
  base::MutexLock lock(mu_);
  // Only runs that show a code can be found by session; runs that entered one are matched in
  // take_dial. This has to come before the run is moved away on the next line.
  if (run.shows_code) sessions_[run.session_id] = run_id;
  runs_.insert_or_assign(run_id, std::move(run));
}

void PairingTable::broadcast_change(std::string_view id) const {
  if (hooks_.changed) hooks_.changed(id);
}

// Gives the session text once, at the first call that finds the advertisement still up. The caller
// holds mu_ and must pass the text to the withdrawn hook after unlocking.
std::optional<std::string> PairingTable::withdraw_advert_locked(LanPairing& run) {
  if (!run.shows_code || run.advert_withdrawn) return std::nullopt;
  run.advert_withdrawn = true;
  return session_hex(run.session_id);
}

// ---- queries ----

std::optional<PairingStatus> PairingTable::get(const std::string& id) const {
  return query(id, [&](const LanPairing& r) {
    return PairingStatus{id,      session_hex(r.session_id), r.peer,     r.failure, r.verify_code,
                         r.expires_at_ms, r.retrying,   r.this_is_existing, r.phase};
  });
}

bool PairingTable::is_open(const std::string& id) const {
  return query(id, [](const LanPairing& r) { return r.is_open(); }).value_or(false);
}

std::optional<bool> PairingTable::is_live(const std::string& id) const {
  // end_requested is set before a run actually closes, so a run whose end is waiting for end_mu_
  // or under way is still open here but no longer live.
  return query(id, [](const LanPairing& r) { return r.is_open() && !r.end_requested; });
}

std::optional<bool> PairingTable::awaits_approval(const std::string& id) const {
  return query(id, [](const LanPairing& r) { return r.phase == RunPhase::WaitingApproval; });
}

std::optional<proto::PairingCode> PairingTable::live_code(const std::string& id) const {
  // Locks by itself because query would wrap the result in a second optional; a missing run and an
  // ended one both give none.
  base::MutexLock lock(mu_);
  const LanPairing* run = find(id);
  if (run == nullptr || !run->is_open()) return std::nullopt;
  return run->code;
}

std::optional<bool> PairingTable::claim_without_delivery(const std::string& id) const {
  return query(id, [](const LanPairing& r) { return r.is_open() && r.claim_answered && !r.delivery; });
}

std::vector<std::string> PairingTable::run_ids() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(runs_.size());
  for (const auto& [id, run] : runs_) ids.push_back(id);
  return ids;
}

std::optional<bool> PairingTable::is_peer_confirmed(const std::string& id) const {
  return query(id, [](const LanPairing& r) { return r.peer_confirmed; });
}

std::optional<bool> PairingTable::open_without_delivery(const std::string& id) const {
  return query(id, [](const LanPairing& r) { return r.is_open() && !r.delivery; });
}

std::optional<bool> PairingTable::delivery_overdue(const std::string& id) const {
  const MonoTime now = hooks_.now();
  // The deadline itself already counts as overdue, so a timer that wakes exactly on time finds its
  // run due.
  return query(id, [&](const LanPairing& r) { return r.is_open() && r.delivery && now >= r.delivery->deadline; });
}

std::optional<bool> PairingTable::idle_retrying(const std::string& id) const {
  return query(id, [](const LanPairing& r) { return r.link_tasks == 0 && r.retrying; });
}

std::optional<std::string> PairingTable::session_hex_of(const std::string& id) const {
  return query(id, [](const LanPairing& r) { return session_hex(r.session_id); });
}

std::optional<PairingTable::RunHandles> PairingTable::run_handles(const std::string& id) const {
  return query(id, [](const LanPairing& r) { return RunHandles{r.cancel, r.link_semaphore}; });
}

std::optional<PairingTable::DeliveryCopy> PairingTable::pending_delivery(const std::string& id) const {
  base::MutexLock lock(mu_);
  const LanPairing* run = find(id);
  if (run == nullptr || !run->delivery || !run->is_open()) return std::nullopt;
  // sealed is empty while the slot is reserved but store_delivery has not filled it yet.
  return DeliveryCopy{run->delivery->sealed, run->delivery->sends};
}

bool PairingTable::still_current(const std::string& id) const {
  const auto group = query(id, [](const LanPairing& r) { return r.group; });
  // The outer optional is empty for a missing run and the inner one for a run tied to no group;
  // neither can be outdated, so both count as current. Otherwise a device that is now in no group,
  // or in another one, gives false.
  if (!group || !*group) return true;
  const auto now = hooks_.current_group ? hooks_.current_group() : std::nullopt;
  return now && *now == **group;
}

std::optional<std::string> PairingTable::run_of_session(const PairSessionBytes& session) const {
  base::MutexLock lock(mu_);
  const auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<CloseReason> PairingTable::ended_session_reason(const PairSessionBytes& session) const {
  base::MutexLock lock(mu_);
  const auto it = ended_sessions_.find(session);
  if (it == ended_sessions_.end()) return std::nullopt;
  return it->second.reason;
}

PairingTable::SessionLookup PairingTable::lookup_session(const PairSessionBytes& session) const {
  base::MutexLock lock(mu_);
  if (const auto it = sessions_.find(session); it != sessions_.end()) {
    const LanPairing* run = find(it->second);
    // A run whose showing side is not decided yet gives nothing, and the ended sessions are not
    // consulted for it.
    if (run == nullptr || !run->new_device_shows) return std::monostate{};
    return SessionRun{it->second, *run->new_device_shows};
  }
  if (const auto it = ended_sessions_.find(session); it != ended_sessions_.end()) return it->second.reason;
  return std::monostate{};
}

// ---- counters and flags ----

std::optional<bool> PairingTable::count_failed_claim(const std::string& id, std::uint32_t limit) {
  // True means that the limit is reached: with a limit of 5 the fifth failed claim gives true.
  return change(id, [&](LanPairing& r) { return ++r.failed_claims >= limit; });
}

std::optional<bool> PairingTable::count_link_attempt(const std::string& id, std::uint32_t limit) {
  // The sense is the reverse of count_failed_claim: true means that the attempt is allowed, so
  // with a limit of 5 the fifth passes and the sixth does not.
  return change(id, [&](LanPairing& r) { return ++r.link_attempts <= limit; });
}

std::optional<PairingTable::LinkTaskEnd> PairingTable::end_link_task(const std::string& id) {
  return change(id, [](LanPairing& r) {
    const std::uint32_t old = r.link_tasks;
    if (r.link_tasks > 0) --r.link_tasks;
    // The first value says that no other link task is left: the old count was 1, or already 0. The
    // count is never taken below zero, where it would wrap.
    return LinkTaskEnd{old < 2, r.target_peer.has_value()};
  });
}

bool PairingTable::set_retrying(const std::string& id) {
  return change(id, [](LanPairing& r) { return r.retrying = true; }).has_value();
}

bool PairingTable::clear_retrying(const std::string& id) {
  // The result says whether the run exists, not what the flag is now, so clearing it also answers
  // true.
  return change(id, [](LanPairing& r) { return r.retrying = false; }).has_value();
}

std::optional<bool> PairingTable::take_retrying(const std::string& id) {
  // Reading and clearing happen under one lock, so of several callers only one sees true for each
  // time the flag was set.
  return change(id, [](LanPairing& r) { return std::exchange(r.retrying, false); });
}

bool PairingTable::retry_until(const std::string& id, MonoTime deadline) {
  return change(id, [&](LanPairing& r) {
           r.retrying = true;
           // Unlike arm_redelivery, this also marks a run that has no slot or is in another phase,
           // and then moves no deadline.
           if (r.delivery) r.delivery->deadline = deadline;
           return true;
         })
      .has_value();
}

bool PairingTable::count_send(const std::string& id) {
  return change(id, [](LanPairing& r) {
           if (r.delivery) ++r.delivery->sends;
           return true;
         })
      .has_value();
}

bool PairingTable::set_verify_code(const std::string& id, std::string code) {
  return change(id, [&](LanPairing& r) {
           r.verify_code = std::move(code);
           r.retrying = false;
           return true;
         })
      .has_value();
}

bool PairingTable::clear_verify_code(const std::string& id) {
  return change(id, [](LanPairing& r) {
           r.verify_code.reset();
           return true;
         })
      .has_value();
}

// ---- sides, identity and code ----

std::optional<proto::PairingCode> PairingTable::take_code_as_new(const std::string& id) {
  return change(id, [](LanPairing& r) {
    // Fixes the sides before the code is handed out, so show_mode gives ExistingShows for the
    // claims that follow.
    r.new_device_shows = false;
    r.this_is_existing = false;
    return r.code;
  });
}

std::optional<std::variant<crypto::PairingSession, StepOutcome>> PairingTable::start_answering(
    const std::string& id, std::uint32_t failed_claim_limit) {
  using Result = std::variant<crypto::PairingSession, StepOutcome>;
  return change(id, [&](LanPairing& r) -> Result {
    // Once bind_peer has tied the run to a device, no further link gets a session, even one from
    // that same device.
    if (!r.is_open() || r.peer_bound) return StepOutcome::close(CloseReason::CodeUsed);
    if (r.failed_claims >= failed_claim_limit) return StepOutcome::fatal(PairingFailureKind::TooManyAttempts);
    r.new_device_shows = true;
    r.this_is_existing = true;
    // The session takes ownership of a code, so it gets a fresh one parsed from the text and the
    // run keeps its own for a later link.
    auto code = crypto::parse_pairing_code(proto::pairing_code_str(r.code));
    if (!code) return crypto_outcome(code.error());
    auto session = crypto::PairingSession::create(std::move(*code), crypto::ShowMode::NewShows);
    if (!session) return crypto_outcome(session.error());
    // The session goes to the caller and is not stored in the run; accept_claim works on the
    // stored one and belongs to the other direction.
    return std::move(*session);
  });
}

std::optional<bool> PairingTable::bind_peer(const std::string& id, std::string_view name, std::string_view platform,
                                            const DeviceId& device) {
  return change(id, [&](LanPairing& r) {
    // The first device wins; later calls answer false and leave the recorded name and id alone.
    if (!r.is_open() || r.peer_bound) return false;
    r.peer_bound = true;
    r.peer = std::pair{std::string(name), std::string(platform)};
    r.peer_id = device;
    return true;
  });
}

std::optional<bool> PairingTable::confirm_peer(const std::string& id, std::string_view name,
                                               std::string_view platform, const DeviceId& device) {
  std::optional<std::string> withdrawn;
  auto result = change(id, [&](LanPairing& r) {
    if (!r.is_open() || r.peer_confirmed) return false;
    r.peer_confirmed = true;
    r.peer = std::pair{std::string(name), std::string(platform)};
    r.peer_id = device;
    // start_claim refuses a confirmed run, so the states kept for resuming can no longer be used.
    r.held_claims.clear();
    withdrawn = withdraw_advert_locked(r);
    return true;
  });
  if (withdrawn && hooks_.withdrawn) hooks_.withdrawn(*withdrawn);
  return result;
}

std::optional<bool> PairingTable::approve_with_code(const std::string& id, proto::PairingCode code,
                                                    const PairSessionBytes& session, Duration lifetime,
                                                    std::uint64_t wall_ms) {
  auto result = change(id, [&](LanPairing& r) {
    if (!r.is_open()) return false;
    // The old code is wiped before it is replaced, since assignment alone need not clear the old
    // characters from memory.
    r.code.wipe();
    r.code = std::move(code);
    r.session_id = session;
    // The expiry starts anew only on the step out of WaitingApproval. A later call still replaces
    // code and session but cannot prolong the run.
    if (r.phase == RunPhase::WaitingApproval) {
      r.phase = RunPhase::WaitingPeer;
      r.expires_at_ms = wall_ms + lifetime_ms(lifetime);
    }
    return true;
  });
  // Covers the paths on which the code was not moved into the run: a missing run or one that has
  // ended.
  code.wipe();
  return result;
}

// ---- delivery slot ----

std::optional<bool> PairingTable::set_delivery(const std::string& id, std::vector<std::uint8_t> claim,
                                               const DeviceId& member, Duration window) {
  const MonoTime now = hooks_.now();
  return change(id, [&](LanPairing& r) {
    if (!r.is_open()) return false;
    // The slot starts without sealed bytes and with one send counted. With a redelivery limit of 3
    // and no other counting, accept_claim can therefore send twice more, and the third repeat is
    // refused.
    r.delivery = PendingDelivery{{}, std::move(claim), now + window, member, 1};
    return true;
  });
}

bool PairingTable::arm_redelivery(const std::string& id, MonoTime deadline) {
  return change(id, [&](LanPairing& r) {
           if (!r.delivery || r.phase != RunPhase::WaitingPeer) return false;
           r.delivery->deadline = deadline;
           r.retrying = true;
           return true;
         })
      .value_or(false);
}

bool PairingTable::store_delivery(const std::string& id, const DeviceId& member, std::vector<std::uint8_t> sealed) {
  return change(id, [&](LanPairing& r) {
           // An end may have been requested, or the slot given to another member, while the bytes
           // were being sealed. Since end_with checks sealed and sets end_requested under the same
           // lock, either the bytes are stored first and an expiry is ignored, or the request
           // comes first and the bytes are refused.
           if (!r.is_open() || r.end_requested || !r.delivery || r.delivery->member != member) return false;
           r.delivery->sealed = std::move(sealed);
           return true;
         })
      .value_or(false);
}

// ---- the exchange ----

std::optional<AcceptClaimResult> PairingTable::accept_claim(const std::string& id, const DeviceId& claimant,
                                                            std::span<const std::uint8_t> claim,
                                                            std::uint32_t redelivery_limit) {
  std::optional<std::string> withdrawn;
  auto result = change(id, [&](LanPairing& r) -> AcceptClaimResult {
    if (!r.is_open()) return StepOutcome::close(CloseReason::CodeUsed);
    if (!r.delivery) {
      // Without a slot this must be the first claim: one answer per run, and only to the expected
      // device if one is already recorded.
      if ((r.peer_id && *r.peer_id != claimant) || r.claim_answered || !r.session) {
        return StepOutcome::close(CloseReason::CodeUsed);
      }
      auto opened = r.session->open_claim_send_answer(claim);
      if (!opened) {
        // A claim that does not decrypt closes only this link. claim_answered and peer_id stay as
        // they were, so a wrong code on one link does not end the run.
        if (opened.error().kind() == crypto::CryptoError::Kind::DecryptionFailed) {
          return StepOutcome::close(CloseReason::PairFailed);
        }
        return StepOutcome::fatal(PairingFailureKind::Mismatch);
      }
      auto answer = r.session->answer_bytes();
      if (!answer) return crypto_outcome(answer.error());
      // Set only once the answer exists; from here on another claim is refused until a delivery
      // slot is there.
      r.claim_answered = true;
      r.peer_id = claimant;
      withdrawn = withdraw_advert_locked(r);
      return ClaimAnswer{std::move(*answer)};
    }
    PendingDelivery& slot = *r.delivery;
    // A repeat must come from the same device with the same bytes, because the stored delivery
    // belongs to that exchange. The comparison takes both ends, so a shorter or longer claim
    // differs too.
    if (slot.member != claimant || !std::equal(slot.claim.begin(), slot.claim.end(), claim.begin(), claim.end())) {
      return StepOutcome::close(CloseReason::CodeUsed);
    }
    if (slot.sealed.empty()) return StepOutcome::close(CloseReason::CodeUsed);
    if (slot.sends >= redelivery_limit) return StepOutcome::close(CloseReason::PairFailed);
    ++slot.sends;
    r.retrying = false;
    return ClaimRedeliver{slot.sealed};
  });
  if (withdrawn && hooks_.withdrawn) hooks_.withdrawn(*withdrawn);
  return result;
}

std::optional<AcceptRevealResult> PairingTable::accept_reveal(const std::string& id, const DeviceId& revealer,
                                                              std::span<const std::uint8_t> reveal) {
  return change(id, [&](LanPairing& r) -> AcceptRevealResult {
    // peer_id and the session together tie the reveal to the claim answered before it: another
    // device, or a second reveal, is turned away.
    if (!r.is_open() || !r.peer_id || *r.peer_id != revealer || !r.session) {
      return StepOutcome::close(CloseReason::CodeUsed);
    }
    auto opened = r.session->open_reveal(reveal);
    if (!opened) {
      if (opened.error().kind() == crypto::CryptoError::Kind::DecryptionFailed) {
        return StepOutcome::close(CloseReason::PairFailed);
      }
      return StepOutcome::fatal(PairingFailureKind::Mismatch);
    }
    auto name = r.session->joiner_name();
    auto platform = r.session->joiner_platform();
    auto device = r.session->joiner_device_digest();
    if (!name) return crypto_outcome(name.error());
    if (!platform) return crypto_outcome(platform.error());
    if (!device) return crypto_outcome(device.error());
    // The digits are not used here; the call makes sure they can be had before the session leaves
    // the run, while a failure can still be reported as fatal.
    if (auto confirmed = r.session->confirm_digits(); !confirmed) return crypto_outcome(confirmed.error());
    r.peer = std::pair{*name, *platform};
    RevealedPeer out{std::move(*r.session), std::move(*name), std::move(*platform), *device};
    // A moved-from optional still counts as filled, so without the reset a second reveal would
    // work on an emptied session.
    r.session.reset();
    return out;
  });
}

std::optional<StartClaimResult> PairingTable::start_claim(const std::string& id, const DeviceId& peer,
                                                          const OwnCredentials& own) {
  return change(id, [&](LanPairing& r) -> StartClaimResult {
    // The comparison relies on the order of RunPhase: a phase placed after Done counts as
    // finished.
    if (r.phase >= RunPhase::Done || r.ended || r.peer_confirmed) return StepOutcome::close(CloseReason::CodeUsed);
    if (const auto it = r.held_claims.find(peer); it != r.held_claims.end()) {
      HeldClaim held = std::move(it->second);
      // The state is taken out, so two links to the same peer cannot continue one claim. Resuming
      // does not count as a new claim, and an entry without a state falls through to a fresh one.
      r.held_claims.erase(it);
      if (held.state) return ClaimResumed{std::move(*held.state)};
    }
    if (r.claims_started >= kMaxClaimsStarted) return StepOutcome::close(CloseReason::PairFailed);
    auto code = crypto::parse_pairing_code(proto::pairing_code_str(r.code));
    if (!code) return StepOutcome::fatal(internal_failure(code.error().message()));
    auto state = crypto::PairingSession::start_claim(std::move(*code), r.show_mode(), own.name, own.platform, own.device);
    if (!state) return StepOutcome::fatal(internal_failure(state.error().message()));
    // Counted only after the state was made, so a failed start uses up none of the
    // kMaxClaimsStarted.
    ++r.claims_started;
    return ClaimNew{std::move(*state)};
  });
}

bool PairingTable::hold_claim(const std::string& id, const DeviceId& peer, std::optional<crypto::PairingSession> state,
                              bool resumable) {
  return change(id, [&](LanPairing& r) {
           if (resumable && r.is_open()) {
             r.held_claims.insert_or_assign(peer, HeldClaim{std::move(state)});
           } else if (r.claims_started > 0) {
             // A claim that cannot be resumed gives its place back, so broken links do not exhaust
             // the limit; a held one keeps its place. The check above stops the unsigned count
             // from wrapping.
             --r.claims_started;
           }
           return true;
         })
      .value_or(false);
}

// ---- ending ----

void PairingTable::end_with(const std::string& id, const PairingOutcome& outcome) {
  const bool soft = outcome && (outcome->kind == PairingFailureKind::Expired ||
                                outcome->kind == PairingFailureKind::Cancelled);
  {
    base::MutexLock lock(mu_);
    LanPairing* run = find(id);
    if (run == nullptr || !run->is_open()) return;
    // Once sealed bytes exist the new member may already have them, so an expiry or a cancel no
    // longer ends the run; success and the other failures still do.
    if (run->delivery && !run->delivery->sealed.empty() && soft) return;
    run->end_requested = true;
  }
  // Taken while mu_ is free, so the order is end_mu_ first and mu_ second. It is held to the end
  // of the method, hooks included: a hook that waits for another end_with would block.
  base::MutexLock end_lock(end_mu_);
  std::optional<PendingDelivery> slot;
  {
    base::MutexLock lock(mu_);
    LanPairing* run = find(id);
    // Checked again because another ending may have finished while this one waited for end_mu_;
    // the first outcome stands.
    if (run == nullptr || !run->is_open()) return;
    run->ended = true;
    run->cancel.cancel();
    run->session.reset();  // the session wipes its secrets when dropped
    run->held_claims.clear();
    // Moving the slot out lets the member be removed without mu_ held. The reset that follows is
    // needed because a moved-from optional still counts as filled.
    slot = std::move(run->delivery);
    run->delivery.reset();
  }
  // A slot names a member added for this run, so a failure takes that member out again, while
  // success leaves the roster alone.
  if (outcome && slot && hooks_.remove_member) hooks_.remove_member(base::hex_encode(slot->member));
  slot.reset();
  std::optional<std::string> withdrawn;
  bool present = false;
  {
    base::MutexLock lock(mu_);
    // Looked up anew, since mu_ was released during the removal and the earlier pointer may no
    // longer hold.
    if (LanPairing* run = find(id)) {
      present = true;
      run->phase = outcome ? RunPhase::Failed : RunPhase::Done;
      run->failure = outcome;
      run->retrying = false;
      if (run->shows_code) {
        if (!run->advert_withdrawn) withdrawn = session_hex(run->session_id);
        run->advert_withdrawn = true;
        // The session moves from the live to the ended ones, so a late link is told why it is
        // refused: CodeExpired after an expiry, CodeUsed after success.
        sessions_.erase(run->session_id);
        const CloseReason reason = outcome ? pairing_failure_close_reason(outcome->kind) : CloseReason::CodeUsed;
        ended_sessions_.insert_or_assign(run->session_id, Ended{reason, hooks_.now()});
      }
    }
  }
  if (!present) return;
  if (withdrawn && hooks_.withdrawn) hooks_.withdrawn(*withdrawn);
  broadcast_change(id);
}

void PairingTable::complete_runs_of(const DeviceId& device) {
  // The ids are gathered first because end_with takes mu_ itself; a run that ends in between is
  // simply skipped there.
  std::vector<std::string> ids;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, run] : runs_) {
      if (run.is_open() && run.delivery && run.delivery->member == device) ids.push_back(id);
    }
  }
  for (const auto& id : ids) end_with(id, std::nullopt);
}

std::vector<std::string> PairingTable::take_dial(const PairSessionBytes& session,
                                                 const boost::asio::ip::tcp::endpoint& address,
                                                 const DeviceId& device, std::uint64_t address_limit) {
  std::vector<std::string> ids;
  base::MutexLock lock(mu_);
  for (auto& [id, run] : runs_) {
    if (run.shows_code || !run.is_open() || run.session_id != session) continue;
    // A run without a target accepts any device that has its session; one with a target dials only
    // that device.
    if (run.target_peer && *run.target_peer != device) continue;
    if (run.dialled.size() >= address_limit || run.dialled.contains(address)) continue;
    run.dialled.insert(address);
    // Counts the link task that the caller now owes for each returned id; end_link_task takes it
    // back. The address stays in dialled, so the same run does not get it twice.
    ++run.link_tasks;
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> PairingTable::open_join_runs() const {
  std::vector<std::string> ids;
  base::MutexLock lock(mu_);
  for (const auto& [id, run] : runs_) {
    if (run.join_run && run.shows_code && run.is_open()) ids.push_back(id);
  }
  return ids;
}

bool PairingTable::prune_ended(Duration lifetime) {
  const MonoTime now = hooks_.now();
  base::MutexLock lock(mu_);
  // An ended session goes as soon as its age equals the lifetime; with 120 seconds, one that ended
  // exactly 120 seconds ago is dropped.
  std::erase_if(ended_sessions_, [&](const auto& entry) { return now - entry.second.at >= lifetime; });
  // True while live or ended sessions remain, so a caller can tell whether there is anything left
  // to look after.
  return !sessions_.empty() || !ended_sessions_.empty();
}

}  // namespace zorvane::peer
