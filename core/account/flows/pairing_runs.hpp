#pragma once
// Account pairing runs: one attempt to bring a device into a cloud account through a pair session
// on the sync server, from the moment a code is shown or entered until it ends done or failed. The
// table keeps the current run and the 8 most recent ones, so that the pages can still ask about a
// run that has just ended; listeners hear the id of every run that changed and read its snapshot.
//
// Locks, in the order they may be taken: the table's, then a run's status lock, then the store's
// writer. Listeners are called with no lock held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/sync/account_error.hpp"
#include "core/store/store.hpp"
#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "base/signal.hpp"
#include "base/tls.hpp"

namespace zorvane::account {

enum class AccountPairingRole : std::uint8_t { NewDevice = 0, ExistingDevice = 1 };
enum class AccountPairingState : std::uint8_t {
  WaitingPeer = 0,         // live: waiting for the other device
  Verify = 1,              // live: the six digits are shown; waiting for this side's confirm
  WaitingPeerConfirm = 2,  // live: this side confirmed, waiting for the other
  Done = 3,
  Failed = 4,
};
enum class AccountPairingFailure : std::uint8_t {
  Expired = 0,
  Cancelled = 1,
  Rejected = 2,
  CodeUsed = 3,
  WrongServer = 4,
  Network = 5,
  Mismatch = 6,
};
// "new_device" / "existing_device"; "waiting_peer", "verify", "waiting_peer_confirm", "done",
// "failed"; "expired", "cancelled", "rejected", "code_used", "wrong_server", "network", "mismatch".
[[nodiscard]] std::string_view role_text(AccountPairingRole role) noexcept;
[[nodiscard]] std::string_view state_text(AccountPairingState state) noexcept;
[[nodiscard]] std::string_view failure_text(AccountPairingFailure failure) noexcept;

inline constexpr std::size_t kRecentRuns = 8;
inline constexpr std::chrono::seconds kRunLimit{300};
inline constexpr std::int64_t kRunLimitMs = 300'000;
inline constexpr std::int64_t kPairUsedGraceMs = 60'000;

// What a snapshot returns.
struct AccountPairingStatus {
  std::string pairing_id;
  std::optional<std::string> digits;  // six digits, once both sides can compute them
  std::optional<std::string> peer_name;
  std::optional<std::string> peer_platform;
  std::int64_t expires_at_ms = 0;
  AccountPairingRole role = AccountPairingRole::NewDevice;
  bool server_unreachable = false;  // true only while the run is live and the server cannot be reached
  AccountPairingState state = AccountPairingState::WaitingPeer;
  std::optional<AccountPairingFailure> failure;
  friend bool operator==(const AccountPairingStatus&, const AccountPairingStatus&) = default;
};

// Text listeners: each hears the ids of runs that changed. Thread-safe; callbacks run without the
// lock held and may add or remove listeners.
class PairingListeners {
 public:
  using Callback = std::function<void(const std::string&)>;
  std::uint64_t add(Callback callback);
  void remove(std::uint64_t id);
  void notify_text(const std::string& text) const;

 private:
  std::atomic<std::uint64_t> next_id_{1};
  mutable base::Mutex mu_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const Callback>>> list_ GUARDED_BY(mu_);
};

struct AccountPairingParams {
  std::string server_url;
  std::optional<base::Fingerprint> fingerprint;
  std::shared_ptr<const store::ResetGeneration> session_generation;
  AccountPairingRole role = AccountPairingRole::NewDevice;
};

using PairSessionIdBytes = std::array<std::uint8_t, 16>;

class AccountPairingRun {
 public:
  // `now_ms`: the wall clock at creation (ms since 1970); `listeners` may be gone later.
  AccountPairingRun(std::string id, PairSessionIdBytes session_id, AccountPairingParams params, std::int64_t now_ms,
                    std::weak_ptr<const PairingListeners> listeners);

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] const PairSessionIdBytes& session_id() const noexcept { return session_id_; }
  [[nodiscard]] const AccountPairingParams& params() const noexcept { return params_; }
  // Fires at every end; stays fired.
  [[nodiscard]] const base::CancelToken& cancel_token() const noexcept { return cancel_; }
  // Woken when the run fails or its user confirms.
  [[nodiscard]] base::Signal& wake() noexcept { return wake_; }

  [[nodiscard]] AccountPairingStatus snapshot() const;
  [[nodiscard]] bool finished() const;
  // Out of time: the limit passed since creation, or the wall clock reached the expiry.
  [[nodiscard]] bool expired() const;
  [[nodiscard]] std::chrono::milliseconds time_left() const;

  // Fails a live, uncommitted run; whether it changed. Listeners are not told.
  bool fail(AccountPairingFailure failure);
  // fail, then tells the listeners when it changed the run.
  void fail_and_notify(AccountPairingFailure failure);
  // Ends a live run done (no failure) or failed, even when committed; fires cancel always; tells
  // the listeners when it changed the run.
  void finish(std::optional<AccountPairingFailure> failure);
  // Marks a live run in time as committed (none); else "expired", or the end it already has
  // ("cancelled" for done).
  [[nodiscard]] std::optional<AccountPairingFailure> commit();

  // The run task's progress; each tells the listeners when it changed the run.
  void set_peer(std::string name, std::string platform);
  // The digits are known: a live run in waiting_peer moves to verify.
  void publish_digits(std::string digits);
  // The user of this device confirmed the digits: verify moves to waiting_peer_confirm and the
  // run task is woken. A run without digits yet is InvalidInput "the digits are not known yet";
  // a run that already confirmed or ended is left as it is.
  [[nodiscard]] tl::expected<void, AccountError> confirm();
  [[nodiscard]] bool user_confirmed() const;
  void set_server_unreachable(bool on);
  // Tells the listeners this run's id (when they still exist).
  void tell_listeners() const;

  std::atomic<bool> server_session_created{false};
  std::atomic<bool> device_limit_reached{false};

 private:
  const std::string id_;
  const PairSessionIdBytes session_id_;
  const AccountPairingParams params_;
  const std::chrono::steady_clock::time_point started_;
  base::CancelToken cancel_;
  base::Signal wake_;
  std::weak_ptr<const PairingListeners> listeners_;
  std::atomic<bool> server_unreachable_{false};

  mutable base::Mutex mu_;
  AccountPairingStatus status_ GUARDED_BY(mu_);  // (server_unreachable is filled in by snapshot)
  bool committed_ GUARDED_BY(mu_) = false;
  bool user_confirmed_ GUARDED_BY(mu_) = false;
};
using RunPtr = std::shared_ptr<AccountPairingRun>;

// Tells each run's listeners its id.
void broadcast_to_listeners(const std::vector<RunPtr>& runs);

class AccountPairingTable {
 public:
  struct Begin {
    enum class Kind : std::uint8_t { New, Existing, ServerChanged };
    Kind kind = Kind::New;
    RunPtr run;                 // New
    std::string existing_id;    // Existing
    std::vector<RunPtr> to_tell;
  };
  // Lowers the sign-out count when dropped.
  class SignOutGuard {
   public:
    explicit SignOutGuard(AccountPairingTable* table) : table_(table) {}
    SignOutGuard(SignOutGuard&& o) noexcept : table_(std::exchange(o.table_, nullptr)) {}
    SignOutGuard(const SignOutGuard&) = delete;
    SignOutGuard& operator=(const SignOutGuard&) = delete;
    SignOutGuard& operator=(SignOutGuard&&) = delete;
    ~SignOutGuard();

   private:
    AccountPairingTable* table_;
  };

  explicit AccountPairingTable(std::shared_ptr<const PairingListeners> listeners);

  // Refuses during a sign-out ("signing out"); joins an identical current run (Existing); cancels
  // a current run of the same session with other parameters (ServerChanged); records the session
  // id in pair_used (a live row there makes the new run fail as code_used). Blocking: it reads and
  // writes the store.
  [[nodiscard]] tl::expected<Begin, AccountError> begin(store::Store& store, const PairSessionIdBytes& session_id,
                                                        AccountPairingParams params);
  // The current run, then the recent ones newest first; InvalidInput "unknown pairing".
  [[nodiscard]] tl::expected<RunPtr, AccountError> find(std::string_view id) const;
  // Fails the current run as cancelled; the runs whose listeners the caller tells.
  [[nodiscard]] std::vector<RunPtr> cancel_current();
  // Raises the sign-out count and cancels the current run (its listeners told); begins are refused
  // until every guard is dropped.
  [[nodiscard]] SignOutGuard cancel_all();
  // Every live run (current and recent); for the exit.
  [[nodiscard]] std::vector<RunPtr> live_runs() const;
  // Tests only: runs begun from now on end after `life` (at most the usual five minutes).
  void shorten_runs_for_testing(std::chrono::milliseconds life);

 private:
  void retire() REQUIRES(mu_);
  void push_recent(RunPtr run) REQUIRES(mu_);

  const std::shared_ptr<const PairingListeners> listeners_;
  mutable base::Mutex mu_;
  std::deque<RunPtr> recent_ GUARDED_BY(mu_);  // newest first
  RunPtr current_ GUARDED_BY(mu_);
  std::uint32_t signing_out_ GUARDED_BY(mu_) = 0;
  std::int64_t run_life_ms_ GUARDED_BY(mu_) = kRunLimitMs;
};

}  // namespace zorvane::account
