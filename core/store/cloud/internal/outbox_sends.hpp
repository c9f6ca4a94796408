#pragma once
// The outbox sends operations of the cloud bookkeeping over a connection, transaction or statement,
// for the store's own files; the records and the `Store&` functions are in
// core/store/cloud/outbox_sends.hpp.

#include "core/store/cloud/outbox_sends.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// At most `limit` rows, oldest first, leaving out the rows of items with an upload in progress and
// those behind a hold that lasts beyond `now_ms`.
[[nodiscard]] StoreResult<std::vector<PendingOutboxRow>> pending_outbox_rows(sql::Connection& conn, std::int64_t limit,
                                                                             std::int64_t now_ms);

// Releases the hold of each op; the ids that were not held (or are gone).
[[nodiscard]] StoreResult<std::vector<std::string>> release_held_ops(sql::Connection& conn,
                                                                     const std::vector<std::string>& op_ids);

// When a delete of the op's item is queued, every other op of that item goes; otherwise the op is
// held until `hold_until`.
[[nodiscard]] StoreResult<void> hold_or_supersede_op(sql::Connection& conn, std::string_view op_id,
                                                     std::int64_t hold_until);

[[nodiscard]] StoreResult<void> delete_outbox_op(sql::Connection& conn, std::string_view op_id);

// The ops of one item and type.
[[nodiscard]] StoreResult<void> delete_item_outbox_ops(sql::Connection& conn, std::string_view item_id,
                                                       std::int64_t type);

// When the item's media is queued for deletion, every held op and every upload parked for quota
// becomes due at once: the space it held is free now. Whether an upload was woken.
[[nodiscard]] StoreResult<bool> release_holds_for_media_delete(sql::Connection& conn, std::string_view item_id);

[[nodiscard]] StoreResult<bool> outbox_has_held_ops(sql::Connection& conn);

// The last rowid of the outbox (0 when it is empty), and the number of rows queued after one.
[[nodiscard]] StoreResult<std::int64_t> last_outbox_rowid(sql::Connection& conn);

[[nodiscard]] StoreResult<std::int64_t> outbox_rows_after(sql::Connection& conn, std::int64_t rowid);

}  // namespace zorvane::store
