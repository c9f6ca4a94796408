// The `filters` argument of `query`, read from the page's JSON in its object or array form.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace zorvane::desktop::ipc {

// The `filters` argument of `query`.
struct QueryFilters {
  std::optional<std::string> source_app;
  std::optional<std::string> device_id;
  std::optional<std::int64_t> since_ms;
  std::optional<std::int64_t> until_ms;
  friend bool operator==(const QueryFilters&, const QueryFilters&) = default;
};

// Reads the filters from an object (by key, other keys skipped, a repeated key refused) or an
// array (by position, exactly four elements). The error is the reader's description.
[[nodiscard]] tl::expected<QueryFilters, std::string> read_query_filters(const json::Value& v);

}  // namespace zorvane::desktop::ipc
