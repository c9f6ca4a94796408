#pragma once
// The LAN operation log: every device's changes as streams (origin, epoch) of numbered operations
// with a running digest that two peers compare, the content gaps of each stream, and this device's
// own stream with its epochs.
//
// Every operation here runs on the connection it is given and opens no transaction: the writing
// ones need the store's writer with a write transaction open (the caller commits or rolls back),
// the reading ones also accept a pooled read connection.
//
// Values: epochs are u64 stored as the i64 with the same bits; seqs run from 1 to kMaxPeerSeq; a
// digest column of the wrong length reads as 32 zero bytes (with a WARN in the log).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store_error.hpp"
#include "proto/peer_records.hpp"

namespace zorvane::store {

class Store;

using OpDigest = std::array<std::uint8_t, 32>;

// None for a stored code outside 1..5.
[[nodiscard]] std::optional<PeerOpKind> peer_op_kind_from_code(std::int64_t code);
// Add and Format carry content (item text, media or rich forms).
[[nodiscard]] constexpr bool carries_content(PeerOpKind k) { return k == PeerOpKind::Add || k == PeerOpKind::Format; }

inline constexpr std::int64_t kMaxPeerSeq = 9'223'372'036'854'775'806;  // 2^63 - 2
// A forked own stream moves to a new epoch once its epoch is this old (or was never stamped).
inline constexpr std::int64_t kEpochRenewMs = 600'000;

// What an operation contributes to the log besides its place in a stream.
struct OpFields {
  std::string op_id;
  std::string item_id;
  std::vector<std::string> ids;  // Delete only; ignored for every other kind
  std::int64_t ts = 0;
  PeerOpKind kind = PeerOpKind::Add;
  friend bool operator==(const OpFields&, const OpFields&) = default;
};

// The fields as the log stores them: ids dropped unless the kind is Delete. The digest is always
// taken of this form, so that a recomputation from the table agrees with the digest made when the
// operation was appended.
[[nodiscard]] OpFields normalized_op_fields(OpFields op);
// The fields of a received op as the log stores them.
[[nodiscard]] OpFields op_fields_of(const PeerOp& op);

// One row of peer_op as read back.
struct LoggedOp {
  std::int64_t seq = 0;
  std::string op_id;
  PeerOpKind kind = PeerOpKind::Add;
  std::string item_id;
  std::int64_t ts = 0;
  std::vector<std::string> ids;
  [[nodiscard]] OpFields fields() const { return OpFields{op_id, item_id, ids, ts, kind}; }
  friend bool operator==(const LoggedOp&, const LoggedOp&) = default;
};

struct StreamProgress {
  std::int64_t recv = 0;
  OpDigest digest{};
  bool forked = false;
  bool want_list = false;
  friend bool operator==(const StreamProgress&, const StreamProgress&) = default;
};

struct StreamProgressRow {
  std::string origin;
  std::int64_t epoch = 0;
  StreamProgress progress;
  friend bool operator==(const StreamProgressRow&, const StreamProgressRow&) = default;
};

struct PeerSelfRow {
  std::string device;
  std::int64_t epoch = 0;
  std::int64_t epoch_at = 0;
};

// A closed range of seqs whose content-bearing operations must be asked for again.
struct PeerGap {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  friend bool operator==(const PeerGap&, const PeerGap&) = default;
};

// The fixed selections of `query_ops`. Each names its own parameters; no caller text ever becomes
// part of the statement.
struct OpQuery {
  enum class Condition : std::uint8_t {
    All,             // every op of the stream
    AtSeq,           // seq = a
    UpToSeq,         // seq <= a
    AfterUpTo,       // seq > a AND seq <= b
    ContentInRange,  // seq >= a AND seq <= b AND kind IN (1, 5)
  };
  Condition condition = Condition::All;
  std::int64_t a = 0;
  std::int64_t b = 0;

  [[nodiscard]] static OpQuery all() { return {}; }
  [[nodiscard]] static OpQuery at_seq(std::int64_t seq) { return {Condition::AtSeq, seq, 0}; }
  [[nodiscard]] static OpQuery up_to(std::int64_t seq) { return {Condition::UpToSeq, seq, 0}; }
  [[nodiscard]] static OpQuery after_up_to(std::int64_t after, std::int64_t to) {
    return {Condition::AfterUpTo, after, to};
  }
  [[nodiscard]] static OpQuery content_in(std::int64_t lo, std::int64_t hi) {
    return {Condition::ContentInRange, lo, hi};
  }
};

// ---- pure parts ----

// SHA-256 over "zorvane-peer-op", a zero byte, then (little-endian lengths and ts) the op id, the
// kind byte, the item id, ts, and the id list. Digests the fields exactly as given.
[[nodiscard]] OpDigest op_digest(const OpFields& op);
// Chain mode: SHA-256(previous || op digest).
[[nodiscard]] OpDigest chain_digest(const OpDigest& previous, const OpDigest& op);
// Forked mode: previous XOR op digest.
[[nodiscard]] OpDigest xor_digest(const OpDigest& previous, const OpDigest& op);
// The compact JSON array text stored in peer_op.ids ("[]" for an empty list); fails only for ids
// that are not valid UTF-8.
[[nodiscard]] StoreResult<std::string> encode_op_ids(const std::vector<std::string>& ids);
// A random 64-bit value from the system's cryptographic generator, drawn again while it equals
// `avoid`.
[[nodiscard]] std::uint64_t new_random_id(std::uint64_t avoid);
// Fails with InvalidArgument "seq {} out of range" outside 1..kMaxPeerSeq.
[[nodiscard]] StoreResult<void> check_peer_seq(std::int64_t seq);

// ---- store jobs ----

// `backfill_peer_ops` in its own write transaction; rolled back on any failure.
[[nodiscard]] StoreResult<std::uint64_t> seed_peer_log(Store& store);

}  // namespace zorvane::store
