#pragma once
// The history media operations of the history over a connection, transaction or statement, for the
// store's own files; the records and the `Store&` functions are in
// core/store/history/history_media.hpp.

#include "core/store/history/history_media.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// The item's files with their paths on disk. A stored set ("files/<id>") joins each entry's name
// under "<data directory>/files/<id>", whatever its path column holds (received sets keep an
// absolute path there); a name that is absolute or climbs out with ".." is an I/O error rather
// than a path outside the set. Any other set is where it was copied from.
[[nodiscard]] StoreResult<ResolvedFiles> resolve_item_files(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                            std::string_view item_id);

}  // namespace zorvane::store
