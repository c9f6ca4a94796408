// The sync server's item record and the checks every item crossing the wire must pass before it
// is stored, sealed or opened.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "proto/error.hpp"

namespace zorvane::proto {

// `Unknown` stands for a kind word this version does not know; every check refuses it.
enum class ItemKind : std::uint8_t { Text, Image, File, Unknown };

// An item with its media, as the server stores and returns it. Its JSON form is an object only (no
// array form): the nine item keys, then "blob_ids" (left out when empty; null refused) and "thumb"
// (left out when none). Without media it is exactly the form of the plain item record.
struct SyncItem {
  static constexpr std::string_view json_name = "MediaSyncItem";
  static constexpr bool json_object_only = true;
  std::string id;
  ItemKind kind = ItemKind::Text;
  std::vector<std::uint8_t> hash;
  std::string device_id;
  std::int64_t created_at = 0;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> payload;  // envelope bytes
  std::vector<std::uint8_t> preview;  // envelope bytes
  std::optional<std::string> blob_id;
  std::vector<std::string> blob_ids;
  std::optional<std::vector<std::uint8_t>> thumb;  // envelope bytes

  // Ids, kind, hash length, time, sizes and the two envelopes.
  [[nodiscard]] tl::expected<void, ProtoError> validate() const;
  // Blob ids and the thumbnail envelope.
  [[nodiscard]] tl::expected<void, ProtoError> validate_blobs() const;
  [[nodiscard]] tl::expected<void, ProtoError> validate_all() const;

  // One whole item text (a stored item record); the error is the JSON reader's.
  [[nodiscard]] static tl::expected<SyncItem, json::Error> from_json(std::string_view text);
  friend bool operator==(const SyncItem&, const SyncItem&) = default;
};

template <json::SelfOf<SyncItem> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("kind", v.kind), json::field("hash", v.hash),
                      json::field("device_id", v.device_id), json::field("created_at", v.created_at),
                      json::field("size", v.size), json::field("payload", v.payload),
                      json::field("preview", v.preview), json::field("blob_id", v.blob_id),
                      json::omit_empty("blob_ids", v.blob_ids), json::omit("thumb", v.thumb));
}

inline constexpr std::size_t kMaxPreviewBytes = 2048;
inline constexpr std::size_t kMaxItemBytes = 0x180000;  // payload + preview + hash (+ thumbnail)
inline constexpr std::size_t kMaxBlobIds = 256;
inline constexpr std::size_t kMaxThumbBytes = 0xC000;

// The cheap shape test of an envelope: longer than 40 bytes and version byte 0.
[[nodiscard]] tl::expected<void, ProtoError> check_envelope_shape(
    std::span<const std::uint8_t> bytes) noexcept;

}  // namespace zorvane::proto

// The kind's wire words; a word this version does not know reads as Unknown.
template <>
struct zorvane::json::EnumWords<zorvane::proto::ItemKind> {
  static constexpr std::array words{
      std::pair{zorvane::proto::ItemKind::Text, std::string_view("text")},
      std::pair{zorvane::proto::ItemKind::Image, std::string_view("image")},
      std::pair{zorvane::proto::ItemKind::File, std::string_view("file")},
  };
  static constexpr zorvane::proto::ItemKind catch_all = zorvane::proto::ItemKind::Unknown;
};
