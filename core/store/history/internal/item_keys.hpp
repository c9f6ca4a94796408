#pragma once
// The reads of an item whose row of `items` a damaged page makes unreadable: what the indexes of
// `items` hold of it (each index is its own b-tree, read without the table) and its text in
// `item_bodies`. The export, the list and the searches, and the paste all take such an item from
// here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/history/items.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store_error.hpp"
#include "core/store/history/tools.hpp"

namespace zorvane::store {

// What the indexes of `items` hold of each row by rowid; what an index read before it met a damaged
// page of its own is kept.
[[nodiscard]] StoreResult<std::map<std::int64_t, ExportKey>> read_item_keys(sql::Connection& conn);

// The rowid of the item with this id, from the index on `items.id` alone; none when the index has
// no such id.
[[nodiscard]] StoreResult<std::optional<std::int64_t>> item_rowid_by_id(sql::Connection& conn, std::string_view id);

// The text of the item's row of `item_bodies`: none when there is no such row or its text is NULL.
// A damaged page of `item_bodies` fails with the damage.
[[nodiscard]] StoreResult<std::optional<std::string>> read_body_text(sql::Connection& conn, std::int64_t rowid);

// A text item's text as the export and the paste take it: its row of `item_bodies`; when a damaged
// page makes that unreadable, the item's preview when it holds the whole text (`char_count`
// characters); else `unreadable`, the text lost.
struct ReadableText {
  std::optional<std::string> text;
  bool unreadable = false;
};
[[nodiscard]] StoreResult<ReadableText> read_readable_text(sql::Connection& conn, std::int64_t rowid, std::string preview,
                                                           std::int64_t char_count);

// The list row of a text item whose row of `items` cannot be read, from what the indexes hold of it
// and its text: the preview and the character count are made from the text as a capture makes
// them; what no index holds reads as absent (no source application, not pinned, no device: not
// this device's, with an empty device id, no local media, no rich form), a time no index holds as
// the other one. None when the indexes hold no id of it or say it is not a text item.
[[nodiscard]] std::optional<HistoryItem> history_item_from_keys(const ExportKey& key, std::string_view text);

// The content of a text item whose row of `items` cannot be read: its text from `item_bodies`,
// found through the indexes. None when the indexes do not know the id, know it as another kind, or
// the body cannot be read.
[[nodiscard]] StoreResult<std::optional<ItemContent>> text_content_from_keys(sql::Connection& conn,
                                                                             std::string_view id);

}  // namespace zorvane::store
