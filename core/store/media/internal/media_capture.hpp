#pragma once
// The media capture operations of the media over a connection, transaction or statement, for the
// store's own files; the records and the `Store&` functions are in
// core/store/media/media_capture.hpp.

#include "core/store/media/media_capture.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Whether a file item's stored stamps differ from the new ones. Only a full comparison counts:
// a different count or any missing size or time on either side is "unchanged".
[[nodiscard]] StoreResult<bool> read_item_file_stamps(sql::Connection& conn, std::string_view item_id,
                                                      const std::vector<FileCapture>& files);

// Queues (or, after a failure that was not for quota, re-queues) a file set's upload; with a
// rejection the row is written failed with the rejection's JSON.
[[nodiscard]] StoreResult<void> queue_media_upload(sql::Connection& conn, std::string_view item_id,
                                                   const std::optional<FileSyncRejection>& rejection);

}  // namespace zorvane::store
