#pragma once
// The settings operations of the store itself over a connection, transaction or statement, for the
// store's own files; the records and the `Store&` functions are in core/store/settings.hpp.

#include "core/store/settings.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// The stored settings on `conn`: the defaults when there is no "settings" row; an unreadable row is
// a serialization error (never replaced by defaults, so that a later save cannot overwrite the
// user's settings with them).
[[nodiscard]] StoreResult<Settings> load_settings(sql::Connection& conn);

}  // namespace zorvane::store
