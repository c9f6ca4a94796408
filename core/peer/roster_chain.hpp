#pragma once
// The group roster: the checks a signed version must pass (signature by the previous host, the
// digest link, the structure), and RosterChain, this device's verified copy of its group's
// versions with the pending host hand-over and the set of devices that moved to another group.
//
// RosterChain is the only writer of peer_roster, peer_group and peer_seen. Every write is one
// transaction behind the LAN pause switch (PeerSyncGate); memory changes only after COMMIT, so a
// failed or paused write leaves the tables and the chain as they were. Lock order: the chain's
// mutex, then the gate's read side, then the store's writer. The writing operations block (call
// them from the blocking pool); the queries return at once and may be called from any thread.
//
// A received body is never written again from its parsed form: digest, signature and stored copy
// always use the text exactly as received.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/peer/wire/frame.hpp"
#include "core/peer/identity.hpp"
#include "core/peer/wire/roster_records.hpp"
#include "core/store/lan/peer_sync_gate.hpp"
#include "core/store/store.hpp"
#include "core/store/store_error.hpp"
#include "base/async.hpp"
#include "base/mutex.hpp"
#include "base/watch.hpp"

namespace zorvane::peer {

// The largest roster body, and the largest signed form the chain produces.
inline constexpr std::size_t kMaxRosterBody = 1048512;
// The budget of one roster frame.
inline constexpr std::uint64_t kRosterFrameBudget = 1048576;
inline constexpr std::size_t kRosterFrameVersions = 16;

inline constexpr std::string_view kRosterLabel = "roster";
inline constexpr std::string_view kMovedLabel = "group-moved";

struct RosterError {
  enum class Kind : std::uint8_t { Malformed, OtherGroup, Version, Mismatch, Signature };
  Kind kind = Kind::Malformed;
  std::string text;            // Malformed, Signature
  std::uint64_t received = 0;  // Version
  std::uint64_t expected = 0;  // Version

  [[nodiscard]] static RosterError malformed(std::string t) { return {Kind::Malformed, std::move(t), 0, 0}; }
  [[nodiscard]] static RosterError signature(std::string t) { return {Kind::Signature, std::move(t), 0, 0}; }
  [[nodiscard]] static RosterError version(std::uint64_t got, std::uint64_t want) { return {Kind::Version, {}, got, want}; }
  [[nodiscard]] static RosterError of(Kind k) { return {k, {}, 0, 0}; }

  // "malformed roster: {}", "roster of another group", "roster version {}, expected {}",
  // "roster does not follow the version held", "roster signature: {}".
  [[nodiscard]] std::string message() const;
  friend bool operator==(const RosterError&, const RosterError&) = default;
};

template <class T>
using RosterResult = tl::expected<T, RosterError>;

// A version that passed the checks: the signed text as received, its parsed form and its digest.
struct VerifiedRoster {
  SignedRoster signed_roster;
  Roster roster;
  Digest digest{};
};

struct RosterHead {
  std::string group;
  std::uint64_t version = 0;
  Digest digest{};
  friend bool operator==(const RosterHead&, const RosterHead&) = default;
};

// ---- records and checks ----

[[nodiscard]] bool roster_has_member(const Roster& r, std::string_view id);
[[nodiscard]] const Member* roster_member(const Roster& r, std::string_view id);

// Signs the roster's compact JSON with the identity's key under "roster". Errors: the store's
// serialization error; invalid argument "sign roster: {}".
[[nodiscard]] store::StoreResult<SignedRoster> sign_roster(const Roster& roster, const PeerIdentity& identity);
// SHA-256 over "zorvane-roster", a zero byte, then the body text.
[[nodiscard]] Digest roster_digest(const SignedRoster& signed_roster);
// Parses the body and checks its structure; no signature is examined.
[[nodiscard]] RosterResult<Roster> check_roster_members(const SignedRoster& signed_roster);
[[nodiscard]] RosterResult<Roster> verify_first_roster(const SignedRoster& signed_roster);
[[nodiscard]] RosterResult<Roster> verify_next_roster(const Roster& held, const Digest& held_digest,
                                                      const SignedRoster& signed_roster);
// A whole delivered chain whose last version must list `device_id` (64 lowercase hex digits).
// Errors are invalid-argument store errors carrying the RosterError's message or "the list does
// not name this device".
[[nodiscard]] store::StoreResult<void> verify_roster_chain(std::span<const SignedRoster> chain, std::string_view device_id);
[[nodiscard]] RosterResult<void> verify_signed(std::span<const std::uint8_t> cert, std::string_view label,
                                               std::string_view message, std::span<const std::uint8_t> sig);
// The notice that this device left `group`. Errors: serialization; invalid argument "sign notice: {}".
[[nodiscard]] store::StoreResult<MovedNotice> sign_moved_notice(std::string_view group, const PeerIdentity& identity);
// The byte length of the compact {"body":…,"sig":…}; the largest value when it cannot be written.
[[nodiscard]] std::uint64_t signed_size(const SignedRoster& signed_roster);

// ---- the chain ----

enum class MemberStatusKind : std::uint8_t { Never = 0, Member = 1, Removed = 2 };
struct MemberStatus {
  MemberStatusKind kind = MemberStatusKind::Never;
  std::uint64_t removed_in = 0;  // Removed: the first version that no longer lists the device
  friend bool operator==(const MemberStatus&, const MemberStatus&) = default;
};

struct HostSince {
  bool is_host = false;
  std::uint64_t first_signed = 0;  // when is_host: the first version this device signs as host
  friend bool operator==(const HostSince&, const HostSince&) = default;
};

// A receiver of the chain's change counter. Starts at the counter's value when it was taken.
class RosterChangeReceiver {
 public:
  RosterChangeReceiver(std::shared_ptr<base::Watch<std::uint64_t>> watch, std::uint64_t seen)
      : watch_(std::move(watch)), seen_(seen) {}
  // Waits for the next change; false once the chain is gone (the watch closed).
  [[nodiscard]] base::Task<bool> changed();
  // The same, blocking the calling thread.
  [[nodiscard]] bool wait_changed();
  // Whether a change happened since the last one seen, without waiting (and marks it seen).
  [[nodiscard]] bool take_change();

 private:
  std::shared_ptr<base::Watch<std::uint64_t>> watch_;
  std::uint64_t seen_;
};

class RosterChain {
 public:
  // Loads the versions (structure checked, the numbers without a hole) and the group state.
  // `gate` is the node's pause switch; a new one is made when none is given.
  [[nodiscard]] static store::StoreResult<std::shared_ptr<RosterChain>> open(
      std::shared_ptr<store::Store> store, PeerIdentity identity,
      std::shared_ptr<store::PeerSyncGate> gate = nullptr);
  ~RosterChain();
  RosterChain(const RosterChain&) = delete;
  RosterChain& operator=(const RosterChain&) = delete;

  [[nodiscard]] const PeerIdentity& identity() const noexcept { return identity_; }
  [[nodiscard]] const Digest& self_id() const noexcept { return identity_.fingerprint; }
  [[nodiscard]] const std::string& self_id_hex() const noexcept { return self_hex_; }
  [[nodiscard]] const std::shared_ptr<store::Store>& store() const noexcept { return store_; }
  [[nodiscard]] const std::shared_ptr<store::PeerSyncGate>& gate() const noexcept { return gate_; }

  // ---- group membership (blocking) ----
  [[nodiscard]] store::StoreResult<RosterHead> create();
  [[nodiscard]] store::StoreResult<RosterHead> join(const std::vector<SignedRoster>& versions);
  [[nodiscard]] store::StoreResult<void> leave();
  // Host only.
  [[nodiscard]] store::StoreResult<RosterHead> add_member(std::span<const std::uint8_t> cert, std::string_view name,
                                                          std::string_view platform);
  [[nodiscard]] store::StoreResult<RosterHead> remove_member(std::string_view device_id);
  [[nodiscard]] store::StoreResult<RosterHead> make_host(std::string_view device_id);

  // ---- queries (short, under the chain's lock) ----
  [[nodiscard]] std::optional<RosterHead> head() const;
  [[nodiscard]] std::optional<Roster> roster() const;
  [[nodiscard]] bool self_is_member() const;
  [[nodiscard]] bool self_removed() const;
  [[nodiscard]] bool is_member(const Digest& device) const;  // listed in the latest and not moved
  [[nodiscard]] bool has_moved(const Digest& device) const;
  [[nodiscard]] MemberStatus member_status(const Digest& device) const;
  [[nodiscard]] bool others_moved() const;
  [[nodiscard]] std::optional<Digest> digest_of(std::uint64_t version) const;
  [[nodiscard]] HostSince host_since() const;
  [[nodiscard]] bool handover_pending() const;
  [[nodiscard]] std::set<std::string> moved() const;
  [[nodiscard]] std::optional<std::uint64_t> handover() const;
  [[nodiscard]] RosterChangeReceiver subscribe() const;

  // ---- seen times ----
  // Does nothing without a group or while paused; a database failure is dropped.
  void record_seen(const Digest& device, std::int64_t at_ms);
  [[nodiscard]] store::StoreResult<std::map<std::string, std::int64_t>> load_seen() const;

  // ---- exchange with peers (blocking; refusals are RosterErrors) ----
  // The head after appending versions that follow the held chain (the held head when none is new).
  [[nodiscard]] RosterResult<RosterHead> append_versions(const std::vector<SignedRoster>& versions);
  // Verifies further versions of a branch starting at `from` (signed first by this device as host
  // of version from - 1); `earlier` are the ones already checked. Stores nothing.
  [[nodiscard]] RosterResult<void> check_branch(std::uint64_t from, const std::vector<SignedRoster>& earlier,
                                                const std::vector<SignedRoster>& more) const;
  // Replaces the held versions from `from` on with a strictly longer branch.
  [[nodiscard]] RosterResult<RosterHead> replace_from(std::uint64_t from, const std::vector<SignedRoster>& branch);
  // Held versions from `first` to `last` that fit one roster frame (at least the first).
  [[nodiscard]] std::vector<SignedRoster> versions_from(std::uint64_t first, std::uint64_t last) const;
  [[nodiscard]] std::vector<SignedRoster> signed_versions() const;
  // Clears the pending hand-over when the new host acknowledges version `version` (at least the
  // hand-over version) with its right digest. Reports nothing.
  void finish_handover(const Digest& device, std::uint64_t version, const Digest& digest);
  // `sender` comes from the session's TLS certificate, never from a frame.
  [[nodiscard]] RosterResult<void> apply_moved_notice(const Digest& sender, const MovedNotice& notice);

 private:
  struct State {
    std::optional<std::uint64_t> handover;
    std::vector<VerifiedRoster> versions;
    std::set<std::string> moved;
  };
  RosterChain(std::shared_ptr<store::Store> store, PeerIdentity identity, std::shared_ptr<store::PeerSyncGate> gate,
              State state);
  void notify();
  [[nodiscard]] store::StoreResult<RosterHead> edit_as_host(int kind, std::span<const std::uint8_t> cert,
                                                            std::string_view name, std::string_view platform,
                                                            std::string_view id);
  [[nodiscard]] static RosterHead head_of(const VerifiedRoster& v);

  const PeerIdentity identity_;
  const std::string self_hex_;
  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<store::PeerSyncGate> gate_;
  const std::shared_ptr<base::Watch<std::uint64_t>> changes_;
  // Lock order: this, then the gate's read side (every write goes through `write_gated`), then
  // the store's writer. Nothing that holds the gate asks the chain: a job reads the membership
  // before it takes the gate (sync_jobs.cpp).
  mutable base::Mutex mu_;
  State state_ GUARDED_BY(mu_);
};

}  // namespace zorvane::peer
