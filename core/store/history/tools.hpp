#pragma once
// Reads that serve tools around the history (the panel's filters, the export walk, status counts)
// and the sync account's hash-key install and server note.

#include <cstdint>
#include <optional>
#include <string>

#include "core/store/classify.hpp"

namespace zorvane::store {

// One row of the application filter.
struct SourceAppCount {
  std::string app;                      // trimmed, as the group returns it
  std::optional<std::string> app_name;  // absent when null or blank
  std::uint64_t count = 0;
  friend bool operator==(const SourceAppCount&, const SourceAppCount&) = default;
};

// One row of the device filter; `device_id` is empty for items captured on this device.
struct DeviceCount {
  std::string device_id;
  std::uint64_t count = 0;
  friend bool operator==(const DeviceCount&, const DeviceCount&) = default;
};

// One item as the history export reads it.
struct ExportRow {
  std::int64_t rowid = 0;
  std::string id;
  ItemKindCode kind = ItemKindCode::Text;
  CategoryCode category = CategoryCode::Text;
  std::optional<std::string> text;  // text items only
  std::optional<std::string> source_app;
  std::optional<std::string> source_app_name;
  std::string device_id;
  bool this_device = false;
  bool pinned = false;
  std::int64_t created_at = 0;
  std::int64_t last_used_at = 0;
  bool has_media = false;
  bool has_rich = false;  // an HTML or RTF form is stored
  // A text item whose text can be read neither from its body row nor from its preview.
  bool text_unreadable = false;
};

// A text as `item_bodies` holds it, by the rowid of its item.
struct ExportBody {
  std::int64_t rowid = 0;
  std::string text;
};

// What the indexes of `items` hold of one row, for an item whose row of `items` cannot be read.
struct ExportKey {
  std::optional<std::string> id;
  std::optional<ItemKindCode> kind;
  std::optional<CategoryCode> category;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> last_used_at;
};

}  // namespace zorvane::store
