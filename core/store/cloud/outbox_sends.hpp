#pragma once
// What the cloud engine's send of the outbox reads and writes: the pending rows of a batch, the
// holds of a full cloud, and the rows an acknowledgement or a remote operation settles. Each runs
// on the caller's connection, inside the caller's transaction when it writes; nothing here checks
// the sync session or commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

// One row waiting to be sent: its body, its payload snapshot (none for an add that has none) and
// whether it is held for a full cloud.
struct PendingOutboxRow {
  std::string op_id;
  sql::Bytes body;
  std::optional<std::string> payload;
  bool held = false;
};

}  // namespace zorvane::store
