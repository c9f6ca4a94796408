/*
 * Turns the board's raw state into one published status and one pause pair, and works out how long
 * to wait after a failed step. The setters go through change(), which edits the state and then
 * derives and publishes the result under one lock. A run begins with reset(), and set_offline_for
 * uses the epoch it returned to tell that run from a later one. Activity guards raise a count that
 * shows as Syncing unless a higher-ranked state applies.
 */
#include "core/cloud/status.hpp"
#include "base/mutex.hpp"

#include <limits>

namespace zorvane::cloud {

Duration backoff_delay(const SyncConfig& config, std::uint32_t attempt) noexcept {
  // Shifting by the width of the type or more is undefined, so n stays at 20 however large attempt
  // grows.
  const std::uint32_t n = attempt < 20 ? attempt : 20;
  const auto base = config.backoff_base.count();
  const auto max = std::numeric_limits<Duration::rep>::max();
  Duration d;
  if (base <= 0) {
    d = Duration::zero();
  } else if (base > (max >> n)) {
    // Shifting max down in the test, rather than base up, finds the overflow before it can happen.
    d = Duration::max();
  } else {
    // With the default 1 s base, attempt 5 gives 32 s; attempt 6 gives 64 s, which the return cuts
    // to the 60 s cap.
    d = Duration(base << n);
  }
  return d < config.backoff_cap ? d : config.backoff_cap;
}

Duration failure_wait(const SyncConfig& config, const StepOutcome& outcome, std::uint32_t attempt) noexcept {
  const Duration own = outcome.delay.value_or(Duration::zero());
  const Duration back = backoff_delay(config, attempt);
  return own > back ? own : back;
}

std::string_view SyncStatus::word() const noexcept {
  switch (kind) {
    case Kind::Offline: return "offline";
    case Kind::Syncing: return "syncing";
    case Kind::Idle: return "idle";
    case Kind::Revoked: return "revoked";
    case Kind::Error: return "error";
  }
  return "offline";
}

// An early return in f leaves only f: publish_locked still runs and, with the state unchanged,
// publishes nothing.
template <class F>
void SyncStatusBoard::change(F&& f) {
  base::MutexLock lock(mu_);
  std::forward<F>(f)(s_);
  publish_locked();
}

// The first matching branch wins, so the order of the branches is the ranking; a lower-ranked
// error or notice stays stored and shows once the states above it are gone.
void SyncStatusBoard::publish_locked() {
  SyncStatus st;
  if (!s_.online) {
    st.kind = SyncStatus::Kind::Offline;
  } else if (s_.revoked) {
    st.kind = SyncStatus::Kind::Revoked;
  } else if (s_.paused) {
    st = SyncStatus{SyncStatus::Kind::Error, std::string(kPausedText)};
  } else if (s_.error) {
    st = SyncStatus{SyncStatus::Kind::Error, *s_.error};
  } else if (s_.activity > 0) {
    st.kind = SyncStatus::Kind::Syncing;
  } else if (s_.notice) {
    // The notice's text is left out, so replacing one notice by another does not wake receivers.
    st.kind = SyncStatus::Kind::Offline;
  } else if (s_.stream_live || s_.synced_once) {
    st.kind = SyncStatus::Kind::Idle;
  } else {
    st.kind = SyncStatus::Kind::Syncing;
  }
  // Published only on change, so that receivers (and the UI behind them) see no repeats.
  if (status_.get() != st) status_.set(std::move(st));
  const PauseFlags flags{s_.paused, s_.cloud_full};
  if (pause_.get() != flags) pause_.set(flags);
}

std::uint64_t SyncStatusBoard::reset() {
  std::uint64_t epoch = 0;
  change([&](State& s) {
    // Taken before State{} zeroes the epoch, so that numbers keep rising and a former run's epoch
    // no longer matches.
    const std::uint64_t next = s.epoch + 1;
    s = State{};
    s.online = true;
    s.epoch = next;
    epoch = next;
  });
  return epoch;
}

std::uint64_t SyncStatusBoard::epoch() const {
  base::MutexLock lock(mu_);
  return s_.epoch;
}

void SyncStatusBoard::set_offline() {
  change([](State& s) {
    s.online = false;
    s.stream_live = false;
    s.activity = 0;
  });
}

bool SyncStatusBoard::set_offline_for(std::uint64_t epoch) {
  bool done = false;
  change([&](State& s) {
    if (s.epoch != epoch) return;
    s.online = false;
    s.stream_live = false;
    s.activity = 0;
    done = true;
  });
  return done;
}

void SyncStatusBoard::set_paused() {
  change([](State& s) {
    // A repeated pause keeps the first instant, so it does not make reports taken since then look
    // outdated.
    if (s.paused) return;
    s.paused = true;
    s.pause_changed_at = std::chrono::steady_clock::now();
  });
}

void SyncStatusBoard::set_revoked() {
  change([](State& s) {
    s.revoked = true;
    s.stream_live = false;
    s.paused = false;
    s.cloud_full = false;
    s.activity = 0;
  });
}

void SyncStatusBoard::mark_synced() {
  change([](State& s) {
    s.synced_once = true;
    s.notice.reset();
    s.error.reset();
  });
}

void SyncStatusBoard::set_cloud_full(bool full) {
  change([&](State& s) { s.cloud_full = full; });
}

void SyncStatusBoard::set_stream_live(bool live) {
  change([&](State& s) {
    s.stream_live = live;
    if (live) s.notice.reset();
  });
}

void SyncStatusBoard::set_error(std::string text) {
  change([&](State& s) {
    s.error = std::move(text);
    s.notice.reset();
  });
}

void SyncStatusBoard::set_notice(std::optional<std::string> notice) {
  change([&](State& s) { s.notice = std::move(notice); });
}

void SyncStatusBoard::apply_outcome(const StepOutcome& outcome) {
  switch (outcome.kind) {
    case StepOutcome::Kind::Offline: set_notice(outcome.text); break;
    case StepOutcome::Kind::Failed:
    case StepOutcome::Kind::LocalFailed: set_error(outcome.text); break;
    case StepOutcome::Kind::Done:
    case StepOutcome::Kind::Stop:
    case StepOutcome::Kind::Paused: break;
  }
}

std::optional<Instant> SyncStatusBoard::pause_changed_at() const {
  base::MutexLock lock(mu_);
  return s_.pause_changed_at;
}

bool SyncStatusBoard::clear_paused_reported_at(Instant reported_at) {
  bool cleared = false;
  change([&](State& s) {
    // A report from the very instant of the change still counts; only a strictly older one is
    // refused.
    if (s.pause_changed_at && reported_at < *s.pause_changed_at) return;
    if (!s.paused) return;
    s.paused = false;
    s.pause_changed_at = std::chrono::steady_clock::now();
    cleared = true;
  });
  return cleared;
}

void SyncStatusBoard::begin_activity() {
  change([](State& s) { ++s.activity; });
}

void SyncStatusBoard::end_activity() {
  change([](State& s) {
    // Going offline, a reset or a revocation zeroes the count while guards may still live; a late
    // end must not wrap it below zero.
    if (s.activity > 0) --s.activity;
  });
}

SyncActivity SyncActivity::begin(std::shared_ptr<SyncStatusBoard> board) {
  board->begin_activity();
  return SyncActivity(std::move(board));
}

}  // namespace zorvane::cloud
