#pragma once
// The outbox: every local change the sync server must learn (a new text item, a pin, an unpin, a
// deletion) as one row, written inside the caller's write transaction so that the change and its
// rows commit or roll back together. Nothing here commits, locks or wakes the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"
#include "base/json.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::store {

// What the add of a text item needs (and the payload snapshot it is queued with).
struct TextItemForSync {
  static constexpr std::string_view json_name = "AddSnapshot";
  std::string text;
  std::optional<std::string> source_app;
  std::optional<std::string> source_title;
  std::int64_t created_at = 0;
  std::string preview;
  friend bool operator==(const TextItemForSync&, const TextItemForSync&) = default;
};

// {"text","source_app","source_title","created_at","preview"}, null for an absent source.
[[nodiscard]] tl::expected<std::string, std::string> encode_item_summary(const TextItemForSync& item);
[[nodiscard]] tl::expected<TextItemForSync, std::string> parse_item_summary(std::string_view json);

template <json::SelfOf<TextItemForSync> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("text", v.text), json::field("source_app", v.source_app),
                      json::field("source_title", v.source_title), json::field("created_at", v.created_at),
                      json::field("preview", v.preview));
}

class Store;

// The gate and the row. Add: only while sync is on and not paused. Pin, unpin, delete: also while
// signed out, under "last_device_id" (never while signed in but disabled or paused). Whether a
// row was inserted.
[[nodiscard]] StoreResult<bool> enqueue_outbox_op(sql::Connection& conn, OpType type, std::string_view item_id,
                                                  std::int64_t ts,
                                                  const std::optional<std::string>& payload = std::nullopt);

// A shared text item with a body, or none.
[[nodiscard]] StoreResult<std::optional<TextItemForSync>> load_text_item_for_sync(sql::Connection& conn,
                                                                                  std::string_view item_id);
// The cloud size limits of a text add (text at most 1 MiB, sealed payload and preview within the
// server's limits).
[[nodiscard]] bool fits_sync_limits(const TextItemForSync& item);

// Queues the add with its payload snapshot and marks the item queued_add.
[[nodiscard]] StoreResult<bool> enqueue_text_add(sql::Connection& conn, std::string_view item_id, std::int64_t ts,
                                                 const TextItemForSync& item);
// `enqueue_text_add` for a freshly captured item; when queued without an account hash key in the
// store, sets "hash_dirty" (the item was hashed with another key).
[[nodiscard]] StoreResult<bool> queue_captured_text_add(Store& store, sql::Connection& conn, std::string_view item_id,
                                                        std::int64_t ts, const TextItemForSync& item);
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
