#pragma once
// The backfill operations of the history over a connection, transaction or statement, for the
// store's own files; the records and the `Store&` functions are in core/store/history/backfill.hpp.

#include "core/store/history/backfill.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

[[nodiscard]] StoreResult<bool> is_norm_backfill_done(sql::Connection& conn);

// One batch on the writer connection: up to `hash_batch` hashes, else up to `group_batch` merged
// duplicate groups, else the final flag. Each batch is its own transaction.
[[nodiscard]] StoreResult<NormBackfillProgress> norm_backfill(sql::Connection& conn,
                                                              std::span<const std::uint8_t, 32> key,
                                                              std::uint32_t hash_batch, std::uint32_t group_batch);

// Merges `others` into `keep`: the group's latest pin passes on, the others are hidden from peers,
// marked removed for a known sync account and deleted.
[[nodiscard]] StoreResult<void> merge_norm_duplicates(sql::Connection& conn, std::string_view keep,
                                                      const std::vector<std::string>& others,
                                                      std::optional<std::int64_t> latest_pin);

}  // namespace zorvane::store
