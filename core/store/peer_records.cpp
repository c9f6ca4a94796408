/*
 * Measures an op by its JSON size and copies five of its fields into normalized OpFields.
 */
#include "core/store/peer_records.hpp"

namespace zorvane::store {

std::uint64_t serialize_counted(const PeerOp& op) { return json::json_size(op); }

OpFields op_fields_of(const PeerOp& op) {
  return normalized_op_fields(OpFields{op.op_id, op.item_id, op.ids, op.ts, op.kind});
}

}  // namespace zorvane::store
