#include "proto/sync_op.hpp"

#include "proto/ids.hpp"

namespace zorvane::proto {

tl::expected<void, ProtoError> validate_op(std::string_view op_id, std::string_view device_id, std::int64_t ts,
                                           OpType type, std::string_view item_id, const SyncItem* item) {
  if (!is_valid_id(op_id)) return tl::unexpected(ProtoError::invalid("op_id"));
  if (!is_valid_id(device_id)) return tl::unexpected(ProtoError::invalid("op device_id"));
  if (!is_valid_id(item_id)) return tl::unexpected(ProtoError::invalid("op item_id"));
  if (ts < 0) return tl::unexpected(ProtoError::invalid("op ts"));
  switch (type) {
    case OpType::Add:
      break;
    case OpType::Pin:
    case OpType::Unpin:
    case OpType::Delete:
      if (item) return tl::unexpected(ProtoError::invalid("only add may carry item"));
      return {};
    case OpType::Unknown:
    default:
      return tl::unexpected(ProtoError::invalid("op type"));
  }
  if (!item) return {};
  if (auto r = item->validate(); !r) return r;
  if (item->id != item_id) return tl::unexpected(ProtoError::invalid("item.id must equal item_id"));
  if (item->device_id != device_id) return tl::unexpected(ProtoError::invalid("item.device_id must equal device_id"));
  return {};
}

tl::expected<void, ProtoError> validate_server_op(const ServerOpWire& op) {
  return validate_op(op.op_id, op.device_id, op.ts, op.type, op.item_id, op.item ? &*op.item : nullptr);
}

}  // namespace zorvane::proto
