#pragma once
// The items operations of the history over a connection, transaction or statement, for the store's
// own files; the records and the `Store&` functions are in core/store/history/items.hpp.

#include "core/store/history/items.hpp"
#include "core/store/internal/store.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Reads one row selected with kListRowColumns. A value that does not fit its field fails the read.
[[nodiscard]] StoreResult<HistoryItem> read_history_item(const sql::Statement& row);

// One-row questions of the sync layers, each a single statement on the caller's connection. One
// that finds no row fails with the no-row database error (`is_no_row`); the caller decides.
[[nodiscard]] StoreResult<std::optional<std::int64_t>> item_pinned_at(sql::Connection& conn, std::string_view id);

[[nodiscard]] StoreResult<std::string> image_by_norm_hash(sql::Connection& conn,
                                                          std::span<const std::uint8_t> norm_hash);

[[nodiscard]] StoreResult<ItemIdKind> item_by_hash(sql::Connection& conn, std::span<const std::uint8_t> hash);

[[nodiscard]] StoreResult<bool> outbox_has_held(sql::Connection& conn);

// The capture steps' look-ups of an earlier item, on the capture's own write connection.
[[nodiscard]] StoreResult<std::string> item_by_hash_kind(sql::Connection& conn, std::span<const std::uint8_t> hash,
                                                         std::int64_t kind);

[[nodiscard]] StoreResult<PinAndBlob> item_pin_and_blob(sql::Connection& conn, std::string_view id);

// A file set captured here that has no stored media file and is shared.
[[nodiscard]] StoreResult<std::string> file_item_by_hash(sql::Connection& conn, std::span<const std::uint8_t> hash);

// An unpinned local-only item whose upload failed or one of whose files has no size yet.
[[nodiscard]] StoreResult<std::string> local_only_item_by_hash(sql::Connection& conn,
                                                               std::span<const std::uint8_t> hash);

[[nodiscard]] StoreResult<bool> outbox_has_pin_ops(sql::Connection& conn, std::string_view item_id);

[[nodiscard]] StoreResult<std::vector<std::uint8_t>> item_dedup_hash(sql::Connection& conn, std::string_view id);

}  // namespace zorvane::store
