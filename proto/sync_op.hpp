// The cloud operation: its type and the checks every operation crossing the sync server's wire must
// pass before it is applied.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "proto/error.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::proto {

// Stored in the outbox as 1..4 and written as "add", "pin", "unpin", "delete". A word this version
// does not know reads as Unknown and writes back as "unknown".
enum class OpType : std::uint8_t { Add = 1, Pin = 2, Unpin = 3, Delete = 4, Unknown = 0 };

// One operation as pulled from the server. `seq` is the server's position of it; no check reads it.
struct ServerOpWire {
  static constexpr std::string_view json_name = "ServerOpWire";
  std::uint64_t seq = 0;
  std::string op_id;
  std::string device_id;
  std::int64_t ts = 0;
  OpType type = OpType::Unknown;
  std::string item_id;
  std::optional<SyncItem> item;  // absent and null both mean none
  friend bool operator==(const ServerOpWire&, const ServerOpWire&) = default;
};

template <json::SelfOf<ServerOpWire> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("seq", v.seq), json::field("op_id", v.op_id),
                      json::field("device_id", v.device_id), json::field("ts", v.ts), json::field("type", v.type),
                      json::field("item_id", v.item_id), json::omit("item", v.item));
}

// Ids, time and type of one operation, and for an add that carries its item: the item's own check
// (not its blob check) and that it names the same item and device. An add without an item passes.
[[nodiscard]] tl::expected<void, ProtoError> validate_op(std::string_view op_id, std::string_view device_id,
                                                         std::int64_t ts, OpType type, std::string_view item_id,
                                                         const SyncItem* item);

[[nodiscard]] tl::expected<void, ProtoError> validate_server_op(const ServerOpWire& op);

}  // namespace zorvane::proto

template <>
struct zorvane::json::EnumWords<zorvane::proto::OpType> {
  using T = zorvane::proto::OpType;
  static constexpr std::array words{std::pair{T::Add, std::string_view("add")}, std::pair{T::Pin, std::string_view("pin")},
                                    std::pair{T::Unpin, std::string_view("unpin")},
                                    std::pair{T::Delete, std::string_view("delete")}};
  static constexpr T catch_all = T::Unknown;
};
