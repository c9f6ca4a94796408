// The history database's schema: creation of a new database and the step-by-step migration of an
// older one to version 16. Runs on the writer connection right after its PRAGMAs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/store/sqlite.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

// Reads "schema_version" (creating `kv` first), runs every step above it, each in its own
// transaction, and then the norm-column check that runs on every open. A stored version above the
// highest known one is refused before anything else changes. A version row that cannot be read
// because its page is damaged is taken for the newest version when the newest step's columns are
// there (nothing is written over it), and fails with the damage otherwise.
[[nodiscard]] StoreResult<void> migrate_schema(sql::Connection& conn);

// Runs steps from_version + 1 to to_version (there is no step 12), each in its own transaction
// recording its number; `from_version` is also what step 13 knows as the version it started from.
[[nodiscard]] StoreResult<void> run_schema_steps(sql::Connection& conn, std::uint32_t from_version,
                                                 std::uint32_t to_version);

// The stored version: 0 without a row; "corrupted schema_version in kv" for bytes that are not
// UTF-8, "invalid schema_version integer in kv" for a text that is not an unsigned 32-bit decimal
// number (digits, with one optional leading '+'), both as InvalidArgument.
[[nodiscard]] StoreResult<std::uint32_t> parse_schema_version(std::span<const std::uint8_t> value);
[[nodiscard]] StoreResult<std::uint32_t> read_schema_version(sql::Connection& conn);

// Whether `table` (a constant of the schema, never outside input) has a column named exactly
// `column` (case-sensitive).
[[nodiscard]] StoreResult<bool> column_exists(sql::Connection& conn, std::string_view table, std::string_view column);

// These run on `conn` inside whatever transaction is open there.
[[nodiscard]] StoreResult<void> migrate_norm_columns(sql::Connection& conn);
[[nodiscard]] StoreResult<void> mark_queued_adds(sql::Connection& conn);
[[nodiscard]] StoreResult<void> init_norm_backfill_flag(sql::Connection& conn);

// Indexes the search relies on beyond the schema's own, created when missing (every open): the
// last-use order with its rowid tie-break, and the source application filter, which compares
// TRIM(source_app) without case and which only an index on that expression can answer without
// reading every item.
[[nodiscard]] StoreResult<void> ensure_search_indexes(sql::Connection& conn);

}  // namespace zorvane::store
