#pragma once
// The outbox operations of the journal over a connection, transaction or statement, for the store's
// own files; the records and the `Store&` functions are in core/store/journal/outbox.hpp.

#include "core/store/journal/outbox.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// The gate and the row. Add: only while sync is on and not paused. Pin, unpin, delete: also while
// signed out, under "last_device_id" (never while signed in but disabled or paused). Whether a
// row was inserted.
[[nodiscard]] StoreResult<bool> enqueue_outbox_op(sql::Connection& conn, OpType type, std::string_view item_id,
                                                  std::int64_t ts,
                                                  const std::optional<std::string>& payload = std::nullopt);

// A shared text item with a body, or none.
[[nodiscard]] StoreResult<std::optional<TextItemForSync>> load_text_item_for_sync(sql::Connection& conn,
                                                                                  std::string_view item_id);

// Queues the add with its payload snapshot and marks the item queued_add.
[[nodiscard]] StoreResult<bool> enqueue_text_add(sql::Connection& conn, std::string_view item_id, std::int64_t ts,
                                                 const TextItemForSync& item);

// `enqueue_text_add` for a freshly captured item; when queued without an account hash key in the
// store, sets "hash_dirty" (the item was hashed with another key), unless the settings are unread
// (`Store::settings_unread`): `kv` is then not written. Runs under the writer, so the caller reads
// `settings_unread` before it takes the writer (the settings lock comes first).
[[nodiscard]] StoreResult<bool> queue_captured_text_add(const Store& store, sql::Connection& conn,
                                                        std::string_view item_id, std::int64_t ts,
                                                        const TextItemForSync& item, bool settings_unread);

// Whether the item's add is queued, was sent, or will be sent without further action.
[[nodiscard]] StoreResult<bool> item_add_is_covered(sql::Connection& conn, std::string_view item_id);

// Queues the add of a never-synced shared text item that fits the limits.
[[nodiscard]] StoreResult<bool> ensure_text_add_queued(sql::Connection& conn, std::string_view item_id,
                                                       std::int64_t ts);

// Queues a pin (pinned) or unpin for the item's aliases and, where the server knows it, the item.
[[nodiscard]] StoreResult<void> record_item_op(sql::Connection& conn, std::string_view item_id, bool pinned,
                                               std::int64_t ts);

// The id (an item or one of its aliases) is removed here. Whether a delete was queued; when not,
// the caller marks the id with `mark_item_user_removed`.
[[nodiscard]] StoreResult<bool> record_item_removal(sql::Connection& conn, std::string_view id, std::int64_t ts,
                                                    bool media);

// Rewrites the device id of every readable pending body; the number of rows changed.
[[nodiscard]] StoreResult<std::uint64_t> rewrite_outbox_device(sql::Connection& conn, std::string_view device_id);

}  // namespace zorvane::store
