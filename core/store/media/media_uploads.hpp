#pragma once
// The rows of media_upload as the cloud's upload loop moves them through their states, and the
// outbox rows that go with them. Each runs inside the caller's transaction; none commits, checks
// the sync session or wakes anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

// The single-column changes of a row: ?1 its op id, ?2 the value.
enum class UploadRowChange : std::uint8_t {
  Requeue,         // state = value, without plan or blocks done
  State,           // state = value
  StateCounted,    // state = value, one more change seen
  Blocks,          // blocks_done = value
  Reset,           // state = value, to be repaired, no blocks done
  Plan,            // plan = value, 'uploading' from the first block, no failure or quota wait
  RetryAt,         // retry_at = value
};
using UploadRowValue = std::variant<std::string, std::int64_t, sql::Bytes>;

// The row the upload loop takes next at `now_ms`: retries that are due, failed rows whose quota
// wait is over while their kind is synced, image rows only when `images_allowed` (their clean-ups
// always), clean-ups and replans first.
struct UploadRow {
  std::string item_id;
  std::string op_id;
  std::string state;
  std::optional<sql::Bytes> plan;
  bool repair = false;
  std::int64_t kind = 2;
  std::int64_t changes = 0;
};

}  // namespace zorvane::store
