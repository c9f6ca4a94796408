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

// The cached settings as the history's writes act on them. While the stored settings cannot be
// read (`Store::settings_unread`) the user's limits are unknown, and the defaults' would remove
// what the user's keep: these then have no item limit and no age limit. Every trim to the item
// limit and every age-out takes its limits from here (`Store::max_items` is its item limit),
// whatever road runs it: a capture, the cloud apply, the clean-up. It takes the settings lock,
// which comes before the writer: never call it with the writer held.
[[nodiscard]] Settings settings_in_effect(const Store& store);

}  // namespace zorvane::store
