#pragma once
// The capture operations of the history over a connection, transaction or statement, for the
// store's own files; the records and the `Store&` functions are in core/store/history/capture.hpp.

#include "core/store/history/capture.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Inserts the item and its body. A capture's and a peer's id must be new (a taken one fails); a
// cloud item whose id is taken is left alone, and the answer is false.
[[nodiscard]] StoreResult<bool> insert_text_item(sql::Connection& conn, const NewTextItem& item);

// Items of `kind` with the norm hash, most recently used first.
[[nodiscard]] StoreResult<std::vector<CandidateRow>> items_with_norm_hash(sql::Connection& conn,
                                                                          std::span<const std::uint8_t> norm_hash,
                                                                          std::int64_t kind, bool only_backfilled);

// Whether the item's stored text has exactly these bytes; no item gives false.
[[nodiscard]] StoreResult<bool> item_text_equals(sql::Connection& conn, std::string_view id, std::string_view text);

// Whether sync has marked the item deleted (cloud mark or LAN tombstone). A lookup that fails
// counts as "not deleted", logged as WARN with its text: the capture is kept, reusing the item,
// rather than lost with it.
[[nodiscard]] bool is_item_gone(sql::Connection& conn, std::string_view id);

// Deletes the rows (hiding them and their aliases from peers and marking them removed for a known
// sync account) and appends their media files to `media`; the deleted ids. No outbox operation.
[[nodiscard]] StoreResult<std::vector<std::string>> delete_replaced_items(sql::Connection& conn,
                                                                          const std::vector<CandidateRow>& rows,
                                                                          std::vector<RemovedMedia>& media);

}  // namespace zorvane::store
