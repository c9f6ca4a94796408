// The panel's and the privacy page's history records: the row `HistoryRowDto` (its kind keys
// last), the page of `query`, the preview of `get_payload`, the application and filter entries,
// and the one argument record the history commands read, `QueryFilters`. Keys in the listed
// order; an omitted key leaves no trace, an absent value of an always-written key is null. Pure
// values and functions, any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/store/history/items.hpp"
#include "core/store/store.hpp"
#include "base/json.hpp"

namespace zorvane::desktop::ipc {

// The word of a category code; a stored code outside the enumeration is "text".
[[nodiscard]] std::string_view category_word(store::CategoryCode code) noexcept;

struct HistoryRowDto {
  std::string id;
  std::string category;
  std::string preview;
  std::uint64_t char_count = 0;
  std::optional<std::string> source_app;
  std::optional<std::string> source_app_name;
  std::optional<std::string> source_app_icon_hint;
  bool pinned = false;
  std::int64_t last_used_at = 0;
  std::int64_t created_at = 0;
  std::string device_id;
  bool is_local = true;
  std::optional<std::string> device_name;
  std::optional<std::string> device_platform;
  bool has_rich = false;
  // The kind keys: "text" has none; "image" width, height, byteSize; "file" fileCount,
  // firstName, firstIsDir, byteSize (when known), byteSizePartial (when true).
  std::string kind;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> file_count;
  std::optional<std::string> first_name;
  std::optional<bool> first_is_dir;
  std::optional<std::uint64_t> byte_size;
  bool byte_size_partial = false;
  friend bool operator==(const HistoryRowDto&, const HistoryRowDto&) = default;
};

template <json::SelfOf<HistoryRowDto> Self>
auto json_fields(Self& v) {
  return json::fields(
      json::field("id", v.id), json::field("category", v.category), json::field("preview", v.preview),
      json::field("charCount", v.char_count), json::field("sourceApp", v.source_app),
      json::omit("sourceAppName", v.source_app_name), json::omit("sourceAppIconHint", v.source_app_icon_hint),
      json::field("pinned", v.pinned), json::field("lastUsedAt", v.last_used_at),
      json::field("createdAt", v.created_at), json::field("deviceId", v.device_id), json::field("isLocal", v.is_local),
      json::omit("deviceName", v.device_name), json::omit("devicePlatform", v.device_platform),
      json::omit_default("hasRich", v.has_rich, false), json::field("kind", v.kind), json::omit("width", v.width),
      json::omit("height", v.height), json::omit("fileCount", v.file_count), json::omit("firstName", v.first_name),
      json::omit("firstIsDir", v.first_is_dir), json::omit("byteSize", v.byte_size),
      json::omit_default("byteSizePartial", v.byte_size_partial, false));
}

// The application lookup: the full path of the application's executable, or nothing. Until the
// lookup of installed applications is wired it finds nothing.
using AppPathLookup = std::function<std::optional<std::string>(std::string_view app_id)>;

// The row of one listed item, without its device name and platform.
[[nodiscard]] HistoryRowDto row_from_history_item(const store::HistoryItem& item, const AppPathLookup& lookup = {});
// This device's name and platform for a local row; `remote` (the remembered name and platform of
// another device, when known) for any other.
void fill_row_device(HistoryRowDto& row, const store::LocalDevice& local,
                     const std::function<std::optional<std::pair<std::string, std::string>>(std::string_view)>& remote);

struct QueryResultDto {
  std::vector<HistoryRowDto> items;
  std::uint64_t total = 0;
  friend bool operator==(const QueryResultDto&, const QueryResultDto&) = default;
};
template <json::SelfOf<QueryResultDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("items", v.items), json::field("total", v.total));
}

struct PayloadFileDto {
  std::string path;
  std::string name;
  bool is_dir = false;
  bool exists = false;
  friend bool operator==(const PayloadFileDto&, const PayloadFileDto&) = default;
};
template <json::SelfOf<PayloadFileDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("path", v.path), json::field("name", v.name), json::field("isDir", v.is_dir),
                      json::field("exists", v.exists));
}

// The JSON form of a paste payload, the answer of `get_payload`.
struct PayloadText {
  static constexpr std::string_view json_word = "text";
  std::string id;
  std::string text;
  friend bool operator==(const PayloadText&, const PayloadText&) = default;
};
template <json::SelfOf<PayloadText> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("text", v.text));
}
struct PayloadImage {
  static constexpr std::string_view json_word = "image";
  std::string id;
  std::string text;  // always ""
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t byte_size = 0;
  friend bool operator==(const PayloadImage&, const PayloadImage&) = default;
};
template <json::SelfOf<PayloadImage> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("text", v.text), json::field("width", v.width),
                      json::field("height", v.height), json::field("byteSize", v.byte_size));
}
struct PayloadFiles {
  static constexpr std::string_view json_word = "file";
  std::string id;
  std::string text;
  std::vector<PayloadFileDto> files;
  friend bool operator==(const PayloadFiles&, const PayloadFiles&) = default;
};
template <json::SelfOf<PayloadFiles> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("text", v.text), json::field("files", v.files));
}
struct PastePayloadDto {
  std::variant<PayloadText, PayloadImage, PayloadFiles> v;
  friend bool operator==(const PastePayloadDto&, const PastePayloadDto&) = default;
};
template <json::SelfOf<PastePayloadDto> Self>
auto json_tagged(Self& p) {
  return json::tagged("kind", p.v);
}

struct SourceAppDto {
  std::string id;
  std::string display_name;
  std::optional<std::string> icon_hint;
  std::uint64_t count = 0;
  bool ignored = false;
  friend bool operator==(const SourceAppDto&, const SourceAppDto&) = default;
};
template <json::SelfOf<SourceAppDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("displayName", v.display_name),
                      json::omit("iconHint", v.icon_hint), json::field("count", v.count),
                      json::field("ignored", v.ignored));
}

struct ExcludedAppDto {
  std::string id;
  std::string display_name;
  std::optional<std::string> icon_hint;
  friend bool operator==(const ExcludedAppDto&, const ExcludedAppDto&) = default;
};
template <json::SelfOf<ExcludedAppDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("displayName", v.display_name),
                      json::omit("iconHint", v.icon_hint));
}

struct ResolvedAppDto {
  std::string id;
  std::string display_name;
  friend bool operator==(const ResolvedAppDto&, const ResolvedAppDto&) = default;
};
template <json::SelfOf<ResolvedAppDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("displayName", v.display_name));
}

struct FilterAppDto {
  std::string id;
  std::string display_name;
  std::uint64_t count = 0;
  friend bool operator==(const FilterAppDto&, const FilterAppDto&) = default;
};
template <json::SelfOf<FilterAppDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("displayName", v.display_name),
                      json::field("count", v.count));
}

struct FilterDeviceDto {
  std::string device_id;  // "" stands for this device
  bool is_local = false;
  std::optional<std::string> device_name;
  std::optional<std::string> device_platform;
  std::uint64_t count = 0;
  friend bool operator==(const FilterDeviceDto&, const FilterDeviceDto&) = default;
};
template <json::SelfOf<FilterDeviceDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("deviceId", v.device_id), json::field("isLocal", v.is_local),
                      json::omit("deviceName", v.device_name), json::omit("devicePlatform", v.device_platform),
                      json::field("count", v.count));
}

// The application's display name when no lookup found it: the trimmed id without a trailing
// ".exe" in any case.
[[nodiscard]] std::string fallback_app_name(std::string_view app_id);

}  // namespace zorvane::desktop::ipc
