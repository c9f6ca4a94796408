// The node's pairing runs: their settings, the run record, the failure reasons, the result of one
// step on a link, and the table that holds the runs with the only operations that change them.
//
// Locks: the table mutex is taken by each operation for its body only, never across a wait. The
// end lock is taken before the table mutex (by end_with and by the step that adds a new member,
// through lock_end), never after it. Announcements and the roster removal of a failed run are made
// with the table mutex released. Any thread may call any operation.
//
// The pairing code, the sessions' keys and a stored delivery never leave this table except to the
// step that needs them, and are never logged; the code is wiped when a run drops it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/peer/wire/close_reason.hpp"
#include "core/peer/pairing_input.hpp"
#include "core/peer/wire/peer_error.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "crypto/pairing_session.hpp"
#include "proto/pairing_code.hpp"

namespace zorvane::peer {

using DeviceId = std::array<std::uint8_t, 32>;
using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

struct PairingConfig {
  Duration pairing_lifetime = std::chrono::seconds(300);
  Duration redelivery_window = std::chrono::seconds(30);
  Duration retry_base = std::chrono::seconds(1);
  Duration join_lifetime = std::chrono::seconds(120);
  Duration join_memory = std::chrono::seconds(30);
  std::uint64_t max_dialled_addresses = 16;
  std::uint64_t link_permits = 4;
  std::uint64_t max_pending_joins = 8;
  std::uint64_t max_join_requests = 16;
  std::uint32_t max_restarts = 3;
  std::uint32_t max_failed_claims = 8;
  std::uint32_t dial_tries = 4;
  std::uint32_t max_link_attempts = 48;
};

// PairingFailure (peer_error.hpp): the index order is the stored value.
using PairingFailureKind = PairingFailure::Kind;
[[nodiscard]] inline PairingFailure failure_of(PairingFailureKind k) { return PairingFailure{k, {}}; }
[[nodiscard]] inline PairingFailure internal_failure(std::string text) {
  return PairingFailure{PairingFailureKind::Internal, std::move(text)};
}

// What the UI is told: "expired", "cancelled", "code_used", "network", "mismatch", "rejected".
[[nodiscard]] std::string_view pairing_failure_ui_code(PairingFailureKind k) noexcept;
// What a late peer of the run's session is told.
[[nodiscard]] CloseReason pairing_failure_close_reason(PairingFailureKind k) noexcept;

// The end of a run: success (none) or a failure.
using PairingOutcome = std::optional<PairingFailure>;

enum class RunPhase : std::uint8_t { WaitingPeer = 0, WaitingApproval = 1, Done = 2, Failed = 3 };

// The result of one pairing or join step on a link. Done is the quiet end of an exchange that
// worked: on the wire it closes like a failed pairing (peers expect that frame), but the run ends
// as done and nothing reports it as a failure.
struct StepOutcome {
  enum class Kind : std::uint8_t { Close, Retry, PeerClosed, Failed, Fatal, Ok, Done };
  Kind kind = Kind::Ok;
  CloseReason reason = CloseReason::Protocol;                    // Close, PeerClosed
  PairingFailure failure;                                        // Failed, Fatal

  [[nodiscard]] static StepOutcome close(CloseReason r) { return {Kind::Close, r, PairingFailure{}}; }
  [[nodiscard]] static StepOutcome retry() { return {Kind::Retry, CloseReason::Protocol, PairingFailure{}}; }
  [[nodiscard]] static StepOutcome peer_closed(CloseReason r) { return {Kind::PeerClosed, r, PairingFailure{}}; }
  [[nodiscard]] static StepOutcome failed(PairingFailure f) { return {Kind::Failed, CloseReason::Protocol, std::move(f)}; }
  [[nodiscard]] static StepOutcome fatal(PairingFailure f) { return {Kind::Fatal, CloseReason::Protocol, std::move(f)}; }
  [[nodiscard]] static StepOutcome failed(PairingFailureKind k) { return failed(failure_of(k)); }
  [[nodiscard]] static StepOutcome fatal(PairingFailureKind k) { return fatal(failure_of(k)); }
  [[nodiscard]] static StepOutcome ok() { return {Kind::Ok, CloseReason::Protocol, PairingFailure{}}; }
  [[nodiscard]] static StepOutcome done() { return {Kind::Done, CloseReason::PairFailed, PairingFailure{}}; }
  friend bool operator==(const StepOutcome&, const StepOutcome&) = default;
};

// Protocol (too large, does not parse) → Close(protocol); PeerClosed → PeerClosed; else Retry.
[[nodiscard]] StepOutcome link_error_outcome(const SessionEnd& end);
// Fatal(Internal(message)).
[[nodiscard]] StepOutcome crypto_outcome(const crypto::CryptoError& e);

struct PendingDelivery {
  std::vector<std::uint8_t> sealed;  // empty until built
  std::vector<std::uint8_t> claim;   // the claim it answers
  MonoTime deadline{};
  DeviceId member{};
  std::uint32_t sends = 1;
};

// A claim the new device started on an inbound link and may resume on the next one.
struct HeldClaim {
  std::optional<crypto::PairingSession> state;
};

struct PairingStatus {
  std::string run_id;
  std::string session_hex;
  std::optional<std::pair<std::string, std::string>> peer;  // name, platform
  std::optional<PairingFailure> failure;
  std::optional<std::string> verify_code;
  std::uint64_t expires_at_ms = 0;
  bool retrying = false;
  std::optional<bool> this_is_existing;
  RunPhase phase = RunPhase::WaitingPeer;
};

struct LanPairing {
  std::optional<crypto::PairingSession> session;
  proto::PairingCode code;
  PairSessionBytes session_id{};
  bool shows_code = false;
  std::uint64_t expires_at_ms = 0;
  RunPhase phase = RunPhase::WaitingPeer;
  std::optional<PairingFailure> failure;
  std::optional<std::pair<std::string, std::string>> peer;  // name, platform
  std::optional<DeviceId> peer_id;
  bool peer_bound = false;
  bool peer_confirmed = false;
  std::optional<DeviceId> target_peer;
  std::optional<bool> new_device_shows;
  std::optional<bool> this_is_existing;
  bool join_run = false;
  bool claim_answered = false;
  std::optional<std::string> verify_code;
  std::optional<std::string> group;
  bool retrying = false;
  std::optional<PendingDelivery> delivery;
  std::map<DeviceId, HeldClaim> held_claims;
  std::uint64_t claims_started = 0;
  std::uint32_t failed_claims = 0;
  std::uint32_t link_tasks = 0;
  std::uint32_t link_attempts = 0;
  std::set<boost::asio::ip::tcp::endpoint> dialled;
  std::shared_ptr<base::AsyncSemaphore> link_semaphore;
  base::CancelToken cancel;
  bool advert_withdrawn = false;
  bool end_requested = false;
  bool ended = false;

  // expires_at_ms = wall_ms + pairing_lifetime; at least one link permit.
  [[nodiscard]] static LanPairing make(const PairSessionBytes& session_id, proto::PairingCode code, bool shows_code,
                                       const PairingConfig& config, std::uint64_t wall_ms);
  [[nodiscard]] bool is_open() const noexcept { return phase < RunPhase::Done && !ended; }
  // The direction the session's keys are bound to.
  [[nodiscard]] crypto::ShowMode show_mode() const noexcept;
};

// What the table needs of its node. `remove_member` blocks (a roster write); `current_group` is the
// group the node is in now, none when it is in no group or its state cannot be read.
struct PairingHooks {
  std::function<void(std::string_view run_id)> changed;
  std::function<void(std::string_view session_hex)> withdrawn;
  std::function<void(std::string_view member_hex)> remove_member;
  std::function<std::optional<std::string>()> current_group;
  std::function<MonoTime()> now = [] { return std::chrono::steady_clock::now(); };
};

struct ClaimAnswer {
  std::vector<std::uint8_t> bytes;
};
struct ClaimRedeliver {
  std::vector<std::uint8_t> sealed;
};
using AcceptClaimResult = std::variant<ClaimAnswer, ClaimRedeliver, StepOutcome>;

struct RevealedPeer {
  crypto::PairingSession session;
  std::string name;
  std::string platform;
  DeviceId device{};
};
using AcceptRevealResult = std::variant<RevealedPeer, StepOutcome>;

struct ClaimResumed {
  crypto::PairingSession state;
};
struct ClaimNew {
  crypto::PairingSession state;
};
using StartClaimResult = std::variant<ClaimResumed, ClaimNew, StepOutcome>;

struct OwnCredentials {
  std::string name;
  std::string platform;
  DeviceId device{};
};

inline constexpr std::uint64_t kMaxClaimsStarted = 8;

class PairingTable {
 public:
  explicit PairingTable(PairingHooks hooks);

  // Inserts (or replaces) a run; a run that shows its code is entered under its session id.
  void insert(const std::string& run_id, LanPairing run);
  [[nodiscard]] std::unique_lock<base::Mutex> lock_end() const { return std::unique_lock(end_mu_); }

  // ---- queries (none when the run is absent) ----
  [[nodiscard]] std::optional<PairingStatus> get(const std::string& id) const;
  [[nodiscard]] bool is_open(const std::string& id) const;
  [[nodiscard]] std::optional<bool> is_live(const std::string& id) const;
  [[nodiscard]] std::optional<bool> awaits_approval(const std::string& id) const;
  [[nodiscard]] std::optional<bool> is_peer_confirmed(const std::string& id) const;
  [[nodiscard]] std::optional<bool> open_without_delivery(const std::string& id) const;
  [[nodiscard]] std::optional<bool> delivery_overdue(const std::string& id) const;
  [[nodiscard]] std::optional<bool> idle_retrying(const std::string& id) const;
  [[nodiscard]] std::optional<std::string> session_hex_of(const std::string& id) const;
  struct RunHandles {
    base::CancelToken cancel;
    std::shared_ptr<base::AsyncSemaphore> links;
  };
  [[nodiscard]] std::optional<RunHandles> run_handles(const std::string& id) const;
  struct DeliveryCopy {
    std::vector<std::uint8_t> sealed;
    std::uint32_t sends = 0;
  };
  [[nodiscard]] std::optional<DeliveryCopy> pending_delivery(const std::string& id) const;
  [[nodiscard]] bool still_current(const std::string& id) const;
  // The run showing this session, if any; else the close reason remembered for it.
  [[nodiscard]] std::optional<std::string> run_of_session(const PairSessionBytes& session) const;
  [[nodiscard]] std::optional<CloseReason> ended_session_reason(const PairSessionBytes& session) const;
  // A copy of the code of an open run (a joiner that comes back is handed the same code).
  [[nodiscard]] std::optional<proto::PairingCode> live_code(const std::string& id) const;
  // An open run that answered a claim but holds no delivery yet.
  [[nodiscard]] std::optional<bool> claim_without_delivery(const std::string& id) const;
  // Every run's id, open or ended (a caller that ends them all ends each by its id).
  [[nodiscard]] std::vector<std::string> run_ids() const;
  // Both looks of an inbound pair_hello under one lock: the run showing the session with its
  // direction (new_device_shows), or the reason remembered for an ended one, or neither.
  struct SessionRun {
    std::string run_id;
    bool new_device_shows = false;
  };
  using SessionLookup = std::variant<std::monostate, SessionRun, CloseReason>;
  [[nodiscard]] SessionLookup lookup_session(const PairSessionBytes& session) const;

  // ---- counters and flags ----
  [[nodiscard]] std::optional<bool> count_failed_claim(const std::string& id, std::uint32_t limit);
  [[nodiscard]] std::optional<bool> count_link_attempt(const std::string& id, std::uint32_t limit);
  struct LinkTaskEnd {
    bool last = false;
    bool has_target = false;
  };
  [[nodiscard]] std::optional<LinkTaskEnd> end_link_task(const std::string& id);
  bool set_retrying(const std::string& id);
  bool clear_retrying(const std::string& id);
  [[nodiscard]] std::optional<bool> take_retrying(const std::string& id);
  bool retry_until(const std::string& id, MonoTime deadline);
  bool count_send(const std::string& id);
  bool set_verify_code(const std::string& id, std::string code);
  bool clear_verify_code(const std::string& id);

  // ---- sides, identity and code ----
  [[nodiscard]] std::optional<proto::PairingCode> take_code_as_new(const std::string& id);
  [[nodiscard]] std::optional<std::variant<crypto::PairingSession, StepOutcome>> start_answering(
      const std::string& id, std::uint32_t failed_claim_limit);
  [[nodiscard]] std::optional<bool> bind_peer(const std::string& id, std::string_view name, std::string_view platform,
                                              const DeviceId& device);
  [[nodiscard]] std::optional<bool> confirm_peer(const std::string& id, std::string_view name,
                                                 std::string_view platform, const DeviceId& device);
  // The code is wiped whether or not it is taken.
  [[nodiscard]] std::optional<bool> approve_with_code(const std::string& id, proto::PairingCode code,
                                                      const PairSessionBytes& session, Duration lifetime,
                                                      std::uint64_t wall_ms);

  // ---- delivery slot ----
  [[nodiscard]] std::optional<bool> set_delivery(const std::string& id, std::vector<std::uint8_t> claim,
                                                 const DeviceId& member, Duration window);
  // With a delivery slot and the phase exactly waiting_peer: the slot's deadline and retrying set.
  [[nodiscard]] bool arm_redelivery(const std::string& id, MonoTime deadline);
  [[nodiscard]] bool store_delivery(const std::string& id, const DeviceId& member, std::vector<std::uint8_t> sealed);

  // ---- the exchange ----
  [[nodiscard]] std::optional<AcceptClaimResult> accept_claim(const std::string& id, const DeviceId& claimant,
                                                              std::span<const std::uint8_t> claim,
                                                              std::uint32_t redelivery_limit);
  [[nodiscard]] std::optional<AcceptRevealResult> accept_reveal(const std::string& id, const DeviceId& revealer,
                                                                std::span<const std::uint8_t> reveal);
  [[nodiscard]] std::optional<StartClaimResult> start_claim(const std::string& id, const DeviceId& peer,
                                                            const OwnCredentials& own);
  bool hold_claim(const std::string& id, const DeviceId& peer, std::optional<crypto::PairingSession> state,
                  bool resumable);

  // ---- ending ----
  // The only way a run ends; see the file comment for the locks. A second end changes nothing.
  void end_with(const std::string& id, const PairingOutcome& outcome);
  void end_with(const std::string& id, PairingFailureKind failure) { end_with(id, failure_of(failure)); }
  void complete_runs_of(const DeviceId& device);
  // The runs entered here (not shown) that are still open, name `session`, expect no host or
  // exactly `device`, and have been given fewer than `address_limit` addresses and never
  // `address`: each takes the address and one more link task.
  [[nodiscard]] std::vector<std::string> take_dial(const PairSessionBytes& session,
                                                   const boost::asio::ip::tcp::endpoint& address,
                                                   const DeviceId& device, std::uint64_t address_limit);
  // The open runs made for an approved join request (they show their code and are join runs).
  [[nodiscard]] std::vector<std::string> open_join_runs() const;
  // Forgets ended sessions at least `lifetime` old; true while any session is shown or remembered.
  [[nodiscard]] bool prune_ended(Duration lifetime);
  void broadcast_change(std::string_view id) const;

 private:
  struct Ended {
    CloseReason reason = CloseReason::CodeUsed;
    MonoTime at{};
  };
  LanPairing* find(const std::string& id) REQUIRES(mu_);
  const LanPairing* find(const std::string& id) const REQUIRES(mu_);
  // With the lock held; announces after the caller has released it.
  [[nodiscard]] std::optional<std::string> withdraw_advert_locked(LanPairing& run);
  template <class F>
  auto query(const std::string& id, F f) const -> std::optional<decltype(f(std::declval<const LanPairing&>()))>;
  template <class F>
  auto change(const std::string& id, F f) -> std::optional<decltype(f(std::declval<LanPairing&>()))>;

  PairingHooks hooks_;
  mutable base::Mutex end_mu_;
  mutable base::Mutex mu_;
  std::map<std::string, LanPairing> runs_ GUARDED_BY(mu_);
  std::map<PairSessionBytes, std::string> sessions_ GUARDED_BY(mu_);
  std::map<PairSessionBytes, Ended> ended_sessions_ GUARDED_BY(mu_);
};

}  // namespace zorvane::peer
