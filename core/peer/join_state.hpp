// The host's join requests: who asked, the verify code both screens show, the answer each waiting
// link watches, and the memory of past answers that keeps a refused device out for a while. With
// it, under the same lock, the nearby hosts of the joining side.
//
// `JoinState` is plain data guarded by its owner's join-state mutex; every function here is called
// with that mutex held and does in-memory work only. Runs to end and announcements are returned as
// `JoinEffects` for the caller to carry out after unlocking (lock order: join state, then the
// pairing table; runs are ended only after both are released).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/peer/wire/close_reason.hpp"
#include "core/peer/nearby_hosts.hpp"
#include "core/peer/pairing_table.hpp"
#include "base/watch.hpp"

namespace zorvane::peer {

inline constexpr std::size_t kMaxRecentAnswers = 64;

struct JoinAnswer {
  enum class State : std::uint8_t { Pending, Approved, Superseded, Closed };
  std::uint64_t generation = 1;
  State state = State::Pending;
  CloseReason reason = CloseReason::JoinRejected;  // Closed
  friend bool operator==(const JoinAnswer&, const JoinAnswer&) = default;
};
using JoinAnswerWatch = base::Watch<JoinAnswer>;

struct JoinRequest {
  std::string id;
  std::string name;
  std::string platform;
  std::string verify_code;
  std::string group;
  std::optional<std::string> run_id;
  MonoTime deadline{};
  std::shared_ptr<JoinAnswerWatch> answer;
  DeviceId device_id{};
  DeviceId commit{};
  DeviceId nonce{};
  std::uint64_t expires_at_ms = 0;
  std::uint64_t generation = 1;
  bool approved = false;
};

struct RecentAnswer {
  DeviceId device{};
  DeviceId commit{};
  MonoTime at{};
};

struct PendingJoinView {
  std::string id;
  std::string device_id;  // 64 lowercase hex digits
  std::string name;
  std::string platform;
  std::string verify_code;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const PendingJoinView&, const PendingJoinView&) = default;
};

struct JoinEffects {
  std::vector<std::string> cancel_runs;  // end each with Cancelled
  bool announce = false;                 // JoinRequestsChanged
};

struct JoinState {
  explicit JoinState(const DeviceId& self) : nearby(self) {}

  NearbyHosts nearby;
  std::vector<JoinRequest> requests;
  std::deque<MonoTime> join_window;
  std::deque<RecentAnswer> recent_answers;
  std::map<DeviceId, MonoTime> rejected_devices;
};

// SHA-256 over "zorvane join verify v1" ‖ host id ‖ joiner id ‖ host nonce ‖ joiner nonce; the
// first four bytes big-endian, modulo 10000, as four digits.
[[nodiscard]] std::string join_verify_code(const DeviceId& host, const DeviceId& joiner, const DeviceId& host_nonce,
                                           const DeviceId& joiner_nonce);
[[nodiscard]] std::string join_verify_digits(std::uint32_t first_four_bytes);
// Exactly 64 hex digits of either case.
[[nodiscard]] std::optional<DeviceId> parse_device_id_hex(std::string_view text) noexcept;
// 32 bytes from libsodium's generator (never a per-thread generator: nonces must be unpredictable).
[[nodiscard]] DeviceId random_bytes32() noexcept;

// Adds an answer, dropping the oldest before a 65th.
void record_recent_answer(JoinState& s, const DeviceId& device, const DeviceId& commit, MonoTime now);

// The checks of a join_request after the roster check: old answers forgotten, then a refused
// device, an answered (device, commit), an existing request (its nonce again) or the limits of a
// new one (a fresh nonce from `fresh`). Either a refusal or the nonce to send.
using JoinAdmission = std::variant<CloseReason, DeviceId>;
[[nodiscard]] JoinAdmission admit_join_request(JoinState& s, const DeviceId& device, const DeviceId& commit,
                                               const PairingConfig& config, MonoTime now,
                                               const std::function<bool(const std::string&)>& keep_run,
                                               const std::function<DeviceId()>& fresh = random_bytes32);

struct JoinRegistration {
  std::string id;
  std::uint64_t generation = 1;
  std::shared_ptr<JoinAnswerWatch> answer;
  MonoTime deadline{};
  bool fresh = false;  // a new request (spawn its expiry) rather than a re-attached one
};
struct NewJoinRequest {
  DeviceId device{};
  std::string name;
  std::string platform;
  DeviceId commit{};
  DeviceId nonce{};
  std::string verify_code;
};
// `group`: the group this device hosts now (none: not the host or no group → inactive).
[[nodiscard]] std::variant<JoinRegistration, CloseReason> register_join_request(
    JoinState& s, const NewJoinRequest& request, const std::optional<std::string>& group, const PairingConfig& config,
    MonoTime now, std::uint64_t wall_ms, const std::string& new_id,
    const std::function<bool(const std::string&)>& keep_run, JoinEffects& effects);

// Keeps pending requests and approved ones whose run is absent or kept by `keep_run` (open, or
// failed in a way that may be retried).
void prune_join_requests(JoinState& s, const std::function<bool(const std::string&)>& keep_run);

// The user's answer. Only a request not yet approved and before its deadline; else Expired.
[[nodiscard]] tl::expected<JoinEffects, PairingFailureKind> respond_join(JoinState& s, std::string_view id, bool allow,
                                                                         MonoTime now);
[[nodiscard]] std::vector<PendingJoinView> pending_join_views(const JoinState& s);

// Takes out the request with this id (any generation) and closes its channel; its run id, if any.
[[nodiscard]] std::optional<std::string> remove_join_request(JoinState& s, std::string_view id);
// Takes out the request with this id and generation; whether it was still pending.
[[nodiscard]] bool withdraw_join_request(JoinState& s, std::string_view id, std::uint64_t generation);
// A join_cancel from `device`: the request with this commit is superseded and taken out.
[[nodiscard]] JoinEffects cancel_join_by_commit(JoinState& s, const DeviceId& device, const DeviceId& commit);
// Every request answered with `reason` and remembered (the caller also cancels every open join run).
[[nodiscard]] JoinEffects fail_join_requests(JoinState& s, CloseReason reason, MonoTime now);
// The requests made for another group than `group` (all of them when none) answered join_rejected.
[[nodiscard]] JoinEffects drop_foreign_join_requests(JoinState& s, const std::optional<std::string>& group,
                                                     MonoTime now);
// The expiry of one request: a pending one is closed join_expired (announce), an approved one
// removed silently.
[[nodiscard]] JoinEffects expire_join_request(JoinState& s, std::string_view id);

}  // namespace zorvane::peer
