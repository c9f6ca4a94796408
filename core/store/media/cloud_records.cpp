/*
 * Turns file sync records and 32-byte digests into JSON text and back, handing errors of the JSON
 * layer to the caller.
 */
#include "core/store/media/cloud_records.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>
#include <string>

#include "base/expected_macros.hpp"

namespace zorvane::sync {

tl::expected<std::string, json::Error> FileSyncRejection::serialize() const {
  std::string out;
  out.reserve(128);
  ZV_TRY(json::write_json(out, *this));
  return out;
}

tl::expected<FileSyncRejection, json::Error> FileSyncRejection::deserialize(std::string_view text) {
  return json::from_json<FileSyncRejection>(text);
}

tl::expected<void, json::Error> append_file_sync_rejection(std::string& out, bool first, const FileSyncRejection& r) {
  // Serialized before out is touched, so a failure leaves no stray comma behind.
  ZV_ASSIGN_OR_RETURN(auto text, r.serialize());
  // The object form without its braces: {"reason":…} gives "reason":….
  if (!first) out.push_back(',');
  // Starts after the opening brace and stops before the closing one: for {"reason":1}, 12
  // characters long, it copies 10 from index 1.
  out.append(text, 1, text.size() - 2);
  return {};
}

tl::expected<FilePlan, json::Error> FilePlan::from_json(std::string_view text) {
  return json::from_json<FilePlan>(text);
}


std::string format_bytes32_list(std::span<const std::uint8_t, 32> digest) {
  // Copied into an array, the same type that parse_bytes32_list reads back.
  std::array<std::uint8_t, 32> a{};
  std::copy(digest.begin(), digest.end(), a.begin());
  // Integers only: the writer cannot fail.
  return json::to_json(a).value_or(std::string());
}

tl::expected<std::array<std::uint8_t, 32>, json::Error> parse_bytes32_list(std::string_view text) {
  return json::from_json<std::array<std::uint8_t, 32>>(text);
}

}  // namespace zorvane::sync
