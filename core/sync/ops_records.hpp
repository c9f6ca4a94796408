// The records of the operation log exchange: the push body and its answer, and one page of the
// pull. Read and written by the client and by the test server through the same JSON forms.
//
// Readers take a whole answer body (see server_records.hpp for the shared rules). A record may also
// come as the array of its values; "item" of an operation may then be left off. An operation type
// this version does not know reads as OpType::Unknown, which validate_server_op refuses later, so a
// page with a newer type still reads.
//
// All functions are pure; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "proto/op_wire.hpp"
#include "proto/sync_item.hpp"
#include "proto/sync_op.hpp"

namespace zorvane::sync {

using proto::OpType;
using proto::ServerOpWire;
using proto::SyncItem;
using MediaSyncItem = proto::SyncItem;
using store::OpWire;

// The body of POST /v0/ops: {"ops":[…]} in the caller's order, compact.
struct PostOpsRequest {
  static constexpr std::string_view json_name = "PostOpsRequest";
  std::vector<OpWire> ops;

  [[nodiscard]] static tl::expected<PostOpsRequest, json::Error> from_json(std::string_view body);
  friend bool operator==(const PostOpsRequest&, const PostOpsRequest&) = default;
};

// Writes the push body. Fails only for text that is not valid UTF-8.
[[nodiscard]] tl::expected<std::string, json::Error> write_post_ops_request(std::span<const OpWire> ops);

// One pushed operation's outcome.
struct OpResult {
  static constexpr std::string_view json_name = "OpResult";
  std::string op_id;
  std::uint64_t seq = 0;
  bool dup = false;  // the server already held this operation
  friend bool operator==(const OpResult&, const OpResult&) = default;
};

// The answer of POST /v0/ops: one result per pushed operation and the log's head after the push.
struct PostOpsResponse {
  static constexpr std::string_view json_name = "PostOpsResponse";
  std::vector<OpResult> results;
  std::uint64_t head_seq = 0;

  [[nodiscard]] static tl::expected<PostOpsResponse, json::Error> from_json(std::string_view body);
  friend bool operator==(const PostOpsResponse&, const PostOpsResponse&) = default;
};

// The answer of GET /v0/ops: one page of the log in the server's order.
struct GetOpsResponseWire {
  static constexpr std::string_view json_name = "GetOpsResponseWire";
  std::vector<ServerOpWire> ops;
  std::uint64_t head_seq = 0;
  bool has_more = false;

  [[nodiscard]] static tl::expected<GetOpsResponseWire, json::Error> from_json(std::string_view body);
  friend bool operator==(const GetOpsResponseWire&, const GetOpsResponseWire&) = default;
};

template <json::SelfOf<PostOpsRequest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("ops", v.ops));
}
template <json::SelfOf<OpResult> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("op_id", v.op_id), json::field("seq", v.seq), json::field("dup", v.dup));
}
template <json::SelfOf<PostOpsResponse> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("results", v.results), json::field("head_seq", v.head_seq));
}
template <json::SelfOf<GetOpsResponseWire> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("ops", v.ops), json::field("head_seq", v.head_seq),
                      json::field("has_more", v.has_more));
}

}  // namespace zorvane::sync
