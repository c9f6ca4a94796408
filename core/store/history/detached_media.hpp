#pragma once
// Detached media records: before the sync reset that leaves an account, each remote-only media
// item (no local bytes, only its `media_remote` rows) is copied into one key-value record
// "detached_media/<account id>/<item id>", so that signing in to the same account again can bring
// the chosen items back. Every operation runs inside the caller's write transaction.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"
#include "base/json.hpp"

namespace zorvane::store {

inline constexpr std::string_view kDetachedMediaPrefix = "detached_media/";

// One record's value. `items` are the item's media_remote wire records (SyncItem objects) exactly
// as stored; the synced-item inserts read them.
struct ItemSnapshot {
  static constexpr std::string_view json_name = "Placeholder";
  std::optional<std::int64_t> pinned_at;
  std::int64_t last_used_at = 0;
  std::vector<json::Value> items;
};

// A wire record's "id" and "kind" members (empty when missing or not texts).
[[nodiscard]] std::string wire_item_id(const json::Value& wire);
[[nodiscard]] std::string wire_item_kind(const json::Value& wire);

template <json::SelfOf<ItemSnapshot> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("pinned_at", v.pinned_at), json::field("last_used_at", v.last_used_at),
                      json::field("items", v.items));
}

// A record's bytes as an ItemSnapshot; unreadable JSON is a Serialization error.
[[nodiscard]] StoreResult<ItemSnapshot> parse_item_snapshot(std::span<const std::uint8_t> bytes);

// What inserting one SyncItem of a record did, as the synced-item inserts count it.
struct RestoreInsert {
  bool inserted = false;  // a new item was added
  bool changed = false;   // the history changed (a new item, or one merged into a duplicate)
};
// Inserts one image ("image") or file ("file") wire record of a record, with the restore flag set.
using RestoreItemInserter = std::function<StoreResult<RestoreInsert>(sql::Connection&, const json::Value&)>;

}  // namespace zorvane::store
