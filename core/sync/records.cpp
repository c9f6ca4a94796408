/*
 * Turns server answers and stream messages into records, and writes the push body and the client
 * ping. The from_json functions pass the whole text to the generic json::from_json with their own
 * type, so what a record accepts is decided by its declaration and not here. Failures come back as
 * json::Error values for the caller to handle.
 */
#include <string>

#include "base/expected_macros.hpp"
#include "core/sync/ops_records.hpp"
#include "core/sync/pair_records.hpp"
#include "core/sync/server_records.hpp"
#include "core/sync/stream_messages.hpp"

namespace zorvane::sync {

// Compares whole names exactly, case included, in a linear search; an empty list has no feature.
bool ServerInfo::has_feature(std::string_view f) const noexcept {
  for (const auto& x : features) {
    if (x == f) return true;
  }
  return false;
}

tl::expected<ServerInfo, json::Error> ServerInfo::from_json(std::string_view body) {
  return json::from_json<ServerInfo>(body);
}
tl::expected<MediaServerInfo, json::Error> MediaServerInfo::from_json(std::string_view body) {
  return json::from_json<MediaServerInfo>(body);
}
tl::expected<ErrorBody, json::Error> ErrorBody::from_json(std::string_view body) {
  return json::from_json<ErrorBody>(body);
}
tl::expected<Body, json::Error> Body::from_json(std::string_view body) { return json::from_json<Body>(body); }

// Gives only the category and position. The error's own message is left out; it can quote values
// from the body, as in `invalid type: string "op"`.
std::string malformed_json_message(const json::Error& e) {
  return "malformed JSON (" + std::string(json::category_name(e.category)) + ") at line " + std::to_string(e.line) +
         " column " + std::to_string(e.column);
}

// Returns none for any body that does not read as Body, so an answer in another format is not an
// error here.
std::optional<std::string> read_error_code_text(std::string_view body) {
  auto b = Body::from_json(body);
  if (!b) return std::nullopt;
  return std::move(b->error.code);
}

tl::expected<DeviceTokenResponse, json::Error> DeviceTokenResponse::from_json(std::string_view body) {
  return json::from_json<DeviceTokenResponse>(body);
}
tl::expected<DeviceSessionResponse, json::Error> DeviceSessionResponse::from_json(std::string_view body) {
  return json::from_json<DeviceSessionResponse>(body);
}
tl::expected<RecoveryJoinResponse, json::Error> RecoveryJoinResponse::from_json(std::string_view body) {
  return json::from_json<RecoveryJoinResponse>(body);
}
tl::expected<DeviceListResponse, json::Error> DeviceListResponse::from_json(std::string_view body) {
  return json::from_json<DeviceListResponse>(body);
}
tl::expected<AccountUsageResponse, json::Error> AccountUsageResponse::from_json(std::string_view body) {
  return json::from_json<AccountUsageResponse>(body);
}

tl::expected<PostOpsRequest, json::Error> PostOpsRequest::from_json(std::string_view body) {
  return json::from_json<PostOpsRequest>(body);
}
tl::expected<std::string, json::Error> write_post_ops_request(std::span<const OpWire> ops) {
  // Written element by element so that the caller's list is not copied.
  std::string out = "{\"ops\":[";
  // Tracks the first element so that commas stand only between operations; an empty list gives
  // {"ops":[]}.
  bool first = true;
  for (const OpWire& op : ops) {
    if (!first) out.push_back(',');
    first = false;
    // A failed write ends the function with that error, and the half-built text is dropped, so a
    // caller never gets a partial body.
    ZV_TRY(json::write_json(out, op));
  }
  out += "]}";
  return out;
}
tl::expected<PostOpsResponse, json::Error> PostOpsResponse::from_json(std::string_view body) {
  return json::from_json<PostOpsResponse>(body);
}
tl::expected<GetOpsResponseWire, json::Error> GetOpsResponseWire::from_json(std::string_view body) {
  return json::from_json<GetOpsResponseWire>(body);
}

tl::expected<ServerMsg, json::Error> ServerMsg::from_json(std::string_view text) {
  return json::from_json<ServerMsg>(text);
}
// The empty fallback only satisfies the type.
std::string client_ping_text() {
  // Plain ASCII: the writer cannot fail.
  return json::to_json(ClientMsg{}).value_or(std::string());
}

tl::expected<PairSessionResponse, json::Error> PairSessionResponse::from_json(std::string_view body) {
  return json::from_json<PairSessionResponse>(body);
}
tl::expected<DeviceInfo, json::Error> DeviceInfo::from_json(std::string_view body) {
  return json::from_json<DeviceInfo>(body);
}

}  // namespace zorvane::sync
