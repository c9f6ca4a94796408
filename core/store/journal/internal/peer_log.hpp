#pragma once
// The peer log operations of the journal over a connection, transaction or statement, for the
// store's own files; the records and the `Store&` functions are in core/store/journal/peer_log.hpp.

#include "core/store/journal/peer_log.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// ---- the log ----

// "SELECT device, epoch, epoch_at FROM peer_self WHERE id = 1"; a missing row is the database
// layer's "Query returned no rows".
[[nodiscard]] StoreResult<PeerSelfRow> load_peer_self(sql::Connection& conn);

// Stores one op (normalised) at `seq` of the stream and advances the stream's progress. False when
// the stream already holds this op id (nothing changes then).
[[nodiscard]] StoreResult<bool> append_op(sql::Connection& conn, std::string_view origin, std::int64_t epoch,
                                          std::int64_t seq, const OpFields& op);

// Logs a change made on this device at the next seq of its current stream. A forked own stream
// whose epoch is kEpochRenewMs old (or was never stamped) first moves to a new epoch.
[[nodiscard]] StoreResult<void> append_local_op(sql::Connection& conn, const OpFields& op);

// The same with the time the epoch rule compares against.
[[nodiscard]] StoreResult<void> append_local_op(sql::Connection& conn, const OpFields& op, std::int64_t now_ms);

// Gives this device a fresh epoch (stamped `now_ms`) and copies the old stream's ops into it as
// seqs 1..n. Returns the new epoch.
[[nodiscard]] StoreResult<std::int64_t> start_new_epoch(sql::Connection& conn, std::string_view device,
                                                        std::int64_t old_epoch, std::int64_t now_ms);

// Recomputes the stream's recv (highest seq) and its order-independent digest from all its logged
// ops, and sets forked.
[[nodiscard]] StoreResult<void> mark_stream_forked(sql::Connection& conn, std::string_view origin, std::int64_t epoch);

[[nodiscard]] StoreResult<std::optional<StreamProgress>> load_progress(sql::Connection& conn, std::string_view origin,
                                                                       std::int64_t epoch);

// Ordered by origin, then epoch as the database orders it (signed).
[[nodiscard]] StoreResult<std::vector<StreamProgressRow>> load_all_progress(sql::Connection& conn);

// Seq 0: 32 zero bytes. Otherwise the stream digest stored with the op at that seq, or none.
[[nodiscard]] StoreResult<std::optional<OpDigest>> op_digest_at(sql::Connection& conn, std::string_view origin,
                                                                std::int64_t epoch, std::int64_t seq);

// Ops of one stream ordered by seq, then op id; at most `limit` rows (negative: all). Rows of an
// unknown kind are skipped; an unreadable ids text is a Serialization error.
[[nodiscard]] StoreResult<std::vector<LoggedOp>> query_ops(sql::Connection& conn, std::string_view origin,
                                                           std::int64_t epoch, const OpQuery& query,
                                                           std::int64_t limit = -1);

// ---- gaps ----

// The gap with the greatest lo <= seq (it may end before seq).
[[nodiscard]] StoreResult<std::optional<PeerGap>> find_gap_at(sql::Connection& conn, std::string_view origin,
                                                              std::int64_t epoch, std::int64_t seq);

// Whether a gap holds seq.
[[nodiscard]] StoreResult<bool> seq_in_gap(sql::Connection& conn, std::string_view origin, std::int64_t epoch,
                                           std::int64_t seq);

// Adds seq, merging with a gap ending at seq - 1 and one starting at seq + 1.
[[nodiscard]] StoreResult<void> record_gap(sql::Connection& conn, std::string_view origin, std::int64_t epoch,
                                           std::int64_t seq);

// Removes seq, shrinking or splitting the gap that holds it.
[[nodiscard]] StoreResult<void> fill_gap(sql::Connection& conn, std::string_view origin, std::int64_t epoch,
                                         std::int64_t seq);

[[nodiscard]] StoreResult<std::vector<PeerGap>> list_gaps(sql::Connection& conn, std::string_view origin,
                                                          std::int64_t epoch);

// Closes the gaps at every Add and Format op of the item id, in every stream.
[[nodiscard]] StoreResult<void> clear_item_gaps(sql::Connection& conn, std::string_view item_id);

// Whether some logged Add with this op id lies inside a gap of its stream.
[[nodiscard]] StoreResult<bool> add_op_in_gap(sql::Connection& conn, std::string_view op_id);

// ---- this device's changes (inside the caller's write transaction) ----

// Gives every shareable item without an op named by its id an Add (op id = item id, ts =
// created_at) and, when pinned, a Pin; oldest first. Returns the number of items selected.
[[nodiscard]] StoreResult<std::uint64_t> backfill_peer_ops(sql::Connection& conn);

// Logs a Pin or Unpin for the first of the item's id and aliases that is not tombed, stamped
// max(ts, latest known pin stamp + 1), and records it in peer_pin. An item whose ids are all tombed
// logs it for its own id. Returns the stamp.
[[nodiscard]] StoreResult<std::int64_t> log_peer_op_for_item(sql::Connection& conn, std::string_view item_id,
                                                             bool pinned, std::int64_t ts);

// Logs one Delete carrying `ids` for the item (new op id, the current time) and tombs every id.
[[nodiscard]] StoreResult<void> log_peer_op_now(sql::Connection& conn, std::string_view item_id,
                                                const std::vector<std::string>& ids);

// `log_peer_op_now` for the item's id and all its alias ids.
[[nodiscard]] StoreResult<void> log_peer_op_for_aliases(sql::Connection& conn, std::string_view item_id);

}  // namespace zorvane::store
