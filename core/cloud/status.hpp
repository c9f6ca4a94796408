#pragma once
// What the cloud engine shows and counts: the engine settings, the outcome of one step of a task,
// the retry delay, the status board with its published status and pause pair, the activity guard
// and the counters. The board and the counters outlive engine runs; every task of a run and the
// desktop use them concurrently.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "base/mutex.hpp"
#include "base/watch.hpp"

namespace zorvane::cloud {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

// The engine settings; every run keeps its own copy.
struct SyncConfig {
  std::uint64_t batch_size = 100;
  Duration backoff_base = std::chrono::seconds(1);
  Duration backoff_cap = std::chrono::seconds(60);
  Duration idle_interval = std::chrono::seconds(60);  // also the delay of a Paused outcome
  Duration ping_interval = std::chrono::seconds(30);  // the stream's ping
  Duration silence_limit = std::chrono::seconds(90);  // the stream gives up on a silent server
  Duration request_timeout = std::chrono::seconds(30);
  // The session keeper's limits: a renewal signal this soon after the last renewal is ignored;
  // three renewals within the window pause renewing for the back-off cap.
  Duration renewal_quiet_time = std::chrono::seconds(2);
  Duration renewal_window = std::chrono::seconds(60);
  // Received file sets: the free bytes of a path's volume, and the mark of each published entry
  // (its exec bit). Empty: the file system's own answer, and the exec bit set by mode alone.
  std::function<tl::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)> free_space;
  std::function<tl::expected<void, std::string>(const std::filesystem::path&, bool is_dir, bool exec)> mark_downloaded;
};

// base × 2^min(attempt, 20), saturating at the largest duration, at most the cap.
[[nodiscard]] Duration backoff_delay(const SyncConfig& config, std::uint32_t attempt) noexcept;

// The result of one step or pass of an engine task.
struct StepOutcome {
  enum class Kind : std::uint8_t { Done, Stop, Offline, Failed, LocalFailed, Paused };
  Kind kind = Kind::Done;
  std::string text;               // Offline: the notice; Failed, LocalFailed: the error
  std::optional<Duration> delay;  // Offline, Failed, Paused

  [[nodiscard]] static StepOutcome done() { return {}; }
  [[nodiscard]] static StepOutcome stop() { return {Kind::Stop, {}, {}}; }
  [[nodiscard]] static StepOutcome offline(std::string text, std::optional<Duration> delay = std::nullopt) {
    return {Kind::Offline, std::move(text), delay};
  }
  [[nodiscard]] static StepOutcome failed(std::string text, std::optional<Duration> delay = std::nullopt) {
    return {Kind::Failed, std::move(text), delay};
  }
  [[nodiscard]] static StepOutcome local_failed(std::string text) { return {Kind::LocalFailed, std::move(text), {}}; }
  [[nodiscard]] static StepOutcome paused(Duration delay) { return {Kind::Paused, {}, delay}; }

  friend bool operator==(const StepOutcome&, const StepOutcome&) = default;
};

// The wait after a failed step: the larger of the outcome's own delay and the back-off.
[[nodiscard]] Duration failure_wait(const SyncConfig& config, const StepOutcome& outcome,
                                    std::uint32_t attempt) noexcept;

struct SyncStatus {
  enum class Kind : std::uint8_t { Offline, Syncing, Idle, Revoked, Error };
  Kind kind = Kind::Offline;
  std::string text;  // Error only

  // "offline", "syncing", "idle", "revoked", "error".
  [[nodiscard]] std::string_view word() const noexcept;
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

struct PauseFlags {
  bool paused = false;
  bool cloud_full = false;
  friend bool operator==(const PauseFlags&, const PauseFlags&) = default;
};

inline constexpr std::string_view kPausedText = "this device is paused";

// Computes the status from its state after every change and publishes it, and the pause pair,
// only when they differ from what was published. One lock serialises the changes and both
// publications.
//
// Each reset starts a new run epoch and returns it. A stop ends the board's run only when it is
// the stop of the run that is on the board (`set_offline_for`), so that a stop overlapping a new
// start does not show the new, live run as offline.
class SyncStatusBoard {
 public:
  SyncStatusBoard() = default;
  SyncStatusBoard(const SyncStatusBoard&) = delete;
  SyncStatusBoard& operator=(const SyncStatusBoard&) = delete;

  [[nodiscard]] SyncStatus status() const { return status_.get(); }
  [[nodiscard]] PauseFlags pause_flags() const { return pause_.get(); }
  // The published channels; receivers wake only on a published change.
  [[nodiscard]] base::Watch<SyncStatus>& status_watch() noexcept { return status_; }
  [[nodiscard]] base::Watch<PauseFlags>& pause_watch() noexcept { return pause_; }

  // A new run: everything cleared, online, status Syncing. Returns the run's epoch.
  std::uint64_t reset();
  [[nodiscard]] std::uint64_t epoch() const;
  void set_offline();
  // set_offline when `epoch` is the board's current run; false (nothing changed) otherwise.
  bool set_offline_for(std::uint64_t epoch);
  void set_paused();
  void set_revoked();
  void mark_synced();
  void set_cloud_full(bool full);
  void set_stream_live(bool live);
  void set_error(std::string text);
  void set_notice(std::optional<std::string> notice);
  // Offline: the notice; Failed and LocalFailed: the error; the others change nothing.
  void apply_outcome(const StepOutcome& outcome);

  // The instant of the last local change of the paused flag.
  [[nodiscard]] std::optional<Instant> pause_changed_at() const;
  // Under the board lock: unless a report older than the last change, or paused already off,
  // turns paused off and records the change. True when paused was turned off.
  bool clear_paused_reported_at(Instant reported_at);

  // The activity guard's two halves (SyncActivity calls them).
  void begin_activity();
  void end_activity();

 private:
  struct State {
    std::optional<std::string> notice;
    std::optional<std::string> error;
    std::optional<Instant> pause_changed_at;
    std::uint32_t activity = 0;
    bool paused = false;
    bool cloud_full = false;
    bool online = false;
    bool revoked = false;
    bool stream_live = false;
    bool synced_once = false;
    std::uint64_t epoch = 0;
  };
  template <class F>
  void change(F&& f);
  void publish_locked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  State s_ GUARDED_BY(mu_);
  base::Watch<SyncStatus> status_{SyncStatus{}};
  base::Watch<PauseFlags> pause_{PauseFlags{}};
};

// Raises the board's activity count while it lives.
class SyncActivity {
 public:
  [[nodiscard]] static SyncActivity begin(std::shared_ptr<SyncStatusBoard> board);
  SyncActivity(SyncActivity&& o) noexcept : board_(std::move(o.board_)) {}
  SyncActivity& operator=(SyncActivity&&) = delete;
  SyncActivity(const SyncActivity&) = delete;
  ~SyncActivity() { end(); }
  void end() {
    if (auto b = std::move(board_)) b->end_activity();
  }

 private:
  explicit SyncActivity(std::shared_ptr<SyncStatusBoard> board) : board_(std::move(board)) {}
  std::shared_ptr<SyncStatusBoard> board_;
};

// Eight counters, added to without a lock and read as a copy in this order.
class SyncCounters {
 public:
  enum Index : std::size_t {
    Acknowledged = 0,
    Dropped = 1,
    Received = 2,
    AppliedInserted = 3,  // the three tallies of an apply summary
    AppliedUpdated = 4,
    AppliedDeleted = 5,
    StreamConnects = 6,
    Failures = 7,
  };
  void add(Index i, std::uint64_t n = 1) noexcept { c_[i].fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] std::array<std::uint64_t, 8> snapshot() const noexcept {
    std::array<std::uint64_t, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = c_[i].load(std::memory_order_relaxed);
    return out;
  }

 private:
  std::array<std::atomic<std::uint64_t>, 8> c_{};
};

}  // namespace zorvane::cloud
