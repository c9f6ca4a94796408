#include "proto/peer_records.hpp"

namespace zorvane::store {

std::uint64_t serialize_counted(const PeerOp& op) { return json::json_size(op); }

}  // namespace zorvane::store
