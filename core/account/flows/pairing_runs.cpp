/*
 * Tracks pairing attempts and decides which one is current. A run goes from waiting through verify
 * and confirmation to done or failed, and its status lock makes the first end final. begin joins,
 * replaces or refuses runs and asks the store whether a session id was already used. State changes
 * under a lock and is announced after its release: a run tells its own listeners, while begin and
 * cancel_current return the runs the caller has to announce.
 */
#include "core/account/flows/pairing_runs.hpp"

#include <algorithm>
#include <limits>

#include "base/expected_macros.hpp"
#include "core/store/lan/operations.hpp"
#include "base/ids.hpp"
#include "base/mutex.hpp"

namespace zorvane::account {

namespace {

std::int64_t wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Relies on the enum order: the live states are 0 to 2 and the ended ones start at Done = 3, so a
// new live state must come before Done.
bool live(AccountPairingState s) { return s < AccountPairingState::Done; }

}  // namespace

std::string_view role_text(AccountPairingRole role) noexcept {
  return role == AccountPairingRole::NewDevice ? "new_device" : "existing_device";
}

std::string_view state_text(AccountPairingState state) noexcept {
  switch (state) {
    case AccountPairingState::WaitingPeer: return "waiting_peer";
    case AccountPairingState::Verify: return "verify";
    case AccountPairingState::WaitingPeerConfirm: return "waiting_peer_confirm";
    case AccountPairingState::Done: return "done";
    case AccountPairingState::Failed: return "failed";
  }
  return "failed";
}

std::string_view failure_text(AccountPairingFailure failure) noexcept {
  switch (failure) {
    case AccountPairingFailure::Expired: return "expired";
    case AccountPairingFailure::Cancelled: return "cancelled";
    case AccountPairingFailure::Rejected: return "rejected";
    case AccountPairingFailure::CodeUsed: return "code_used";
    case AccountPairingFailure::WrongServer: return "wrong_server";
    case AccountPairingFailure::Network: return "network";
    case AccountPairingFailure::Mismatch: return "mismatch";
  }
  return "mismatch";
}

// ---- listeners ----

std::uint64_t PairingListeners::add(Callback callback) {
  const std::uint64_t id = next_id_.fetch_add(1);
  base::MutexLock lock(mu_);
  list_.emplace_back(id, std::make_shared<const Callback>(std::move(callback)));
  return id;
}

void PairingListeners::remove(std::uint64_t id) {
  base::MutexLock lock(mu_);
  std::erase_if(list_, [id](const auto& entry) { return entry.first == id; });
}

void PairingListeners::notify_text(const std::string& text) const {
  // Copying the shared pointers lets callbacks run without the lock, and keeps a callback alive
  // when it removes itself mid-call. A listener removed by another thread during a round may still
  // be called once in that round.
  std::vector<std::shared_ptr<const Callback>> copy;
  {
    base::MutexLock lock(mu_);
    copy.reserve(list_.size());
    for (const auto& entry : list_) copy.push_back(entry.second);
  }
  for (const auto& callback : copy) (*callback)(text);
}

void broadcast_to_listeners(const std::vector<RunPtr>& runs) {
  for (const auto& run : runs) {
    if (run) run->tell_listeners();
  }
}

// ---- one run ----

AccountPairingRun::AccountPairingRun(std::string id, PairSessionIdBytes session_id, AccountPairingParams params,
                                     std::int64_t now_ms, std::weak_ptr<const PairingListeners> listeners)
    : id_(std::move(id)),
      session_id_(session_id),
      params_(std::move(params)),
      started_(std::chrono::steady_clock::now()),
      listeners_(std::move(listeners)) {
  status_.pairing_id = id_;
  status_.role = params_.role;
  // The sum stops at the largest value instead of overflowing, and a negative start counts as 0.
  // begin shortens a run by passing an earlier start: for a life of 1,000 ms it passes now -
  // 299,000, which gives an expiry of now + 1,000.
  status_.expires_at_ms = now_ms > std::numeric_limits<std::int64_t>::max() - kRunLimitMs
                              ? std::numeric_limits<std::int64_t>::max()
                              : std::max<std::int64_t>(now_ms, 0) + kRunLimitMs;
}

void AccountPairingRun::tell_listeners() const {
  if (auto listeners = listeners_.lock()) listeners->notify_text(id_);
}

AccountPairingStatus AccountPairingRun::snapshot() const {
  base::MutexLock lock(mu_);
  AccountPairingStatus s = status_;
  s.server_unreachable = live(s.state) && server_unreachable_.load();
  return s;
}

bool AccountPairingRun::finished() const {
  base::MutexLock lock(mu_);
  return !live(status_.state);
}

bool AccountPairingRun::expired() const {
  // The steady clock ends the run after 300 s even if the system clock is set back. The wall clock
  // is needed for shortened runs, because started_ is the moment of construction whatever now_ms
  // was.
  if (std::chrono::steady_clock::now() - started_ >= kRunLimit) return true;
  base::MutexLock lock(mu_);
  return wall_ms() >= status_.expires_at_ms;
}

std::chrono::milliseconds AccountPairingRun::time_left() const {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  const std::chrono::milliseconds by_limit = since >= kRunLimit ? std::chrono::milliseconds(0) : kRunLimit - since;
  std::int64_t expires = 0;
  {
    base::MutexLock lock(mu_);
    expires = status_.expires_at_ms;
  }
  const std::int64_t now = wall_ms();
  const std::chrono::milliseconds by_clock(expires > now ? expires - now : 0);
  // 100 s into a normal run both values are 200 s; if the system clock then jumps ahead by 150 s,
  // by_clock drops to 50 s and is returned.
  return std::min(by_limit, by_clock);
}

bool AccountPairingRun::fail(AccountPairingFailure failure) {
  {
    base::MutexLock lock(mu_);
    // An ended run keeps its first outcome, and a committed one can be ended only by finish, so a
    // late cancel has no effect on it.
    if (!live(status_.state) || committed_) return false;
    status_.state = AccountPairingState::Failed;
    status_.failure = failure;
  }
  cancel_.cancel();
  wake_.notify();
  return true;
}

void AccountPairingRun::fail_and_notify(AccountPairingFailure failure) {
  if (fail(failure)) tell_listeners();
}

void AccountPairingRun::finish(std::optional<AccountPairingFailure> failure) {
  bool changed = false;
  {
    base::MutexLock lock(mu_);
    // committed_ is not checked here, since this is how a committed run gets its outcome. If the
    // run has already ended, the outcome stays and listeners hear nothing, but the token and
    // signal still fire.
    if (live(status_.state)) {
      status_.state = failure ? AccountPairingState::Failed : AccountPairingState::Done;
      status_.failure = failure;
      committed_ = false;
      changed = true;
    }
  }
  cancel_.cancel();
  wake_.notify();
  if (changed) tell_listeners();
}

std::optional<AccountPairingFailure> AccountPairingRun::commit() {
  const bool out_of_time = std::chrono::steady_clock::now() - started_ >= kRunLimit;
  base::MutexLock lock(mu_);
  // fail takes the same lock, so a racing cancel either ends the run first and is reported here,
  // or comes after the commit and is refused. A done run has no stored failure and reports
  // Cancelled.
  if (!live(status_.state)) return status_.failure.value_or(AccountPairingFailure::Cancelled);
  // Only reports the lack of time; the run stays live until the caller ends it.
  if (out_of_time || wall_ms() >= status_.expires_at_ms) return AccountPairingFailure::Expired;
  committed_ = true;
  return std::nullopt;
}

void AccountPairingRun::set_peer(std::string name, std::string platform) {
  bool changed = false;
  {
    base::MutexLock lock(mu_);
    if (!live(status_.state)) return;
    // Compared before the moves below take the strings. The first call counts as a change even
    // with empty strings, because the optionals start unset.
    changed = status_.peer_name != name || status_.peer_platform != platform;
    status_.peer_name = std::move(name);
    status_.peer_platform = std::move(platform);
  }
  if (changed) tell_listeners();
}

void AccountPairingRun::publish_digits(std::string digits) {
  {
    base::MutexLock lock(mu_);
    if (status_.state != AccountPairingState::WaitingPeer) return;
    status_.digits = std::move(digits);
    status_.state = AccountPairingState::Verify;
  }
  tell_listeners();
}

tl::expected<void, AccountError> AccountPairingRun::confirm() {
  {
    base::MutexLock lock(mu_);
    if (status_.state == AccountPairingState::WaitingPeer) {
      return tl::unexpected(AccountError::invalid_input("the digits are not known yet"));
    }
    if (status_.state != AccountPairingState::Verify) return {};
    status_.state = AccountPairingState::WaitingPeerConfirm;
    user_confirmed_ = true;
  }
  wake_.notify();
  tell_listeners();
  return {};
}

bool AccountPairingRun::user_confirmed() const {
  base::MutexLock lock(mu_);
  return user_confirmed_;
}

void AccountPairingRun::set_server_unreachable(bool on) {
  if (server_unreachable_.exchange(on) != on) tell_listeners();
}

// ---- the table ----

AccountPairingTable::AccountPairingTable(std::shared_ptr<const PairingListeners> listeners)
    : listeners_(std::move(listeners)) {}

AccountPairingTable::SignOutGuard::~SignOutGuard() {
  // A moved-from guard has a null table, so each cancel_all is counted down once. The table must
  // outlive its guards.
  if (!table_) return;
  base::MutexLock lock(table_->mu_);
  if (table_->signing_out_ > 0) --table_->signing_out_;
}

void AccountPairingTable::push_recent(RunPtr run) {
  recent_.push_front(std::move(run));
  while (recent_.size() > kRecentRuns) recent_.pop_back();
}

void AccountPairingTable::retire() {
  // An ended run stays in current_ until the next begin calls this, so code that reads current_
  // cannot assume it is live.
  if (current_ && current_->finished()) push_recent(std::exchange(current_, nullptr));
}

tl::expected<AccountPairingTable::Begin, AccountError> AccountPairingTable::begin(store::Store& store,
                                                                                  const PairSessionIdBytes& session_id,
                                                                                  AccountPairingParams params) {
  // Held across the store calls, so two begins on this table cannot both find the same session id
  // unused.
  base::MutexLock lock(mu_);
  if (signing_out_ != 0) return tl::unexpected(AccountError::invalid_input("signing out"));
  retire();
  Begin out;
  // Checked before the store, because the current run's id is already recorded there: a repeated
  // request would otherwise end as CodeUsed.
  if (current_ && current_->session_id() == session_id) {
    const auto& p = current_->params();
    // session_generation is compared by pointer, so an equal generation in another object counts
    // as different.
    if (p.server_url == params.server_url && p.fingerprint == params.fingerprint &&
        p.session_generation == params.session_generation && p.role == params.role) {
      out.kind = Begin::Kind::Existing;
      out.existing_id = current_->id();
      return out;
    }
    if (current_->fail(AccountPairingFailure::Cancelled)) out.to_tell.push_back(current_);
    retire();
    out.kind = Begin::Kind::ServerChanged;
    return out;
  }
  const std::int64_t now = wall_ms();
  auto run = std::make_shared<AccountPairingRun>(base::new_ulid(now), session_id, std::move(params),
                                                 now - (kRunLimitMs - run_life_ms_), listeners_);
  bool used = false;
  ZV_ASSIGN_OR_RETURN(used, store::pairing_session_used(store, session_id, now), AccountError::from_store_error(error));
  if (used) {
    run->fail(AccountPairingFailure::CodeUsed);
    out.to_tell.push_back(run);
    push_recent(run);
    out.run = std::move(run);
    return out;
  }
  {
    const std::int64_t until = run->snapshot().expires_at_ms;
    // The row outlives the run by a minute: a run begun at t normally expires at t + 300,000 and
    // its row at t + 360,000. Near the largest value the grace is left out to avoid overflow.
    const std::int64_t row_expiry =
        until > std::numeric_limits<std::int64_t>::max() - kPairUsedGraceMs ? until : until + kPairUsedGraceMs;
    // Written before the current run is touched, so a store error leaves that run in place.
    ZV_TRY(store::mark_pairing_session_used(store, session_id, now, row_expiry),
           AccountError::from_store_error(error));
  }
  if (current_) {
    // A committed run refuses the cancel and enters the recent list still live, which is why
    // live_runs has to search that list too.
    if (current_->fail(AccountPairingFailure::Cancelled)) out.to_tell.push_back(current_);
    push_recent(std::exchange(current_, nullptr));
  }
  current_ = run;
  out.run = std::move(run);
  return out;
}

void AccountPairingTable::shorten_runs_for_testing(std::chrono::milliseconds life) {
  base::MutexLock lock(mu_);
  run_life_ms_ = std::clamp<std::int64_t>(life.count(), 0, kRunLimitMs);
}

tl::expected<RunPtr, AccountError> AccountPairingTable::find(std::string_view id) const {
  base::MutexLock lock(mu_);
  if (current_ && current_->id() == id) return current_;
  for (const auto& run : recent_) {
    if (run->id() == id) return run;
  }
  return tl::unexpected(AccountError::invalid_input("unknown pairing"));
}

std::vector<RunPtr> AccountPairingTable::cancel_current() {
  base::MutexLock lock(mu_);
  if (current_ && current_->fail(AccountPairingFailure::Cancelled)) return {current_};
  return {};
}

AccountPairingTable::SignOutGuard AccountPairingTable::cancel_all() {
  RunPtr changed;
  {
    base::MutexLock lock(mu_);
    // Raised under the same lock as the cancel, so no begin can slip a new run in between.
    ++signing_out_;
    if (current_ && current_->fail(AccountPairingFailure::Cancelled)) changed = current_;
  }
  if (changed) broadcast_to_listeners({changed});
  return SignOutGuard(this);
}

std::vector<RunPtr> AccountPairingTable::live_runs() const {
  base::MutexLock lock(mu_);
  std::vector<RunPtr> out;
  if (current_ && !current_->finished()) out.push_back(current_);
  for (const auto& run : recent_) {
    if (!run->finished()) out.push_back(run);
  }
  return out;
}

}  // namespace zorvane::account
