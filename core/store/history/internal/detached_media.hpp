#pragma once
// The detached media operations of the history over a connection, transaction or statement, for the
// store's own files; the records and the `Store&` functions are in
// core/store/history/detached_media.hpp.

#include "core/store/history/detached_media.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Writes one record per remote-only media item for the account; the number of rows written.
[[nodiscard]] StoreResult<std::uint64_t> detach_media_rows(sql::Connection& conn, std::string_view account_id);

// Every wire record of the account's records, records in query order.
[[nodiscard]] StoreResult<std::vector<json::Value>> list_detached_media(sql::Connection& conn,
                                                                            std::string_view account_id);

// Re-inserts the chosen items of the account's records through `insert`; an item that was added
// anew gets back the record's pin and (at least) its use time. Whether the history changed.
[[nodiscard]] StoreResult<bool> restore_detached_items(sql::Connection& conn, std::string_view account_id,
                                                       const std::set<std::string>& ids,
                                                       const RestoreItemInserter& insert);

// Deletes the records of every account; the number of rows deleted.
[[nodiscard]] StoreResult<std::uint64_t> clear_detached_media(sql::Connection& conn);

// Deletes the records of unpinned items, for every account. A record that is not valid JSON counts
// as unpinned (with a WARN): one corrupt record must not make every clear fail.
[[nodiscard]] StoreResult<std::uint64_t> drop_unpinned_detached_media(sql::Connection& conn);

// Marks every item that an unpinned record names as removed by the user under `seq`; the number of
// item_sync rows written.
[[nodiscard]] StoreResult<std::uint64_t> mark_detached_items_removed(sql::Connection& conn, std::int64_t seq);

}  // namespace zorvane::store
