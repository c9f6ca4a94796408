/*
 * Carries a join request on the host from first contact to its end, as edits to one `JoinState`.
 * Admission comes first and yields a nonce without storing it; registration must then be given
 * that nonce, and creates a request or re-attaches to the matching one. Answers reach the waiting
 * link through a `JoinAnswerWatch` shared between the stored request and its registration. Time is
 * passed in by the caller, and old entries are dropped when the next admission runs.
 */
#include "core/peer/join_state.hpp"

#include <algorithm>
#include <cstdio>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"

namespace zorvane::peer {
namespace {

constexpr std::string_view kVerifyLabel = "zorvane join verify v1";

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stamps the answer with the request's current generation, so a watcher can tell which attachment
// it belongs to. `reason` carries meaning only with Closed; other states leave it at its default,
// which keeps equal states comparing equal.
void send_answer(const JoinRequest& r, JoinAnswer::State state, CloseReason reason = CloseReason::JoinRejected) {
  if (r.answer) r.answer->set(JoinAnswer{r.generation, state, reason});
}

// Takes out every request for which `pred` holds, keeping the order of the rest.
template <class Pred>
std::vector<JoinRequest> take_out(JoinState& s, Pred pred) {
  std::vector<JoinRequest> out;
  std::vector<JoinRequest> kept;
  // The predicate picks the target vector before the request is moved, so it sees the request
  // intact.
  for (auto& r : s.requests) (pred(r) ? out : kept).push_back(std::move(r));
  s.requests = std::move(kept);
  return out;
}

JoinEffects answer_all(JoinState& s, std::vector<JoinRequest> taken, CloseReason reason, MonoTime now) {
  JoinEffects effects;
  for (auto& r : taken) {
    record_recent_answer(s, r.device_id, r.commit, now);
    send_answer(r, JoinAnswer::State::Closed, reason);
    // An approved request has already left the pending list, so ending it changes nothing that
    // would need announcing.
    if (!r.approved) effects.announce = true;
    if (r.run_id) effects.cancel_runs.push_back(*r.run_id);
  }
  return effects;
}

// Two memories with separate spans: a refused device is barred for `join_memory`, an answered
// commit for `join_lifetime`. The comparison is `>=`, so an entry aged exactly its span is already
// gone.
void forget_old_answers(JoinState& s, const PairingConfig& config, MonoTime now) {
  std::erase_if(s.rejected_devices, [&](const auto& e) { return now - e.second >= config.join_memory; });
  std::erase_if(s.recent_answers, [&](const RecentAnswer& a) { return now - a.at >= config.join_lifetime; });
}

}  // namespace

std::string join_verify_digits(std::uint32_t first_four_bytes) {
  char out[8];
  // The remainder is at most 9999, so four digits and the terminator fit in `out`. For example, 42
  // gives "0042" and 10000 gives "0000".
  std::snprintf(out, sizeof out, "%04u", static_cast<unsigned>(first_four_bytes % 10000));
  return out;
}

std::string join_verify_code(const DeviceId& host, const DeviceId& joiner, const DeviceId& host_nonce,
                             const DeviceId& joiner_nonce) {
  // Both sides must hash the fields in this same order; swapping host and joiner gives another
  // code.
  const auto d = base::sha256({base::text_bytes(kVerifyLabel), host, joiner, host_nonce, joiner_nonce});
  // Widening to 32 bits unsigned comes before the shift, since a byte of 0x80 or more shifted by
  // 24 would not fit a signed int. Bytes 00 00 00 2A give 42.
  const std::uint32_t v = std::uint32_t{d[0]} << 24 | std::uint32_t{d[1]} << 16 | std::uint32_t{d[2]} << 8 | d[3];
  return join_verify_digits(v);
}

std::optional<DeviceId> parse_device_id_hex(std::string_view text) noexcept {
  if (text.size() != 64) return std::nullopt;
  DeviceId out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Byte `i` comes from characters `2 * i` and `2 * i + 1`, high half first: "4f" gives 4 << 4 |
    // 15 = 79. The length check above keeps the last index at 63.
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

DeviceId random_bytes32() noexcept {
  DeviceId out{};
  base::random_bytes(out);
  return out;
}

void record_recent_answer(JoinState& s, const DeviceId& device, const DeviceId& commit, MonoTime now) {
  while (s.recent_answers.size() >= kMaxRecentAnswers) s.recent_answers.pop_front();
  s.recent_answers.push_back({device, commit, now});
}

void prune_join_requests(JoinState& s, const std::function<bool(const std::string&)>& keep_run) {
  // Pruned requests go silently: their watches are not set and no effects are returned.
  std::erase_if(s.requests, [&](const JoinRequest& r) {
    if (!r.approved || !r.run_id) return false;
    return !keep_run(*r.run_id);
  });
}

// The order of the checks matters. Forgetting and pruning come first so stale entries neither
// refuse nor fill a slot, and a known request gets its nonce back before any limit is looked at,
// so a reconnecting link uses up none of the window.
JoinAdmission admit_join_request(JoinState& s, const DeviceId& device, const DeviceId& commit,
                                 const PairingConfig& config, MonoTime now,
                                 const std::function<bool(const std::string&)>& keep_run,
                                 const std::function<DeviceId()>& fresh) {
  forget_old_answers(s, config, now);
  prune_join_requests(s, keep_run);
  if (s.rejected_devices.contains(device)) return CloseReason::JoinRejected;
  for (const auto& a : s.recent_answers) {
    if (a.device == device && a.commit == commit) return CloseReason::JoinRejected;
  }
  for (const auto& r : s.requests) {
    if (r.device_id == device && r.commit == commit) return r.nonce;
  }
  // The device's own request is left out because registering a new commit replaces it. With a
  // limit of 8 and 8 held, one of those devices may still ask again, as it counts only 7 others.
  const auto others = std::count_if(s.requests.begin(), s.requests.end(),
                                    [&](const JoinRequest& r) { return r.device_id != device; });
  if (static_cast<std::uint64_t>(others) >= config.max_pending_joins) return CloseReason::JoinRejected;
  while (!s.join_window.empty() && now - s.join_window.front() >= config.join_lifetime) s.join_window.pop_front();
  if (s.join_window.size() >= config.max_join_requests) return CloseReason::JoinRejected;
  // Only an attempt that gets a fresh nonce is counted, so refused attempts do not prolong the
  // wait.
  s.join_window.push_back(now);
  return fresh();
}

std::variant<JoinRegistration, CloseReason> register_join_request(
    JoinState& s, const NewJoinRequest& request, const std::optional<std::string>& group, const PairingConfig& config,
    MonoTime now, std::uint64_t wall_ms, const std::string& new_id,
    const std::function<bool(const std::string&)>& keep_run, JoinEffects& effects) {
  if (!group) return CloseReason::Inactive;
  // Checked again here because the device may have been refused between its admission and this
  // call.
  if (s.rejected_devices.contains(request.device)) return CloseReason::JoinRejected;
  for (auto& r : s.requests) {
    if (r.device_id == request.device && r.commit == request.commit && r.nonce == request.nonce) {
      if (r.group != *group) return CloseReason::JoinRejected;
      ++r.generation;
      // The current state is carried over under the new generation, so a link re-attaching to an
      // approved request still finds Approved.
      const JoinAnswer current = r.answer->get();
      r.answer->set(JoinAnswer{r.generation, current.state, current.reason});
      return JoinRegistration{r.id, r.generation, r.answer, r.deadline, false};
    }
  }
  const auto same_device = std::find_if(s.requests.begin(), s.requests.end(),
                                        [&](const JoinRequest& r) { return r.device_id == request.device; });
  if (same_device != s.requests.end()) {
    // Moved out before the erase destroys it, as its watch and run id are needed below. The
    // effects are written at once, so they stand even if the pending limit refuses the new
    // request.
    JoinRequest old = std::move(*same_device);
    s.requests.erase(same_device);
    send_answer(old, JoinAnswer::State::Superseded);
    if (old.run_id) effects.cancel_runs.push_back(*old.run_id);
    effects.announce = true;
  }
  prune_join_requests(s, keep_run);
  if (s.requests.size() >= config.max_pending_joins) return CloseReason::JoinRejected;
  const auto lifetime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(config.join_lifetime).count();
  JoinRequest r;
  r.id = new_id;
  r.name = clean_device_name(request.name);
  r.platform = clean_platform(request.platform);
  r.verify_code = request.verify_code;
  r.group = *group;
  r.deadline = now + config.join_lifetime;
  r.answer = std::make_shared<JoinAnswerWatch>(JoinAnswer{});
  r.device_id = request.device;
  r.commit = request.commit;
  r.nonce = request.nonce;
  // The wall-clock expiry is for display, while `deadline` is what answers are checked against.
  // 5000 plus a lifetime of 120 s gives 125000; a negative lifetime counts as 0 rather than
  // wrapping to a huge unsigned value.
  r.expires_at_ms = wall_ms + static_cast<std::uint64_t>(std::max<std::int64_t>(lifetime_ms, 0));
  // Built before `r` is moved into the list, which would leave its id and watch pointer empty.
  JoinRegistration out{r.id, 1, r.answer, r.deadline, true};
  s.requests.push_back(std::move(r));
  effects.announce = true;
  return out;
}

tl::expected<JoinEffects, PairingFailureKind> respond_join(JoinState& s, std::string_view id, bool allow,
                                                           MonoTime now) {
  const auto it = std::find_if(s.requests.begin(), s.requests.end(), [&](const JoinRequest& r) {
    // The deadline itself is already too late, and a second answer to an approved request finds
    // nothing either.
    return r.id == id && !r.approved && now < r.deadline;
  });
  if (it == s.requests.end()) return tl::unexpected(PairingFailureKind::Expired);
  JoinEffects effects;
  effects.announce = true;
  if (allow) {
    // An approved request stays in the list, so a returning link can still re-attach to it.
    it->approved = true;
    send_answer(*it, JoinAnswer::State::Approved);
    return effects;
  }
  JoinRequest r = std::move(*it);
  s.requests.erase(it);
  // Assigning through the index restarts the bar if the device already has an entry.
  s.rejected_devices[r.device_id] = now;
  record_recent_answer(s, r.device_id, r.commit, now);
  send_answer(r, JoinAnswer::State::Closed, CloseReason::JoinRejected);
  return effects;
}

std::vector<PendingJoinView> pending_join_views(const JoinState& s) {
  std::vector<PendingJoinView> out;
  for (const auto& r : s.requests) {
    if (!r.approved) {
      out.push_back({r.id, base::hex_encode(r.device_id), r.name, r.platform, r.verify_code, r.expires_at_ms});
    }
  }
  return out;
}

std::optional<std::string> remove_join_request(JoinState& s, std::string_view id) {
  auto taken = take_out(s, [&](const JoinRequest& r) { return r.id == id; });
  std::optional<std::string> run;
  for (auto& r : taken) {
    if (r.answer) r.answer->close();
    if (r.run_id) run = r.run_id;
  }
  return run;
}

bool withdraw_join_request(JoinState& s, std::string_view id, std::uint64_t generation) {
  // A link that drops after its device re-attached still holds the older generation, so it matches
  // nothing and leaves the newer link's request alone.
  auto taken = take_out(s, [&](const JoinRequest& r) { return r.id == id && r.generation == generation; });
  return std::any_of(taken.begin(), taken.end(), [](const JoinRequest& r) { return !r.approved; });
}

// No recent answer is recorded, so the same commit may be admitted again later.
JoinEffects cancel_join_by_commit(JoinState& s, const DeviceId& device, const DeviceId& commit) {
  JoinEffects effects;
  const auto it = std::find_if(s.requests.begin(), s.requests.end(), [&](const JoinRequest& r) {
    return r.device_id == device && r.commit == commit;
  });
  if (it == s.requests.end()) return effects;
  JoinRequest r = std::move(*it);
  s.requests.erase(it);
  send_answer(r, JoinAnswer::State::Superseded);
  if (r.run_id) effects.cancel_runs.push_back(*r.run_id);
  effects.announce = !r.approved;
  return effects;
}

JoinEffects fail_join_requests(JoinState& s, CloseReason reason, MonoTime now) {
  return answer_all(s, take_out(s, [](const JoinRequest&) { return true; }), reason, now);
}

JoinEffects drop_foreign_join_requests(JoinState& s, const std::optional<std::string>& group, MonoTime now) {
  auto taken = take_out(s, [&](const JoinRequest& r) { return !group || r.group != *group; });
  return answer_all(s, std::move(taken), CloseReason::JoinRejected, now);
}

// Works by id without looking at the clock, so the caller decides when the time has come. An
// unknown id yields empty effects.
JoinEffects expire_join_request(JoinState& s, std::string_view id) {
  JoinEffects effects;
  auto taken = take_out(s, [&](const JoinRequest& r) { return r.id == id; });
  for (auto& r : taken) {
    if (!r.approved) {
      send_answer(r, JoinAnswer::State::Closed, CloseReason::JoinExpired);
      effects.announce = true;
    }
  }
  return effects;
}

}  // namespace zorvane::peer
