// The records that carry an item's content from device to device through cloud sync, with their
// JSON forms: a text item's payload, a media item's payload (the same four fields and the media
// manifest) and the file-list digest array of a file item's preview. (The outbox's snapshot of a
// queued text add is the store's: core/store/journal/outbox.hpp.)
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/json.hpp"
#include "proto/media_manifest.hpp"

namespace zorvane::proto {

struct ItemPayload {
  std::string text;  // empty in a media item's payload
  std::optional<std::string> source_app;
  std::optional<std::string> source_title;
  std::uint64_t char_count = 0;  // Unicode scalar values of `text`; 0 for media

  // Compact JSON; fails only on text that is not valid UTF-8.
  [[nodiscard]] tl::expected<std::string, json::Error> serialize() const;
  friend bool operator==(const ItemPayload&, const ItemPayload&) = default;
};

struct MediaItemPayload {
  ItemPayload item;  // written flat, in the same object
  std::optional<MediaManifest> media;

  [[nodiscard]] tl::expected<std::string, json::Error> serialize() const;
  friend bool operator==(const MediaItemPayload&, const MediaItemPayload&) = default;
};

template <json::SelfOf<ItemPayload> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("text", v.text), json::field("source_app", v.source_app),
                      json::field("source_title", v.source_title),
                      json::field("char_count", v.char_count));
}

template <json::SelfOf<MediaItemPayload> Self>
auto json_fields(Self& v) {
  return json::fields(json::flatten(v.item), json::omit("media", v.media));
}

inline tl::expected<std::string, json::Error> ItemPayload::serialize() const {
  return json::to_json(*this);
}
inline tl::expected<std::string, json::Error> MediaItemPayload::serialize() const {
  return json::to_json(*this);
}
// The object (or the array of the four values) with only white space after it.
[[nodiscard]] inline tl::expected<ItemPayload, json::Error> text_payload_from_json(
    std::span<const std::uint8_t> bytes) {
  return json::from_json<ItemPayload>(bytes);
}
// An object only; keys other than `media` are held until the closing brace.
[[nodiscard]] inline tl::expected<MediaItemPayload, json::Error> media_payload_from_json(
    std::span<const std::uint8_t> bytes) {
  return json::from_json<MediaItemPayload>(bytes);
}
// Exactly 32 integers from 0 to 255.
[[nodiscard]] inline tl::expected<std::array<std::uint8_t, 32>, json::Error> digest_from_json(
    std::span<const std::uint8_t> bytes) {
  return json::from_json<std::array<std::uint8_t, 32>>(bytes);
}
// The compact form of a digest array, as a file item's preview carries it.
[[nodiscard]] inline std::string digest_to_json(const std::array<std::uint8_t, 32>& digest) {
  return *json::to_json(digest);  // integers only: cannot fail
}

}  // namespace zorvane::proto
