#include "desktop/ipc/query_filters.hpp"

#include "base/expected_macros.hpp"
#include "desktop/ipc/args.hpp"

namespace zorvane::desktop::ipc {

namespace {

constexpr std::string_view kFiltersName = "struct QueryFilters";

// A string or null (absent).
tl::expected<std::optional<std::string>, std::string> opt_text(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (const auto* s = v.as_string()) return *s;
  return tl::unexpected("invalid type: " + describe_json(v) + ", expected a string");
}

// A signed 64-bit integer or null (absent).
tl::expected<std::optional<std::int64_t>, std::string> opt_i64(const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind()) {
    case K::Null: return std::nullopt;
    case K::I64: return *v.as_i64();
    case K::U64:
      if (auto n = v.as_i64()) return *n;
      return tl::unexpected("invalid value: " + describe_json(v) + ", expected i64");
    default: return tl::unexpected("invalid type: " + describe_json(v) + ", expected i64");
  }
}

}  // namespace

tl::expected<QueryFilters, std::string> read_query_filters(const json::Value& v) {
  QueryFilters f;
  auto set = [&](std::size_t slot, const json::Value& x) -> tl::expected<void, std::string> {
    if (slot < 2) {
      ZV_ASSIGN_OR_RETURN(auto t, opt_text(x));
      (slot == 0 ? f.source_app : f.device_id) = std::move(t);
    } else {
      ZV_ASSIGN_OR_RETURN(auto n, opt_i64(x));
      (slot == 2 ? f.since_ms : f.until_ms) = n;
    }
    return {};
  };
  static constexpr std::string_view kKeys[] = {"sourceApp", "deviceId", "sinceMs", "untilMs"};
  if (const auto* o = v.as_object()) {
    bool seen[4] = {false, false, false, false};
    for (const auto& [key, x] : *o) {
      for (std::size_t i = 0; i < 4; ++i) {
        if (key != kKeys[i]) continue;
        if (seen[i]) return tl::unexpected("duplicate field `" + key + "`");
        seen[i] = true;
        ZV_TRY(set(i, x));
      }
    }
    return f;
  }
  if (const auto* a = v.as_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i == 4) return tl::unexpected("invalid length " + std::to_string(a->size()) + ", expected fewer elements in array");
      ZV_TRY(set(i, (*a)[i]));
    }
    if (a->size() < 4)
      return tl::unexpected("invalid length " + std::to_string(a->size()) + ", expected " + std::string(kFiltersName) +
                            " with 4 elements");
    return f;
  }
  return tl::unexpected("invalid type: " + describe_json(v) + ", expected " + std::string(kFiltersName));
}

}  // namespace zorvane::desktop::ipc
