#pragma once
// The outbox: every local change the sync server must learn (a new text item, a pin, an unpin, a
// deletion) as one row, written inside the caller's write transaction so that the change and its
// rows commit or roll back together. Nothing here commits, locks or wakes the engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/store/store_error.hpp"
#include "base/json.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::store {

// The largest text the sync server takes, in bytes.
inline constexpr std::size_t kMaxCloudTextBytes = 1'048'576;

// The cloud size check of a new text item's payload.
[[nodiscard]] bool text_payload_fits(std::string_view text, const std::optional<std::string>& source_app,
                                     const std::optional<std::string>& source_title, std::string_view preview);

// What the add of a text item needs (and the payload snapshot it is queued with).
struct TextItemForSync {
  static constexpr std::string_view json_name = "AddSnapshot";
  std::string text;
  std::optional<std::string> source_app;
  std::optional<std::string> source_title;
  std::int64_t created_at = 0;
  std::string preview;
  friend bool operator==(const TextItemForSync&, const TextItemForSync&) = default;
};

// {"text","source_app","source_title","created_at","preview"}, null for an absent source.
[[nodiscard]] tl::expected<std::string, std::string> encode_item_summary(const TextItemForSync& item);
[[nodiscard]] tl::expected<TextItemForSync, std::string> parse_item_summary(std::string_view json);

template <json::SelfOf<TextItemForSync> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("text", v.text), json::field("source_app", v.source_app),
                      json::field("source_title", v.source_title), json::field("created_at", v.created_at),
                      json::field("preview", v.preview));
}

class Store;

// The cloud size limits of a text add (text at most 1 MiB, sealed payload and preview within the
// server's limits).
[[nodiscard]] bool fits_sync_limits(const TextItemForSync& item);

}  // namespace zorvane::store
