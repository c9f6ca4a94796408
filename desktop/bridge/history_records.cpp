/*
 * Turns stored history items into the rows the pages show. row_from_history_item copies the shared
 * fields, then sets the ones that belong to the item's kind; fill_row_device is a separate step
 * that adds the device name and platform, and relies on is_local and device_id being set already.
 */
#include "desktop/bridge/history_records.hpp"

#include "base/text.hpp"

namespace zorvane::desktop::ipc {

std::string_view category_word(store::CategoryCode code) noexcept {
  switch (code) {
    case store::CategoryCode::Text: return "text";
    case store::CategoryCode::Link: return "link";
    case store::CategoryCode::Code: return "code";
    case store::CategoryCode::Image: return "image";
    case store::CategoryCode::Files: return "file";
  }
  return "text";
}

HistoryRowDto row_from_history_item(const store::HistoryItem& item, const AppPathLookup& lookup) {
  HistoryRowDto row;
  row.id = item.id;
  row.category = std::string(category_word(item.category));
  row.preview = item.preview;
  row.source_app = item.source_app;
  row.source_app_name = item.source_app_name;
  // The lookup runs only for an item with both an id and a name; the test of lookup itself matters
  // because calling an empty std::function throws.
  if (item.source_app && item.source_app_name && lookup) row.source_app_icon_hint = lookup(*item.source_app);
  row.pinned = item.pinned;
  row.last_used_at = item.last_used_at;
  row.created_at = item.created_at;
  row.device_id = item.device_id;
  row.is_local = item.is_local;
  row.has_rich = item.has_rich;
  switch (item.kind) {
    case store::ItemKindCode::Text:
      row.char_count = item.char_count;
      row.kind = "text";
      break;
    case store::ItemKindCode::Image:
      // Drops the preview copied above, so an image row carries an empty one.
      row.preview.clear();
      row.kind = "image";
      row.width = item.width;
      row.height = item.height;
      // An unknown size becomes 0 here, so the key is written for every image; a file row leaves
      // it out instead.
      row.byte_size = item.byte_size.value_or(0);
      break;
    // Any kind code other than text or image is shown as a file.
    default:
      row.kind = "file";
      row.file_count = item.file_count;
      row.first_name = item.preview;
      row.first_is_dir = item.first_is_dir;
      row.byte_size = item.byte_size;
      row.byte_size_partial = item.byte_size_partial;
      break;
  }
  return row;
}

void fill_row_device(HistoryRowDto& row, const store::LocalDevice& local,
                     const std::function<std::optional<std::pair<std::string, std::string>>(std::string_view)>& remote) {
  if (row.is_local) {
    row.device_name = local.name;
    row.device_platform = local.platform;
    return;
  }
  if (!remote) return;
  // For a device that remote does not know, both fields stay unset and their keys are omitted.
  if (auto known = remote(row.device_id)) {
    row.device_name = std::move(known->first);
    row.device_platform = std::move(known->second);
  }
}

std::string fallback_app_name(std::string_view app_id) {
  std::string_view s = base::trim_white_space(app_id);
  // Trimming comes first so that trailing space cannot hide the suffix: " Editor.EXE " becomes
  // "Editor".
  if (base::iends_with_ascii(s, ".exe")) s.remove_suffix(4);
  return std::string(s);
}

}  // namespace zorvane::desktop::ipc
