#pragma once
// How the rest of the system sees a history item: the list row `HistoryItem`, the full record
// `StoredItem` and the clipboard content `ItemContent`, with the read rules that turn rows into
// them, and the one-row questions of the sync layers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/classify.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

// One list row (the panel's lists, every search).
struct HistoryItem {
  std::string id;
  ItemKindCode kind = ItemKindCode::Text;
  CategoryCode category = CategoryCode::Text;
  std::string preview;
  std::uint64_t char_count = 0;
  std::optional<std::string> source_app;
  bool pinned = false;
  std::int64_t last_used_at = 0;
  std::int64_t created_at = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint64_t> byte_size;
  std::uint32_t file_count = 0;
  bool first_is_dir = false;
  bool is_local = true;
  std::string device_id;
  bool has_local_media = false;
  std::optional<std::string> source_app_name;
  bool has_rich = false;
  // True when byte_size is only a lower bound (a file set with folders or unknown sizes).
  bool byte_size_partial = false;
  friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
};

// The full item as stored.
struct StoredItem {
  std::string id;
  ItemKindCode kind = ItemKindCode::Text;
  CategoryCode category = CategoryCode::Text;
  std::vector<std::uint8_t> hash;
  std::optional<std::string> text;
  std::string preview;
  std::uint64_t size = 0;
  std::uint64_t char_count = 0;
  std::optional<std::string> blob_path;
  std::string device_id;
  std::optional<std::string> source_app;
  std::optional<std::string> source_title;
  std::int64_t created_at = 0;
  std::int64_t last_used_at = 0;
  std::optional<std::int64_t> pinned_at;
  std::int32_t origin = 0;
  std::optional<std::string> source_app_name;
};

struct ContentFile {
  std::string path;  // on disk, as resolved for the item
  std::string name;
  bool is_dir = false;
  friend bool operator==(const ContentFile&, const ContentFile&) = default;
};

// What putting an item back on the clipboard needs.
struct ItemContent {
  std::string id;
  // The text body; for a file set, its file paths joined by "\r\n".
  std::optional<std::string> text;
  std::optional<std::string> blob_path;
  ItemKindCode kind = ItemKindCode::Text;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t size = 0;
  std::vector<ContentFile> files;
};

// The 21 list-row expressions over `items i`, in the order `read_history_item` reads them.
inline constexpr std::string_view kListRowColumns =
    "i.id, i.kind, i.category, i.preview, i.char_count, i.source_app, i.pinned_at, i.last_used_at, "
    "i.created_at, i.width, i.height, i.size, i.file_count, "
    "(SELECT is_dir FROM item_files WHERE item_id = i.id AND ord = 0), i.origin, "
    "CASE WHEN i.kind = 3 THEN\n(SELECT SUM(size) FROM item_files WHERE item_id = i.id AND is_dir = 0) END, "
    "CASE WHEN i.kind = 3 THEN\nEXISTS (SELECT 1 FROM item_files WHERE item_id = i.id AND (is_dir != 0 OR size IS NULL)) "
    "END, "
    "i.device_id, (i.blob_path IS NOT NULL OR (i.kind = 3 AND i.origin = 0)), i.source_app_name, "
    "EXISTS (SELECT 1 FROM item_rich WHERE item_id = i.id\nAND (html IS NOT NULL OR rtf IS NOT NULL))";

// Stored kind and category values as the readers see them: unknown values read as text.
[[nodiscard]] ItemKindCode kind_from_db(std::int64_t v);
[[nodiscard]] CategoryCode category_from_db(std::int64_t v);

struct ItemIdKind {
  std::string id;
  std::int32_t kind = 0;
};

struct PinAndBlob {
  std::optional<std::int64_t> pinned_at;
  std::optional<std::string> blob_path;
};
// The blob path when it names one managed image file ("blobs/<id>.png" or ".bin"); none otherwise,
// so that nothing outside the blob folder is ever described to a peer.
[[nodiscard]] std::optional<std::string> keep_blob_locator(const std::optional<std::string>& blob_path);
// The given id, or a new ULID made from `at_ms`.
[[nodiscard]] std::string item_id_or_new_ulid(const std::optional<std::string>& id, std::int64_t at_ms);

[[nodiscard]] StoreError no_row_error();
[[nodiscard]] bool is_no_row(const StoreError& e);

// Cuts a 64-bit stored value to a narrower field; out of range is a database error naming it.
[[nodiscard]] StoreResult<std::uint32_t> to_u32(std::int64_t v, std::string_view what);

}  // namespace zorvane::store
