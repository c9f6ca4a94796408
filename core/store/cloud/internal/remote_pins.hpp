#pragma once
// How an item id the sync server knows maps to a local item, and how the server's pins, unpins and
// deletes are recorded against it. All run on the caller's write connection inside its transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/store/store_error.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// The local item that stands for a server id: a text item by its own id; an image or file item by
// its own id only when the account knows it; otherwise the item holding the id as an alias.
[[nodiscard]] StoreResult<std::optional<std::string>> resolve_item_alias(sql::Connection& conn, std::string_view id);

// -1 clears the pin. Whether the row changed.
[[nodiscard]] StoreResult<bool> set_item_pinned_at(sql::Connection& conn, std::string_view id, std::int64_t pin);

// Whether a pin or unpin of the item or one of its aliases is queued and not yet sent.
[[nodiscard]] StoreResult<bool> has_pending_pin_op(sql::Connection& conn, std::string_view local_id);

// Records a pin (or unpin) the server numbered `seq`; a queued local pin or unpin wins locally. An
// older one of this device's own (`own`) restores the newest applied state. Whether pinned_at changed.
[[nodiscard]] StoreResult<bool> merge_remote_pin(sql::Connection& conn, std::string_view local_id, bool pin,
                                                 std::int64_t ts, std::int64_t seq, bool own);

// Raises the id's recorded delete sequence (never lowers it).
[[nodiscard]] StoreResult<void> mark_deleted_seq(sql::Connection& conn, std::string_view id, std::int64_t seq);

}  // namespace zorvane::store
