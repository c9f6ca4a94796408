/*
 * Keeps an append-only log of item operations, split into streams named by origin and epoch and
 * numbered by seq within each. Writes funnel through append_op, which stores the row in peer_op
 * and moves the stream's position and running digest in peer_progress. Local changes reach it
 * through append_local_op, which picks the current epoch and the next seq, while pins and
 * deletions also update pin records and tombstones. A separate table holds ranges of sequence
 * numbers called gaps, kept merged and free of overlaps. The functions that take a connection open
 * no transaction themselves, so a caller must wrap them in one to keep log and progress in step.
 */
#include "core/store/journal/peer_log.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/expected_macros.hpp"
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/store.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace zorvane::store {

namespace zj = zorvane::json;

namespace {

// The length is written out so that the closing zero byte is part of the label: 15 characters plus
// one. Changing a byte of it changes the digest of any operation.
constexpr std::string_view kOpDigestLabel{"zorvane-peer-op\0", 16};

// Byte order is fixed here instead of copied from memory, so digests agree between machines: 258
// becomes 02 01 00 00.
void put_u32le(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The length prefix keeps neighbouring fields apart; without it "ab" followed by "c" would hash
// the same as "a" followed by "bc".
void feed_text(base::Sha256& h, std::string_view s) {
  std::uint8_t len[4];
  put_u32le(len, static_cast<std::uint32_t>(s.size()));
  h.update(len);
  h.update(base::text_bytes(s));
}

// A digest column: 32 bytes, or (stored wrongly) 32 zero bytes.
OpDigest digest_from_column(const sql::Bytes& bytes, std::string_view table) {
  OpDigest d{};
  if (bytes.size() == d.size()) {
    std::copy(bytes.begin(), bytes.end(), d.begin());
  } else {
    base::log_warn("peer: " + std::string(table) + " digest of " + std::to_string(bytes.size()) +
             " bytes read as zero");
  }
  return d;
}

// now - at >= span, without overflow; false when `at` lies in the future.
bool at_least_elapsed(std::int64_t now, std::int64_t at, std::int64_t span) {
  if (at > now) return false;
  // Both are i64 and at <= now: the difference fits in u64.
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(at) >= static_cast<std::uint64_t>(span);
}

// first is the index of the recv column, so queries that select other columns before it can share
// this reader. On success the optional is filled.
StoreResult<std::optional<StreamProgress>> read_progress_row(const sql::Statement& st, int first) {
  ZV_ASSIGN_OR_RETURN(auto row, (st.columns<std::int64_t, sql::TextOrBlob, bool, bool>(first)));
  auto& [recv, digest, forked, want] = row;
  StreamProgress p;
  p.recv = recv;
  p.digest = digest_from_column(digest, "peer_progress");
  p.forked = forked;
  p.want_list = want;
  return std::optional<StreamProgress>(p);
}

StoreResult<std::vector<std::string>> decode_op_ids(const std::optional<std::string>& text) {
  // NULL is what append_op stores for kinds other than Delete, so it reads as an empty list. Text
  // that does not parse is an error.
  if (!text) return std::vector<std::string>{};
  auto ids = zj::from_json<std::vector<std::string>>(*text);
  if (!ids) return fail(StoreError::serialization(ids.error().message));
  return std::move(*ids);
}

// The statement of each fixed condition, and how many parameters it binds before the limit.
struct ConditionSql {
  std::string_view sql;
  int params;
};

// One statement shape over the fixed conditions: the condition's clause binds ?3 (and ?4), and the
// limit takes the next parameter.
std::string op_query_sql(std::string_view clause, int params) {
  // Sorting by op_id after seq gives a fixed order if two operations share a seq. With params = 2
  // the clause takes ?3 and ?4 and the limit ?5; with params = 0 the limit is ?3.
  return "SELECT seq, op_id, kind, item_id, ts, ids FROM peer_op\n"
         "         WHERE origin = ?1 AND epoch = ?2 AND (" +
         std::string(clause) + ") ORDER BY seq, op_id LIMIT ?" + std::to_string(3 + params);
}

ConditionSql condition_sql(OpQuery::Condition c) {
  struct Clause {
    std::string_view text;
    int params;
  };
  // The positions are used as indices by the switch below, so an entry added or moved here needs
  // the same change there.
  static constexpr Clause kClauses[] = {
      {"1", 0},                                          // All
      {"seq = ?3", 1},                                   // AtSeq
      {"seq <= ?3", 1},                                  // UpToSeq
      {"seq > ?3 AND seq <= ?4", 2},                     // AfterUpTo
      {"seq >= ?3 AND seq <= ?4 AND kind IN (1, 5)", 2}, // ContentInRange
  };
  // Built once, on the first call, and kept until the program ends, which keeps the returned views
  // valid.
  static const std::array<std::string, std::size(kClauses)> kTexts = [] {
    std::array<std::string, std::size(kClauses)> texts;
    for (std::size_t k = 0; k < texts.size(); ++k) texts[k] = op_query_sql(kClauses[k].text, kClauses[k].params);
    return texts;
  }();
  std::size_t k = 0;
  switch (c) {
    case OpQuery::Condition::All: k = 0; break;
    case OpQuery::Condition::AtSeq: k = 1; break;
    case OpQuery::Condition::UpToSeq: k = 2; break;
    case OpQuery::Condition::AfterUpTo: k = 3; break;
    case OpQuery::Condition::ContentInRange: k = 4; break;
  }
  return {kTexts[k], kClauses[k].params};
}

}  // namespace

// ---- pure parts ----

std::optional<PeerOpKind> peer_op_kind_from_code(std::int64_t code) {
  // Checked before the cast so that a stored code such as 0 or 6 gives no value instead of an enum
  // value without a name.
  if (code < 1 || code > 5) return std::nullopt;
  return static_cast<PeerOpKind>(code);
}

// Only Delete rows store their ids. Clearing them for other kinds makes the digest match one
// computed later from the stored row, where the list comes back empty.
OpFields normalized_op_fields(OpFields op) {
  if (op.kind != PeerOpKind::Delete) op.ids.clear();
  return op;
}

OpFields op_fields_of(const PeerOp& op) {
  return normalized_op_fields(OpFields{op.op_id, op.item_id, op.ids, op.ts, op.kind});
}

// Hashes the fields exactly as given, so callers must normalize first. The field order and widths
// are part of the format: digests already stored stop matching if either changes.
OpDigest op_digest(const OpFields& op) {
  base::Sha256 h;
  h.update(base::text_bytes(kOpDigestLabel));
  feed_text(h, op.op_id);
  const std::uint8_t kind = static_cast<std::uint8_t>(op.kind);
  h.update(std::span<const std::uint8_t>(&kind, 1));
  feed_text(h, op.item_id);
  std::uint8_t ts[8];
  // The unsigned copy makes the shifts well defined for negative times; -1 becomes eight bytes of
  // FF.
  const auto uts = static_cast<std::uint64_t>(op.ts);
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<std::uint8_t>(uts >> (8 * i));
  h.update(ts);
  std::uint8_t count[4];
  // The count goes in before the ids, so the list's length is covered by the digest even when it
  // is empty.
  put_u32le(count, static_cast<std::uint32_t>(op.ids.size()));
  h.update(count);
  for (const auto& id : op.ids) feed_text(h, id);
  return h.finish();
}

// Depends on order: the same operations chained in another sequence give another digest. This
// suits a stream whose operations follow one another in a single line.
OpDigest chain_digest(const OpDigest& previous, const OpDigest& op) { return base::sha256({previous, op}); }

// Does not depend on order, which a forked stream needs. Adding the same operation twice cancels
// it out, so callers must count each one once.
OpDigest xor_digest(const OpDigest& previous, const OpDigest& op) {
  OpDigest out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(previous[i] ^ op[i]);
  return out;
}

StoreResult<std::string> encode_op_ids(const std::vector<std::string>& ids) {
  auto text = zj::to_json(ids);
  if (!text) return fail(StoreError::serialization(text.error().message));
  return std::move(*text);
}

std::uint64_t new_random_id(std::uint64_t avoid) {
  // Starting from the value to avoid makes the loop run at least once, and a draw that happens to
  // equal it is repeated.
  std::uint64_t v = avoid;
  while (v == avoid) {
    std::array<std::uint8_t, 8> b{};
    base::random_bytes(b);
    std::memcpy(&v, b.data(), sizeof v);
  }
  return v;
}

StoreResult<void> check_peer_seq(std::int64_t seq) {
  if (seq < 1 || seq > kMaxPeerSeq) return fail(StoreError::invalid_argument("seq " + std::to_string(seq) + " out of range"));
  return {};
}

// ---- the log ----

StoreResult<PeerSelfRow> load_peer_self(sql::Connection& conn) {
  auto row = conn.query_row(
      "SELECT device, epoch, epoch_at FROM peer_self WHERE id = 1",
      [](const sql::Statement& st) { return st.row_as<PeerSelfRow, std::string, std::int64_t, std::int64_t>(); });
  if (!row) return fail(std::move(row).error());
  // The row with id 1 has to exist before a local operation can be logged; its absence is an
  // error, not a default.
  if (!*row) return fail(StoreError::database("Query returned no rows"));
  return std::move(**row);
}

StoreResult<std::optional<StreamProgress>> load_progress(sql::Connection& conn, std::string_view origin,
                                                         std::int64_t epoch) {
  ZV_ASSIGN_OR_RETURN(auto row, conn.query_row(
      "SELECT recv, digest, forked, want_list FROM peer_progress\nWHERE origin = ?1 AND epoch = ?2",
      [](const sql::Statement& st) { return read_progress_row(st, 0); }, origin, epoch));
  // The outer optional tells whether a row was found; the inner one comes from read_progress_row.
  if (!row) return std::optional<StreamProgress>{};
  return std::move(*row);
}

StoreResult<std::vector<StreamProgressRow>> load_all_progress(sql::Connection& conn) {
  return conn.query_rows(
      "SELECT origin, epoch, recv, digest, forked, want_list FROM peer_progress\nORDER BY origin, epoch",
      [](const sql::Statement& st) -> StoreResult<StreamProgressRow> {
        ZV_ASSIGN_OR_RETURN(auto stream, (st.columns<std::string, std::int64_t>()));
        auto& [origin, epoch] = stream;
        ZV_ASSIGN_OR_RETURN(auto p, read_progress_row(st, 2));
        return StreamProgressRow{std::move(origin), epoch, *p};
      });
}

// Returns false when the row was already there, leaving progress untouched. It does not check that
// seq follows the last one: for a stream that is not forked, recv simply becomes the given seq, so
// the caller must supply the right number.
StoreResult<bool> append_op(sql::Connection& conn, std::string_view origin, std::int64_t epoch, std::int64_t seq,
                            const OpFields& given) {
  const OpFields op = normalized_op_fields(given);
  ZV_ASSIGN_OR_RETURN(auto progress, load_progress(conn, origin, epoch));
  const OpDigest d = op_digest(op);
  const bool forked = progress && progress->forked;
  OpDigest stream_digest{};
  OpDigest row_digest{};
  std::int64_t recv = seq;
  if (forked) {
    // Operations of a forked stream may be added in any order, so recv must not move back: with
    // recv at 9, a seq of 4 leaves it at 9. row_digest stays zero, since there is no chain to
    // record at this row.
    stream_digest = xor_digest(progress->digest, d);
    recv = std::max(progress->recv, seq);
  } else {
    // A new stream starts from the all-zero digest, the same value op_digest_at returns for seq 0.
    stream_digest = chain_digest(progress ? progress->digest : OpDigest{}, d);
    row_digest = stream_digest;
  }
  std::optional<std::string> ids;
  if (op.kind == PeerOpKind::Delete) {
    ZV_ASSIGN_OR_RETURN(auto text, encode_op_ids(op.ids));
    ids = std::move(text);
  }
  ZV_TRY(conn.execute(
      "INSERT OR IGNORE INTO peer_op (origin, epoch, seq, op_id, kind, item_id, ts, ids, digest)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      origin, epoch, seq, op.op_id, static_cast<std::int64_t>(op.kind), op.item_id, op.ts, ids,
      sql::Blob(row_digest)));
  // No change means the insert was ignored. Going on would count the operation in the running
  // digest twice, and for a forked stream that would cancel it.
  if (conn.changes() == 0) return false;
  // The update leaves forked and want_list alone. A new row gets forked = false, because true can
  // only come from a progress row that was already there.
  ZV_TRY(conn.execute(
      "INSERT INTO peer_progress (origin, epoch, recv, digest, forked) VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "ON CONFLICT(origin, epoch) DO UPDATE SET recv = excluded.recv, digest = excluded.digest",
      origin, epoch, recv, sql::Blob(stream_digest), forked));
  return true;
}

StoreResult<void> append_local_op(sql::Connection& conn, const OpFields& op) {
  return append_local_op(conn, op, base::now_ms());
}

// Continues the stream of the current epoch, or first moves to a new epoch when the current one is
// forked and its last renewal is long enough ago. Until then, operations are still appended to the
// forked stream.
StoreResult<void> append_local_op(sql::Connection& conn, const OpFields& op, std::int64_t now_ms) {
  ZV_ASSIGN_OR_RETURN(auto self, load_peer_self(conn));
  std::int64_t epoch = self.epoch;
  auto progress = load_progress(conn, self.device, epoch);
  if (!progress) return fail(std::move(progress).error());
  // An epoch_at of 0 allows renewal at once. One that lies in the future blocks it, because
  // at_least_elapsed then returns false.
  if (*progress && (*progress)->forked &&
      (self.epoch_at == 0 || at_least_elapsed(now_ms, self.epoch_at, kEpochRenewMs))) {
    ZV_ASSIGN_OR_RETURN(auto fresh, start_new_epoch(conn, self.device, epoch, now_ms));
    epoch = fresh;
    // start_new_epoch has copied the old operations into the new stream, so the position must be
    // read again; the old one would give a seq from the wrong stream.
    progress = load_progress(conn, self.device, epoch);
    if (!progress) return fail(std::move(progress).error());
  }
  // After recv = 7 the next seq is 8; an empty stream starts at 1, as 0 is kept for the position
  // before the first operation.
  const std::int64_t seq = *progress ? (*progress)->recv + 1 : 1;
  ZV_TRY(check_peer_seq(seq));
  ZV_TRY(append_op(conn, self.device, epoch, seq, op));
  return {};
}

// Replays the old epoch's operations into a stream with a new random number. That stream has no
// progress row yet, so it starts unforked and gets chained digests again. The old epoch's rows are
// left in place.
StoreResult<std::int64_t> start_new_epoch(sql::Connection& conn, std::string_view device, std::int64_t old_epoch,
                                          std::int64_t now_ms) {
  const auto fresh = static_cast<std::int64_t>(new_random_id(static_cast<std::uint64_t>(old_epoch)));
  ZV_ASSIGN_OR_RETURN(auto ops, query_ops(conn, device, old_epoch, OpQuery::all()));
  ZV_TRY(conn.execute("UPDATE peer_self SET epoch = ?1, epoch_at = ?2 WHERE id = 1", fresh, now_ms));
  std::int64_t n = 0;
  for (const auto& op : ops) {
    // The copies are renumbered without holes: old numbers 1, 2, 2, 5 become 1 to 4. An ignored
    // copy does not use up a number.
    ZV_ASSIGN_OR_RETURN(auto added, append_op(conn, device, fresh, n + 1, op.fields()));
    if (added) ++n;
  }
  return fresh;
}

// Switches a stream from the chained digest to the XOR form by recomputing it from the logged
// operations. Two logs with the same operations then reach the same digest whatever order they
// came in. Digests stored in the individual rows are not rewritten.
StoreResult<void> mark_stream_forked(sql::Connection& conn, std::string_view origin, std::int64_t epoch) {
  ZV_ASSIGN_OR_RETURN(auto ops, query_ops(conn, origin, epoch, OpQuery::all()));
  OpDigest digest{};
  std::int64_t recv = 0;
  for (const auto& op : ops) {
    digest = xor_digest(digest, op_digest(normalized_op_fields(op.fields())));
    recv = std::max(recv, op.seq);
  }
  return conn.execute(
      "INSERT INTO peer_progress (origin, epoch, recv, digest, forked) VALUES (?1, ?2, ?3, ?4, 1)\n"
      "ON CONFLICT(origin, epoch) DO UPDATE SET recv = excluded.recv, digest = excluded.digest, forked = 1",
      origin, epoch, recv, sql::Blob(digest));
}

StoreResult<std::optional<OpDigest>> op_digest_at(sql::Connection& conn, std::string_view origin, std::int64_t epoch,
                                                  std::int64_t seq) {
  // Position 0 lies before the first operation, where a chain starts from zeros.
  if (seq == 0) return std::optional<OpDigest>(OpDigest{});
  ZV_ASSIGN_OR_RETURN(auto row, conn.query_row(
      "SELECT digest FROM peer_op WHERE origin = ?1 AND epoch = ?2 AND seq = ?3 LIMIT 1",
      [](const sql::Statement& st) { return st.get_opt_bytes(0); }, origin, epoch, seq));
  // No such row and a NULL digest give the same answer: no value. A digest of the wrong length is
  // different and reads as zeros.
  if (!row || !*row) return std::optional<OpDigest>{};
  return std::optional<OpDigest>(digest_from_column(**row, "peer_op"));
}

StoreResult<std::vector<LoggedOp>> query_ops(sql::Connection& conn, std::string_view origin, std::int64_t epoch,
                                             const OpQuery& query, std::int64_t limit) {
  const ConditionSql c = condition_sql(query.condition);
  ZV_ASSIGN_OR_RETURN(auto st, conn.prepare(c.sql));
  st.bind(1, origin).bind(2, epoch);
  if (c.params >= 1) st.bind(3, query.a);
  if (c.params >= 2) st.bind(4, query.b);
  // SQLite reads a negative LIMIT as no limit. The index follows the condition's own parameters,
  // matching op_query_sql.
  st.bind(3 + c.params, limit < 0 ? std::int64_t{-1} : limit);
  std::vector<LoggedOp> out;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(const bool more, st.step());
    if (!more) return out;
    ZV_ASSIGN_OR_RETURN(auto row, (st.columns<std::int64_t, std::string, std::int64_t, std::string, std::int64_t,
                                               std::optional<std::string>>()));
    auto& [seq, op_id, kind, item_id, ts, ids_text] = row;
    const auto k = peer_op_kind_from_code(kind);
    // Rows with an unknown kind are left out but still count towards the LIMIT, so a result
    // shorter than the limit does not prove that the log has ended.
    if (!k) continue;
    // One row with unreadable ids fails the whole query instead of being skipped.
    ZV_ASSIGN_OR_RETURN(auto ids, decode_op_ids(ids_text));
    out.push_back(LoggedOp{seq, std::move(op_id), *k, std::move(item_id), ts, std::move(ids)});
  }
}

// ---- gaps ----

StoreResult<std::optional<PeerGap>> find_gap_at(sql::Connection& conn, std::string_view origin, std::int64_t epoch,
                                                std::int64_t seq) {
  // Gaps do not overlap, so the one with the highest lo at or below seq is the only one that can
  // contain it. The caller must still compare hi: with gaps 3-5 and 9-12, seq 7 returns 3-5.
  return conn.query_row(
      "SELECT lo, hi FROM peer_gap WHERE origin = ?1 AND epoch = ?2 AND lo <= ?3\nORDER BY lo DESC LIMIT 1",
      [](const sql::Statement& st) { return st.row_as<PeerGap, std::int64_t, std::int64_t>(); },
      origin, epoch, seq);
}

StoreResult<bool> seq_in_gap(sql::Connection& conn, std::string_view origin, std::int64_t epoch, std::int64_t seq) {
  auto g = find_gap_at(conn, origin, epoch, seq);
  if (!g) return fail(std::move(g).error());
  return *g && (*g)->hi >= seq;
}

namespace {
constexpr std::string_view kDeleteGap = "DELETE FROM peer_gap WHERE origin = ?1 AND epoch = ?2 AND lo = ?3";
constexpr std::string_view kInsertGap = "INSERT INTO peer_gap (origin, epoch, lo, hi) VALUES (?1, ?2, ?3, ?4)";
}  // namespace

// Adds a single number and joins it with ranges that touch it, so neighbours never stay separate.
// With 3-4 and 6-8 stored, recording 5 replaces both by 3-8.
StoreResult<void> record_gap(sql::Connection& conn, std::string_view origin, std::int64_t epoch, std::int64_t seq) {
  ZV_TRY(check_peer_seq(seq));
  ZV_ASSIGN_OR_RETURN(auto at, find_gap_at(conn, origin, epoch, seq));
  if (at && at->hi >= seq) return {};
  // For seq = 1 this looks for 0 and finds nothing, as recorded numbers start at 1.
  ZV_ASSIGN_OR_RETURN(auto prev, find_gap_at(conn, origin, epoch, seq - 1));
  const bool merge_prev = prev && prev->hi == seq - 1;
  // Only a gap starting exactly at seq + 1 touches the new number; its upper end becomes that of
  // the merged range.
  ZV_ASSIGN_OR_RETURN(auto next_hi, conn.query_row(
      "SELECT hi FROM peer_gap WHERE origin = ?1 AND epoch = ?2 AND lo = ?3",
      [](const sql::Statement& st) { return st.get_i64(0); }, origin, epoch, seq + 1));
  // The old ranges go first because the merged one may start at the same lo as the previous gap.
  if (merge_prev) ZV_TRY(conn.execute(kDeleteGap, origin, epoch, prev->lo));
  if (next_hi) ZV_TRY(conn.execute(kDeleteGap, origin, epoch, seq + 1));
  return conn.execute(kInsertGap, origin, epoch, merge_prev ? prev->lo : seq, next_hi.value_or(seq));
}

// Takes one number out of its range and keeps what is left on either side: filling 5 in 3-8 leaves
// 3-4 and 6-8, filling 3 leaves 4-8, and a range of one number disappears. A seq outside any gap
// is not an error.
StoreResult<void> fill_gap(sql::Connection& conn, std::string_view origin, std::int64_t epoch, std::int64_t seq) {
  ZV_TRY(check_peer_seq(seq));
  ZV_ASSIGN_OR_RETURN(auto g, find_gap_at(conn, origin, epoch, seq));
  if (!g || g->hi < seq) return {};
  const PeerGap gap = *g;
  ZV_TRY(conn.execute(kDeleteGap, origin, epoch, gap.lo));
  if (gap.lo < seq) ZV_TRY(conn.execute(kInsertGap, origin, epoch, gap.lo, seq - 1));
  if (seq < gap.hi) ZV_TRY(conn.execute(kInsertGap, origin, epoch, seq + 1, gap.hi));
  return {};
}

StoreResult<std::vector<PeerGap>> list_gaps(sql::Connection& conn, std::string_view origin, std::int64_t epoch) {
  return conn.query_rows(
      "SELECT lo, hi FROM peer_gap WHERE origin = ?1 AND epoch = ?2 ORDER BY lo",
      [](const sql::Statement& st) { return st.row_as<PeerGap, std::int64_t, std::int64_t>(); },
      origin, epoch);
}

namespace {
struct StreamSeq {
  std::string origin;
  std::int64_t epoch = 0;
  std::int64_t seq = 0;
};
StoreResult<StreamSeq> read_stream_seq(const sql::Statement& st) {
  return st.row_as<StreamSeq, std::string, std::int64_t, std::int64_t>();
}
}  // namespace

StoreResult<void> clear_item_gaps(sql::Connection& conn, std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(auto rows, conn.query_rows("SELECT origin, epoch, seq, op_id, ts FROM peer_op WHERE item_id = ?1 AND kind IN (?2, ?3)",
                           read_stream_seq, item_id, std::int64_t{1}, std::int64_t{5}));
  // An item's content can be logged in more than one stream, so each number is filled in the gaps
  // of its own origin and epoch.
  for (const auto& r : rows) ZV_TRY(fill_gap(conn, r.origin, r.epoch, r.seq));
  return {};
}

// An op_id can occur in several streams, for instance after start_new_epoch has copied it, so one
// match inside a gap is enough.
StoreResult<bool> add_op_in_gap(sql::Connection& conn, std::string_view op_id) {
  ZV_ASSIGN_OR_RETURN(auto rows, conn.query_rows("SELECT origin, epoch, seq FROM peer_op WHERE op_id = ?1 AND kind = ?2", read_stream_seq,
                           op_id, std::int64_t{1}));
  for (const auto& r : rows) {
    ZV_ASSIGN_OR_RETURN(auto in, seq_in_gap(conn, r.origin, r.epoch, r.seq));
    if (in) return true;
  }
  return false;
}

// ---- this device's changes ----

StoreResult<std::uint64_t> backfill_peer_ops(sql::Connection& conn) {
  // An item's Add uses the item id as its op_id. The NOT EXISTS test relies on this to skip items
  // already logged, which makes a second run add nothing for them.
  struct Candidate {
    std::string id;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> pinned_at;
  };
  auto rows = conn.query_rows(
      "SELECT id, created_at, pinned_at FROM items\n"
      "WHERE local_only = 0 AND NOT EXISTS (SELECT 1 FROM peer_op WHERE op_id = items.id)\n"
      "ORDER BY created_at, rowid",
      [](const sql::Statement& st) {
        return st.row_as<Candidate, std::string, std::int64_t, std::optional<std::int64_t>>();
      });
  if (!rows) return fail(std::move(rows).error());
  const std::int64_t now = base::now_ms();
  for (const auto& c : *rows) {
    // The Add goes in before the pin, so the log introduces an item before it refers to it.
    ZV_TRY(append_local_op(conn, OpFields{c.id, c.id, {}, c.created_at, PeerOpKind::Add}, now));
    if (c.pinned_at) {
      ZV_TRY(log_peer_op_for_item(conn, c.id, true, *c.pinned_at));
    }
  }
  // Counts items, not operations: a pinned item adds two operations but counts as one.
  return static_cast<std::uint64_t>(rows->size());
}

// Returns the time actually logged, which can be later than ts. A change always gets a time after
// the latest known pin: with that at 5000 and ts = 4000, the stamp is 5001.
StoreResult<std::int64_t> log_peer_op_for_item(sql::Connection& conn, std::string_view item_id, bool pinned,
                                               std::int64_t ts) {
  ZV_ASSIGN_OR_RETURN(auto latest, latest_peer_pin_ts(conn, item_id));
  std::int64_t stamp = ts;
  if (latest) {
    // At the i64 maximum the value stays put, since adding one would overflow.
    const std::int64_t after = *latest == std::numeric_limits<std::int64_t>::max() ? *latest : *latest + 1;
    stamp = std::max(stamp, after);
  }
  ZV_ASSIGN_OR_RETURN(auto ids, item_id_with_aliases(conn, item_id));
  // The first id without a tombstone; when every one has one, the item's own id.
  std::string target(item_id);
  for (const auto& id : ids) {
    ZV_ASSIGN_OR_RETURN(auto tombed, is_peer_tombed(conn, id));
    if (!tombed) {
      target = id;
      break;
    }
  }
  const std::string op_id = base::new_ulid(base::now_ms());
  ZV_TRY(append_local_op(conn, OpFields{op_id, target, {}, stamp, pinned ? PeerOpKind::Pin : PeerOpKind::Unpin}));
  // The pin record gets the same target, time and op_id as the logged operation, so the two
  // describe one change.
  ZV_TRY(upsert_peer_pin(conn, target, pinned, stamp, op_id));
  return stamp;
}

// Logs one Delete that carries the whole id list, then sets tombstones for the same ids.
// log_peer_op_for_item skips ids with a tombstone when it picks its target.
StoreResult<void> log_peer_op_now(sql::Connection& conn, std::string_view item_id,
                                  const std::vector<std::string>& ids) {
  const std::int64_t now = base::now_ms();
  ZV_TRY(append_local_op(conn, OpFields{base::new_ulid(now), std::string(item_id), ids, now, PeerOpKind::Delete}));
  return add_peer_tomb(conn, ids);
}

StoreResult<void> log_peer_op_for_aliases(sql::Connection& conn, std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(auto ids, item_id_with_aliases(conn, item_id));
  return log_peer_op_now(conn, item_id, ids);
}

// Puts the whole backfill into one write transaction, which the functions it calls expect from
// their caller.
StoreResult<std::uint64_t> seed_peer_log(Store& store) {
  return StoreAccess::write(store, [](sql::Transaction& tx) { return backfill_peer_ops(tx.conn()); });
}

}  // namespace zorvane::store
