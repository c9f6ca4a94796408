/*
 * Keeps the group's member list as a chain of signed versions, in memory and in the store. Version
 * n carries the digest of version n - 1 and is signed by the host that version n - 1 names;
 * version 1 is signed by its own host. Lists from other devices are verified link by link before
 * they are kept, and state_.versions holds version n at index n - 1. Methods that change the group
 * write the store first and state_ second, both under mu_, so a failed write leaves memory as it
 * was. They call notify after releasing the lock.
 */
#include "core/peer/roster_chain.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include "base/expected_macros.hpp"
#include "core/peer/conn/device_key.hpp"
#include "core/store/lan/operations.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace zorvane::peer {

namespace {

// The prev of version 1, which has no predecessor. It is as long as a SHA-256 digest in hex, so it
// passes the same format check as a real one.
constexpr std::string_view kZeroPrev = "0000000000000000000000000000000000000000000000000000000000000000";

bool is_hex(char c, bool upper_ok) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return true;
  return upper_ok && c >= 'A' && c <= 'F';
}

bool all_hex(std::string_view s, std::size_t len, bool upper_ok) {
  return s.size() == len && std::all_of(s.begin(), s.end(), [&](char c) { return is_hex(c, upper_ok); });
}

std::string hex_of(const Digest& d) { return base::hex_encode(d); }

// A member's id is derived from its certificate, so an id cannot be kept while the certificate
// behind it is exchanged.
std::string fingerprint_hex(std::span<const std::uint8_t> cert) { return hex_of(base::sha256({cert})); }

store::StoreError invalid(std::string text) { return store::StoreError::invalid_argument(std::move(text)); }

// Store failures share the Malformed kind with bad input; the "store: " prefix in the text is what
// tells them apart.
RosterError store_refusal(const store::StoreError& e) { return RosterError::malformed("store: " + e.message()); }

store::RosterVersionRow row_of(const VerifiedRoster& v) {
  return store::RosterVersionRow{v.roster.version, v.signed_roster.body, v.signed_roster.sig, v.digest};
}

// Takes out of `moved` every device that a version lists and the version before it did not.
bool apply_moved_rule(std::set<std::string>& moved, const Roster* before, std::span<const VerifiedRoster> added) {
  bool changed = false;
  for (const VerifiedRoster& v : added) {
    for (const Member& m : v.roster.members) {
      if (before != nullptr && roster_has_member(*before, m.id)) continue;
      // The erase stands on the right of |=, which does not short-circuit, so it runs even after
      // changed has become true.
      changed |= moved.erase(m.id) > 0;
    }
    // Stepping version by version catches a device that was dropped and listed again. If version 3
    // lists B, 4 does not and 5 does, B is cleared at 5; comparing 5 with 3 directly would miss
    // it.
    before = &v.roster;
  }
  return changed;
}

}  // namespace

std::string RosterError::message() const {
  switch (kind) {
    case Kind::Malformed: return "malformed roster: " + text;
    case Kind::OtherGroup: return "roster of another group";
    case Kind::Version: return "roster version " + std::to_string(received) + ", expected " + std::to_string(expected);
    case Kind::Mismatch: return "roster does not follow the version held";
    case Kind::Signature: return "roster signature: " + text;
  }
  // Reached when kind holds a value outside the enumerators; the switch has no default.
  return "malformed roster: " + text;
}

bool roster_has_member(const Roster& r, std::string_view id) { return roster_member(r, id) != nullptr; }

// The pointer leads into r.members, so it is valid while that roster lives and its member list is
// unchanged. Null means not listed.
const Member* roster_member(const Roster& r, std::string_view id) {
  for (const Member& m : r.members) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// The signature covers the exact JSON text, so that text is kept as the body and passed on as it
// is. Serializing the roster again could give other bytes and a signature that no longer fits.
store::StoreResult<SignedRoster> sign_roster(const Roster& roster, const PeerIdentity& identity) {
  auto body = json::to_json(roster);
  if (!body) return store::fail(store::StoreError::serialization(body.error().message));
  auto sig = DeviceKey::sign(identity.key, kRosterLabel, base::text_bytes(*body));
  if (!sig) return store::fail(invalid("sign roster: " + sig.error()));
  return SignedRoster{std::move(*body), std::move(*sig)};
}

// The zero byte ends the fixed label, so label and body cannot run into each other. The signature
// is left out: two signed copies of the same body have the same digest.
Digest roster_digest(const SignedRoster& signed_roster) {
  static constexpr std::uint8_t zero = 0;
  return base::sha256({base::text_bytes("zorvane-roster"), base::Bytes(&zero, 1), base::text_bytes(signed_roster.body)});
}

// Checks that one version can make on its own, without its predecessor. The signature and the link
// are left to verify_first_roster and verify_next_roster, which call this first.
RosterResult<Roster> check_roster_members(const SignedRoster& signed_roster) {
  // The size is tested before parsing, so an oversized body costs no parsing work.
  if (signed_roster.body.size() > kMaxRosterBody) return tl::unexpected(RosterError::malformed("too large"));
  ZV_ASSIGN_OR_RETURN(auto parsed, parse_roster(signed_roster.body), RosterError::malformed(error.message));
  Roster& r = parsed;
  if (!all_hex(r.group, 32, true)) return tl::unexpected(RosterError::malformed("group id"));
  // The upper bound keeps the number within the signed 64-bit value that replace_from hands to the
  // store. Starting at 1 lets version - 1 serve as an index.
  if (r.version < 1 || r.version > static_cast<std::uint64_t>(INT64_MAX)) {
    return tl::unexpected(RosterError::malformed("version"));
  }
  // Lowercase is required here, unlike for the group id, because prev is later compared as text
  // with the output of hex_of.
  if (!all_hex(r.prev, 64, false)) return tl::unexpected(RosterError::malformed("prev"));
  // Holds views into the ids of r.members, so the members must not be changed while this set is in
  // use.
  std::set<std::string_view> seen;
  for (const Member& m : r.members) {
    if (m.id != fingerprint_hex(m.cert)) {
      return tl::unexpected(RosterError::malformed("member id is not its certificate's fingerprint"));
    }
    if (!seen.insert(m.id).second) return tl::unexpected(RosterError::malformed("member twice"));
  }
  // This also refuses an empty member list, and it lets later code look up the host without
  // finding null.
  if (!seen.contains(r.host)) return tl::unexpected(RosterError::malformed("host is not a member"));
  return parsed;
}

RosterResult<void> verify_signed(std::span<const std::uint8_t> cert, std::string_view label, std::string_view message,
                                 std::span<const std::uint8_t> sig) {
  ZV_TRY(verify_device_signature(cert, label, base::text_bytes(message), sig), RosterError::signature(error));
  return {};
}

RosterResult<Roster> verify_first_roster(const SignedRoster& signed_roster) {
  auto r = check_roster_members(signed_roster);
  if (!r) return r;
  if (r->version != 1) return tl::unexpected(RosterError::version(r->version, 1));
  if (r->prev != kZeroPrev) return tl::unexpected(RosterError::of(RosterError::Kind::Mismatch));
  // Not null, because check_roster_members has already found the host among the members. With no
  // earlier version to name a signer, the first list is verified with its own host's certificate.
  const Member* host = roster_member(*r, r->host);
  ZV_TRY(verify_signed(host->cert, kRosterLabel, signed_roster.body, signed_roster.sig));
  return r;
}

RosterResult<Roster> verify_next_roster(const Roster& held, const Digest& held_digest,
                                        const SignedRoster& signed_roster) {
  auto r = check_roster_members(signed_roster);
  if (!r) return r;
  if (r->group != held.group) return tl::unexpected(RosterError::of(RosterError::Kind::OtherGroup));
  // The first test keeps held.version + 1 from wrapping to 0 in the comparison. Versions must
  // follow without a gap: after 4, only 5 is accepted.
  if (held.version == UINT64_MAX || r->version != held.version + 1) {
    return tl::unexpected(RosterError::version(r->version, held.version + 1));
  }
  // Ties the new version to this exact predecessor. One signed for a different version 4 has the
  // right number and group but fails here.
  if (r->prev != hex_of(held_digest)) return tl::unexpected(RosterError::of(RosterError::Kind::Mismatch));
  // The signer is the host of the version held, not the one the new version names. When version 5
  // hands the role from A to B, A signs 5 and B signs 6.
  const Member* signer = roster_member(held, held.host);
  if (signer == nullptr) return tl::unexpected(RosterError::signature("the previous host is not a member"));
  ZV_TRY(verify_signed(signer->cert, kRosterLabel, signed_roster.body, signed_roster.sig));
  return r;
}

namespace {

// Verifies a delivered chain from version 1; the RosterError message as an invalid argument.
store::StoreResult<std::vector<VerifiedRoster>> verify_delivered(std::span<const SignedRoster> chain) {
  // An empty chain gives an empty result and no error, so both callers test for that themselves.
  std::vector<VerifiedRoster> out;
  out.reserve(chain.size());
  for (const SignedRoster& sr : chain) {
    auto r = out.empty() ? verify_first_roster(sr) : verify_next_roster(out.back().roster, out.back().digest, sr);
    if (!r) return store::fail(invalid(r.error().message()));
    out.push_back(VerifiedRoster{sr, std::move(*r), roster_digest(sr)});
  }
  return out;
}

}  // namespace

// Runs the same tests as join but stores nothing. Just the last version has to name the device,
// since earlier ones may date from before it was added.
store::StoreResult<void> verify_roster_chain(std::span<const SignedRoster> chain, std::string_view device_id) {
  ZV_ASSIGN_OR_RETURN(const auto verified, verify_delivered(chain));
  if (verified.empty() || !roster_has_member(verified.back().roster, device_id)) {
    return store::fail(invalid("the list does not name this device"));
  }
  return {};
}

store::StoreResult<MovedNotice> sign_moved_notice(std::string_view group, const PeerIdentity& identity) {
  // The device named is this one, because apply_moved_notice refuses a notice whose device is not
  // its sender. A clock set before 1970 gives 0 rather than a negative time.
  const MovedBody body{std::string(group), identity.device_id(), std::max<std::int64_t>(base::now_ms(), 0)};
  auto text = json::to_json(body);
  if (!text) return store::fail(store::StoreError::serialization(text.error().message));
  auto sig = DeviceKey::sign(identity.key, kMovedLabel, base::text_bytes(*text));
  if (!sig) return store::fail(invalid("sign notice: " + sig.error()));
  return MovedNotice{std::move(*text), std::move(*sig)};
}

// Measures the whole signed roster as JSON, not the body alone. The maximum value stands for text
// that cannot be written, so a caller's size limit rejects it without a separate error path.
std::uint64_t signed_size(const SignedRoster& signed_roster) {
  // The writer refuses only text that is not UTF-8.
  if (!base::is_valid_utf8(signed_roster.body)) return UINT64_MAX;
  return json::json_size(signed_roster);
}

// ---- change receiver ----

bool RosterChangeReceiver::wait_changed() {
  auto snap = watch_->wait_changed(seen_);
  if (!snap) return false;
  // Taking the snapshot's own version means that changes made since the last look are reported
  // once together, and one that comes after the snapshot is still new.
  seen_ = snap->version;
  return true;
}

// The form that does not wait. Several changes count as one: with seen_ at 3 and the watch at 6 it
// returns true, then false until the next change.
bool RosterChangeReceiver::take_change() {
  const std::uint64_t v = watch_->version();
  if (v == seen_) return false;
  seen_ = v;
  return true;
}

// ---- the chain ----

RosterChain::RosterChain(std::shared_ptr<store::Store> store, PeerIdentity identity,
                         std::shared_ptr<store::PeerSyncGate> gate, State state)
    : identity_(std::move(identity)),
      self_hex_(identity_.device_id()),
      store_(std::move(store)),
      gate_(std::move(gate)),
      changes_(std::make_shared<base::Watch<std::uint64_t>>(0)),
      state_(std::move(state)) {}

// Receivers share changes_ and can outlive the chain, so the watch is closed here rather than left
// without a writer.
RosterChain::~RosterChain() { changes_->close(); }

store::StoreResult<std::shared_ptr<RosterChain>> RosterChain::open(std::shared_ptr<store::Store> store,
                                                                   PeerIdentity identity,
                                                                   std::shared_ptr<store::PeerSyncGate> gate) {
  State state;
  {
    // The whole stored chain is loaded into a local State first; a bad row ends the call before a
    // RosterChain exists.
    ZV_ASSIGN_OR_RETURN(auto stored, store::read_stored_group(*store));
    for (store::StoredRosterVersion& row : stored.versions) {
      SignedRoster sr{std::move(row.body), std::move(row.sig)};
      auto r = check_roster_members(sr);
      if (!r) return store::fail(invalid(r.error().message()));
      // The row number and the number inside the signed body must both match the position. Rows 1,
      // 2, 4 fail at the third, which wants 3. Negative numbers are refused before the cast, which
      // would turn them into huge ones.
      const std::uint64_t want = state.versions.size() + 1;
      if (row.version < 0 || static_cast<std::uint64_t>(row.version) != want || r->version != want) {
        return store::fail(invalid("stored roster has a hole"));
      }
      // The digest is taken before sr is moved from on the next line.
      Digest d = roster_digest(sr);
      state.versions.push_back(VerifiedRoster{std::move(sr), std::move(*r), d});
    }
    if (stored.group) {
      state.handover = stored.group->handover;
      state.moved = std::move(stored.group->moved);
    }
  }
  // Later calls dereference gate_ without a test, so a caller that passes none gets a gate of its
  // own.
  if (!gate) gate = std::make_shared<store::PeerSyncGate>();
  return std::shared_ptr<RosterChain>(new RosterChain(std::move(store), std::move(identity), std::move(gate),
                                                      std::move(state)));
}

void RosterChain::notify() {
  // The value is a mere counter; receivers learn that something changed and read the details
  // through the getters. Those lock mu_, which is why the callers notify after releasing it.
  changes_->update([](std::uint64_t& v) { ++v; });
}

RosterHead RosterChain::head_of(const VerifiedRoster& v) {
  return RosterHead{v.roster.group, v.roster.version, v.digest};
}

store::StoreResult<RosterHead> RosterChain::create() {
  // Sixteen random bytes become the 32 hex characters that check_roster_members demands of a group
  // id.
  std::array<std::uint8_t, 16> gid{};
  base::random_bytes(gid);
  const store::LocalDevice local = store_->local_device();
  Roster r;
  r.group = base::hex_encode(gid);
  r.version = 1;
  r.host = self_hex_;
  r.prev = std::string(kZeroPrev);
  r.members.push_back(Member{self_hex_, identity_.cert, local.name, local.platform});
  ZV_ASSIGN_OR_RETURN(SignedRoster sr, sign_roster(r, identity_));
  VerifiedRoster v{sr, std::move(r), roster_digest(sr)};
  // The head is copied out here because v is moved into state_ below.
  RosterHead head = head_of(v);
  {
    base::MutexLock lock(mu_);
    ZV_TRY(store::start_roster(*store_, *gate_, {row_of(v)}, std::max<std::int64_t>(base::now_ms(), 0)));
    // The new state starts with no pending hand-over and no moved devices; what was in memory
    // before is dropped.
    state_ = State{std::nullopt, {std::move(v)}, {}};
  }
  notify();
  return head;
}

store::StoreResult<RosterHead> RosterChain::join(const std::vector<SignedRoster>& versions) {
  // Verification needs nothing from state_, so the signature work is done before the lock is
  // taken.
  ZV_ASSIGN_OR_RETURN(auto verified, verify_delivered(versions));
  if (verified.empty() || !roster_has_member(verified.back().roster, self_hex_)) {
    return store::fail(invalid("the list does not name this device"));
  }
  RosterHead head = head_of(verified.back());
  {
    base::MutexLock lock(mu_);
    std::vector<store::RosterVersionRow> rows;
    for (const VerifiedRoster& v : verified) rows.push_back(row_of(v));
    ZV_TRY(store::start_roster(*store_, *gate_, rows, std::max<std::int64_t>(base::now_ms(), 0)));
    state_ = State{std::nullopt, std::move(verified), {}};
  }
  notify();
  return head;
}

store::StoreResult<void> RosterChain::leave() {
  {
    base::MutexLock lock(mu_);
    // If the wipe fails, the method returns here and the device still holds its group in memory,
    // in step with the store.
    ZV_TRY(store::wipe_roster(*store_, *gate_));
    state_ = State{};
  }
  notify();
  return {};
}

namespace {
// Passed as a plain int; in edit_as_host, kMakeHost is handled by the default branch.
enum EditKind : int { kAdd = 0, kRemove = 1, kMakeHost = 2 };
}

store::StoreResult<RosterHead> RosterChain::add_member(std::span<const std::uint8_t> cert, std::string_view name,
                                                       std::string_view platform) {
  return edit_as_host(kAdd, cert, name, platform, {});
}

store::StoreResult<RosterHead> RosterChain::remove_member(std::string_view device_id) {
  return edit_as_host(kRemove, {}, {}, {}, device_id);
}

store::StoreResult<RosterHead> RosterChain::make_host(std::string_view device_id) {
  return edit_as_host(kMakeHost, {}, {}, {}, device_id);
}

store::StoreResult<RosterHead> RosterChain::edit_as_host(int kind, std::span<const std::uint8_t> cert,
                                                         std::string_view name, std::string_view platform,
                                                         std::string_view id) {
  RosterHead head;
  {
    // Held from reading the latest version to appending the next, signing included, so two edits
    // cannot both build the same version number.
    base::MutexLock lock(mu_);
    if (state_.versions.empty()) return store::fail(invalid("not in a group"));
    // A reference into the vector, which push_back below may reallocate, so it must not be used
    // after that.
    const VerifiedRoster& latest = state_.versions.back();
    // Other devices check the next version against this host's certificate, so an edit signed by a
    // different member would be refused by them.
    if (latest.roster.host != self_hex_) return store::fail(invalid("not the host"));
    Roster next = latest.roster;
    next.version = latest.roster.version + 1;
    next.prev = hex_of(latest.digest);
    switch (kind) {
      case kAdd: {
        std::string new_id = fingerprint_hex(cert);
        if (roster_has_member(latest.roster, new_id)) return store::fail(invalid("already a member"));
        next.members.push_back(
            Member{std::move(new_id), std::vector<std::uint8_t>(cert.begin(), cert.end()), std::string(name),
                   std::string(platform)});
        break;
      }
      case kRemove:
        if (!roster_has_member(latest.roster, id)) return store::fail(invalid("not a member"));
        // A list whose host is not a member fails check_roster_members, so the role has to be
        // handed over before this device can be removed.
        if (latest.roster.host == id) return store::fail(invalid("the host cannot be removed"));
        std::erase_if(next.members, [&](const Member& m) { return m.id == id; });
        break;
      default:
        if (!roster_has_member(latest.roster, id)) return store::fail(invalid("not a member"));
        if (latest.roster.host == id) return store::fail(invalid("already the host"));
        next.host = std::string(id);
        break;
    }
    ZV_ASSIGN_OR_RETURN(SignedRoster sr, sign_roster(next, identity_));
    // The limit is applied to the encoded size, which includes the signature and the JSON around
    // the body. A list that passes here therefore also passes the body limit in
    // check_roster_members.
    if (signed_size(sr) > kMaxRosterBody) return store::fail(invalid("the list would be too large to send"));
    VerifiedRoster v{sr, std::move(next), roster_digest(sr)};
    store::GroupState group{state_.handover, state_.moved};
    bool changed = apply_moved_rule(group.moved, &latest.roster, std::span(&v, 1));
    if (kind == kMakeHost) {
      // Remembers the version that names the new host. It stays pending until finish_handover sees
      // that host confirm this version or a later one.
      group.handover = v.roster.version;
      changed = true;
    }
    ZV_TRY(store::store_roster_version(*store_, *gate_, row_of(v), changed, group));
    head = head_of(v);
    state_.handover = group.handover;
    state_.moved = std::move(group.moved);
    state_.versions.push_back(std::move(v));
  }
  notify();
  return head;
}

std::optional<RosterHead> RosterChain::head() const {
  base::MutexLock lock(mu_);
  if (state_.versions.empty()) return std::nullopt;
  return head_of(state_.versions.back());
}

std::optional<Roster> RosterChain::roster() const {
  base::MutexLock lock(mu_);
  if (state_.versions.empty()) return std::nullopt;
  return state_.versions.back().roster;
}

bool RosterChain::self_is_member() const {
  base::MutexLock lock(mu_);
  return !state_.versions.empty() && roster_has_member(state_.versions.back().roster, self_hex_);
}

// Not the opposite of self_is_member: with no group at all, both are false.
bool RosterChain::self_removed() const {
  base::MutexLock lock(mu_);
  return !state_.versions.empty() && !roster_has_member(state_.versions.back().roster, self_hex_);
}

bool RosterChain::is_member(const Digest& device) const {
  const std::string id = hex_of(device);
  base::MutexLock lock(mu_);
  // A device that announced its move is no longer treated as a member, even while the latest list
  // still names it.
  if (state_.moved.contains(id)) return false;
  return !state_.versions.empty() && roster_has_member(state_.versions.back().roster, id);
}

bool RosterChain::has_moved(const Digest& device) const {
  const std::string id = hex_of(device);
  base::MutexLock lock(mu_);
  return state_.moved.contains(id);
}

MemberStatus RosterChain::member_status(const Digest& device) const {
  const std::string id = hex_of(device);
  base::MutexLock lock(mu_);
  const auto& vs = state_.versions;
  if (vs.empty()) return {};
  if (roster_has_member(vs.back().roster, id)) return MemberStatus{MemberStatusKind::Member, 0};
  // Searches backwards for the newest version that lists the device; the one after it is where it
  // was removed. If 2 and 3 of five versions list it, the walk passes 5 and 4, stops at 3 and
  // reports 4. A device found nowhere gets the default status.
  for (auto it = vs.rbegin(); it != vs.rend(); ++it) {
    if (roster_has_member(it->roster, id)) return MemberStatus{MemberStatusKind::Removed, it->roster.version + 1};
  }
  return {};
}

bool RosterChain::others_moved() const {
  base::MutexLock lock(mu_);
  if (state_.versions.empty()) return false;
  // Stays false when this device is the sole member, so being alone does not count as the others
  // having moved.
  bool any = false;
  for (const Member& m : state_.versions.back().roster.members) {
    if (m.id == self_hex_) continue;
    if (!state_.moved.contains(m.id)) return false;
    any = true;
  }
  return any;
}

std::optional<Digest> RosterChain::digest_of(std::uint64_t version) const {
  base::MutexLock lock(mu_);
  // Zero is refused before the subtraction, which would wrap to a huge index.
  if (version < 1 || version > state_.versions.size()) return std::nullopt;
  return state_.versions[version - 1].digest;
}

HostSince RosterChain::host_since() const {
  base::MutexLock lock(mu_);
  const auto& vs = state_.versions;
  if (vs.empty() || vs.back().roster.host != self_hex_) return {};
  // Walks back over the unbroken run of versions naming this device as host. With hosts other,
  // self, self for versions 1 to 3, k goes from 3 to 2 and the result is 3: version 2 was still
  // signed by the previous host.
  std::size_t k = vs.size();
  while (k > 1 && vs[k - 2].roster.host == self_hex_) --k;
  return HostSince{true, vs[k - 1].roster.version + 1};
}

bool RosterChain::handover_pending() const {
  base::MutexLock lock(mu_);
  return state_.handover.has_value();
}

std::optional<std::uint64_t> RosterChain::handover() const {
  base::MutexLock lock(mu_);
  return state_.handover;
}

std::set<std::string> RosterChain::moved() const {
  base::MutexLock lock(mu_);
  return state_.moved;
}

// The receiver starts at the current count, so it reports changes made after this call.
RosterChangeReceiver RosterChain::subscribe() const { return RosterChangeReceiver(changes_, changes_->version()); }

void RosterChain::record_seen(const Digest& device, std::int64_t at_ms) {
  base::MutexLock lock(mu_);
  if (state_.versions.empty()) return;
  // Last-seen times are a convenience: a failed write (or a paused sync) is not worth reporting.
  (void)store::record_peer_seen(*store_, *gate_, hex_of(device), at_ms);
}

store::StoreResult<std::map<std::string, std::int64_t>> RosterChain::load_seen() const {
  // Reads the store alone; state_ is not touched, so mu_ is not taken.
  return store::read_peer_seen(*store_);
}

RosterResult<RosterHead> RosterChain::append_versions(const std::vector<SignedRoster>& versions) {
  RosterHead head;
  {
    base::MutexLock lock(mu_);
    // New versions are collected here first, so one bad version rejects the whole delivery with
    // nothing stored.
    std::vector<VerifiedRoster> added;
    for (const SignedRoster& sr : versions) {
      const VerifiedRoster* base = !added.empty() ? &added.back()
                                   : !state_.versions.empty() ? &state_.versions.back()
                                                              : nullptr;
      if (base == nullptr) return tl::unexpected(RosterError::malformed("no list here"));
      // A delivery may overlap what is held. With 1 to 5 held, receiving 4, 5, 6 skips 4 and 5 and
      // verifies 6 against 5. Once a version has been added, the rest must follow it directly.
      if (added.empty()) {
        ZV_ASSIGN_OR_RETURN(auto r, check_roster_members(sr));
        if (r.version <= state_.versions.back().roster.version) {
          // The index is in range: the version is at least 1 after the member checks and at most
          // the latest held. A different digest under the same number means the chains have split,
          // which this method does not resolve.
          if (state_.versions[r.version - 1].digest == roster_digest(sr)) continue;
          return tl::unexpected(RosterError::of(RosterError::Kind::Mismatch));
        }
      }
      ZV_ASSIGN_OR_RETURN(auto r, verify_next_roster(base->roster, base->digest, sr));
      added.push_back(VerifiedRoster{sr, std::move(r), roster_digest(sr)});
    }
    if (added.empty()) return head_of(state_.versions.back());
    std::set<std::string> moved = state_.moved;
    const bool changed = apply_moved_rule(moved, &state_.versions.back().roster, added);
    const store::GroupState group{state_.handover, moved};
    std::vector<store::RosterVersionRow> rows;
    for (const VerifiedRoster& v : added) rows.push_back(row_of(v));
    // The group state goes along just when a device was taken out of moved; the pending hand-over
    // is not altered here.
    auto w = store::append_roster_versions(*store_, *gate_, rows,
                                           changed ? std::optional<store::GroupState>(group) : std::nullopt);
    if (!w) return tl::unexpected(store_refusal(w.error()));
    state_.moved = std::move(moved);
    for (VerifiedRoster& v : added) state_.versions.push_back(std::move(v));
    head = head_of(state_.versions.back());
  }
  notify();
  return head;
}

RosterResult<void> RosterChain::check_branch(std::uint64_t from, const std::vector<SignedRoster>& earlier,
                                             const std::vector<SignedRoster>& more) const {
  Roster base;
  Digest digest{};
  {
    base::MutexLock lock(mu_);
    // `from` is the first version to be replaced, so version 1 cannot be. The version before it
    // must be held here and name this device as host; from may also be one past the latest.
    if (from < 2 || from - 1 > state_.versions.size() || state_.versions[from - 2].roster.host != self_hex_) {
      return tl::unexpected(RosterError::of(RosterError::Kind::Mismatch));
    }
    // Copied out so that the signature checks below run without the lock.
    base = state_.versions[from - 2].roster;
    digest = state_.versions[from - 2].digest;
  }
  if (!earlier.empty()) {
    // `earlier` is the part of the branch the caller has already had checked. Its last version is
    // parsed again just to serve as predecessor for `more`.
    ZV_ASSIGN_OR_RETURN(auto r, check_roster_members(earlier.back()));
    base = std::move(r);
    digest = roster_digest(earlier.back());
  }
  for (const SignedRoster& sr : more) {
    ZV_ASSIGN_OR_RETURN(auto r, verify_next_roster(base, digest, sr));
    base = std::move(r);
    digest = roster_digest(sr);
  }
  return {};
}

RosterResult<RosterHead> RosterChain::replace_from(std::uint64_t from, const std::vector<SignedRoster>& branch) {
  RosterHead head;
  {
    base::MutexLock lock(mu_);
    if (from < 2 || from - 1 > state_.versions.size() || state_.versions[from - 2].roster.host != self_hex_) {
      return tl::unexpected(RosterError::of(RosterError::Kind::Mismatch));
    }
    const VerifiedRoster& base = state_.versions[from - 2];
    std::vector<VerifiedRoster> verified;
    for (const SignedRoster& sr : branch) {
      const VerifiedRoster& prev = verified.empty() ? base : verified.back();
      // The host of base is this device, so the first version of the branch must carry this
      // device's own signature.
      ZV_ASSIGN_OR_RETURN(auto r, verify_next_roster(prev.roster, prev.digest, sr));
      verified.push_back(VerifiedRoster{sr, std::move(r), roster_digest(sr)});
    }
    // The branch has to reach further than the chain held. With 6 versions and from at 5, a branch
    // of 5 and 6 is refused and one of 5 to 7 is taken, so equally long branches do not replace
    // each other back and forth.
    if (verified.empty() || verified.back().roster.version <= state_.versions.back().roster.version) {
      return tl::unexpected(RosterError::of(RosterError::Kind::Mismatch));
    }
    store::GroupState group{std::nullopt, state_.moved};
    // Compared with the version before the branch, not with the latest one held, because the
    // versions in between are about to go.
    apply_moved_rule(group.moved, &base.roster, verified);
    std::vector<store::RosterVersionRow> rows;
    for (const VerifiedRoster& v : verified) rows.push_back(row_of(v));
    auto w = store::replace_roster_versions_from(*store_, *gate_, static_cast<std::int64_t>(from), rows, group);
    if (!w) return tl::unexpected(store_refusal(w.error()));
    state_.handover.reset();
    state_.moved = std::move(group.moved);
    // Shrinks or keeps the vector, as from - 1 was checked against its size; appending the branch
    // then puts version n back at index n - 1.
    state_.versions.resize(from - 1);
    for (VerifiedRoster& v : verified) state_.versions.push_back(std::move(v));
    head = head_of(state_.versions.back());
  }
  notify();
  return head;
}

std::vector<SignedRoster> RosterChain::versions_from(std::uint64_t first, std::uint64_t last) const {
  base::MutexLock lock(mu_);
  std::vector<SignedRoster> out;
  std::uint64_t size = 64;
  // Starting at 0 gives an empty result, and a last beyond the chain is cut to what is held.
  for (std::uint64_t n = first; n >= 1 && n <= last && n <= state_.versions.size(); ++n) {
    const SignedRoster& sr = state_.versions[n - 1].signed_roster;
    const std::uint64_t s = signed_size(sr);
    // Adds without wrapping: an unencodable version of size UINT64_MAX pins the total at the
    // maximum instead of making it small again.
    size = s >= UINT64_MAX - size ? UINT64_MAX : size + s + 1;
    // The first version is sent even if it alone exceeds the budget; otherwise a caller asking
    // from that number would get nothing and could not move on.
    if (!out.empty() && (out.size() >= kRosterFrameVersions || size > kRosterFrameBudget)) break;
    out.push_back(sr);
  }
  return out;
}

std::vector<SignedRoster> RosterChain::signed_versions() const {
  base::MutexLock lock(mu_);
  std::vector<SignedRoster> out;
  out.reserve(state_.versions.size());
  for (const VerifiedRoster& v : state_.versions) out.push_back(v.signed_roster);
  return out;
}

void RosterChain::finish_handover(const Digest& device, std::uint64_t version, const Digest& digest) {
  {
    base::MutexLock lock(mu_);
    if (!state_.handover) return;
    const std::uint64_t h = *state_.handover;
    // Together these bounds keep both index lookups below in range, since h is at most version and
    // version at most the number held.
    if (version < h || version > state_.versions.size() || h < 1) return;
    // Each digest covers the previous one through prev, so agreeing on this version means agreeing
    // on the hand-over version too. With a hand-over at 5, a matching digest for 6 is enough.
    if (state_.versions[version - 1].digest != digest) return;
    // Just the device that the hand-over version made host can complete it; another member's
    // acknowledgement changes nothing.
    if (state_.versions[h - 1].roster.host != hex_of(device)) return;
    const store::GroupState group{std::nullopt, state_.moved};
    // A failed write leaves the hand-over pending; the next acknowledgement tries again.
    if (!store::store_group_state(*store_, *gate_, group)) return;
    state_.handover.reset();
  }
  notify();
}

RosterResult<void> RosterChain::apply_moved_notice(const Digest& sender, const MovedNotice& notice) {
  const std::string id = hex_of(sender);
  {
    base::MutexLock lock(mu_);
    if (state_.versions.empty()) return tl::unexpected(RosterError::of(RosterError::Kind::OtherGroup));
    ZV_ASSIGN_OR_RETURN(auto body, parse_group_device(notice.body), RosterError::malformed(error.message));
    const Roster& latest = state_.versions.back().roster;
    if (body.group != latest.group) return tl::unexpected(RosterError::of(RosterError::Kind::OtherGroup));
    // A notice counts only when it comes from the device it speaks about, so one member cannot
    // pass on another's.
    if (body.device != id) return tl::unexpected(RosterError::malformed("notice of another device"));
    const Member* m = roster_member(latest, id);
    if (m == nullptr) return tl::unexpected(RosterError::malformed("not a member"));
    // The certificate comes from the list held here, not from the notice, so the signature is tied
    // to the member already known.
    auto sig = verify_signed(m->cert, kMovedLabel, notice.body, notice.sig);
    if (!sig) return sig;
    store::GroupState group{state_.handover, state_.moved};
    // The member list itself stays as it is; is_member now answers false until a later version
    // adds the device anew. A repeated notice leaves the set unchanged but is still written and
    // announced.
    group.moved.insert(id);
    ZV_TRY(store::store_group_state(*store_, *gate_, group), store_refusal(error));
    state_.moved = std::move(group.moved);
  }
  notify();
  return {};
}

}  // namespace zorvane::peer
