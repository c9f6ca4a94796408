// The records that cloud media sync stores beside the operation log: why a file set is not synced,
// the upload plan of a file set, and the text form of a 32-byte content digest.
//
// All functions are pure; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/store/settings.hpp"
#include "base/json.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::sync {

// Why a file set is not synced. Tagged by "reason"; the variants' keys are camelCase. Stored in a
// media upload's failure column and shown in the UI's media state.
struct FileSyncRejection {
  static constexpr std::string_view json_name = "FileSyncRejection";
  struct Missing {
    static constexpr std::string_view json_word = "missing";
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Unsupported {
    static constexpr std::string_view json_word = "unsupported";
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct TooMany {
    static constexpr std::string_view json_word = "too_many";
    friend bool operator==(const TooMany&, const TooMany&) = default;
  };
  struct Filtered {
    static constexpr std::string_view json_word = "filtered";
    std::string suffix;
    store::FileSyncFilter mode;
    friend bool operator==(const Filtered&, const Filtered&) = default;
  };
  struct TooLarge {
    static constexpr std::string_view json_word = "too_large";
    std::uint64_t observed_bytes;
    std::optional<std::uint64_t> limit_bytes;  // written as null when none
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  struct Changing {
    static constexpr std::string_view json_word = "changing";
    friend bool operator==(const Changing&, const Changing&) = default;
  };
  struct ServerRejected {
    static constexpr std::string_view json_word = "server_rejected";
    friend bool operator==(const ServerRejected&, const ServerRejected&) = default;
  };
  std::variant<Missing, Unsupported, TooMany, Filtered, TooLarge, Changing, ServerRejected> reason;

  // The stored form: its own object, {"reason":"…",…}.
  [[nodiscard]] tl::expected<std::string, json::Error> serialize() const;
  [[nodiscard]] static tl::expected<FileSyncRejection, json::Error> deserialize(std::string_view text);
  friend bool operator==(const FileSyncRejection&, const FileSyncRejection&) = default;
};

// Appends the refusal's members ("reason" and the variant's keys) into an object another writer has
// opened and will close; `first` tells whether that object has no member yet. On failure out is
// left as it was.
[[nodiscard]] tl::expected<void, json::Error> append_file_sync_rejection(std::string& out, bool first,
                                                                         const FileSyncRejection& r);

// The upload plan of a file set: the item its add will carry and one check value per upload block.
struct FilePlan {
  static constexpr std::string_view json_name = "FilePlan";
  proto::SyncItem wire;
  std::vector<std::array<std::uint8_t, 32>> checks;  // each written as 32 integers 0-255

  [[nodiscard]] static tl::expected<FilePlan, json::Error> from_json(std::string_view text);
  friend bool operator==(const FilePlan&, const FilePlan&) = default;
};

// The content digest text: "[" the 32 bytes in decimal, "," between them, "]" (65 to 129 bytes).
[[nodiscard]] std::string format_bytes32_list(std::span<const std::uint8_t, 32> digest);
// Reads it back: an array of exactly 32 integers 0-255, white space allowed around tokens.
[[nodiscard]] tl::expected<std::array<std::uint8_t, 32>, json::Error> parse_bytes32_list(std::string_view text);

template <json::SelfOf<FileSyncRejection::Filtered> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("suffix", v.suffix), json::field("mode", v.mode));
}
template <json::SelfOf<FileSyncRejection::TooLarge> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("observedBytes", v.observed_bytes), json::field("limitBytes", v.limit_bytes));
}
template <json::SelfOf<FileSyncRejection> Self>
auto json_tagged(Self& v) {
  return json::tagged("reason", v.reason);
}
template <json::SelfOf<FilePlan> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("wire", v.wire), json::field("checks", v.checks));
}

}  // namespace zorvane::sync
