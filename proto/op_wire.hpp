#pragma once
// The cloud operation record: the outbox's `body` column, and each operation a post sends the sync
// server. (The snapshot of a queued text add, the `payload` column, is the outbox's own:
// core/store/journal/outbox.hpp.)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "proto/sync_op.hpp"

namespace zorvane::store {

// Stored in outbox.type as 1..4; written in bodies as "add", "pin", "unpin", "delete".
using OpType = proto::OpType;

[[nodiscard]] constexpr std::int64_t op_type_code(OpType t) { return static_cast<std::int64_t>(t); }

// One operation on one item. `item`, when present, is the item object exactly as it was read (a
// media add carries more keys than a text item), so that rewriting a body keeps it whole.
struct OpWire {
  static constexpr std::string_view json_name = "OpWire";
  std::string op_id;
  std::string device_id;
  std::int64_t ts = 0;
  OpType type = OpType::Unknown;
  std::string item_id;
  std::optional<json::Value> item;
  friend bool operator==(const OpWire&, const OpWire&) = default;
};

// The JSON object {"op_id","device_id","ts","type","item_id"[,"item"]}. Fails only for text that is
// not valid UTF-8.
[[nodiscard]] tl::expected<std::string, std::string> write_op_wire(const OpWire& op);
// Reads a body; the error is the JSON reader's text.
[[nodiscard]] tl::expected<OpWire, std::string> parse_op_wire(std::string_view body);

template <json::SelfOf<OpWire> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("op_id", v.op_id), json::field("device_id", v.device_id), json::field("ts", v.ts),
                      json::field("type", v.type), json::field("item_id", v.item_id), json::omit("item", v.item));
}

}  // namespace zorvane::store
