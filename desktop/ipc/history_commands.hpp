// The history commands of the panel: `query`, `pinned_rows`, `get_payload`, `filter_apps` and
// `filter_devices`.
#pragma once

#include "core/store/file_checks.hpp"
#include "core/store/history/items.hpp"
#include "desktop/bridge/history_records.hpp"

namespace zorvane::desktop::ipc {

// The preview of one item; a file entry's presence and kind are looked up on disk now, by `checks`.
[[nodiscard]] PastePayloadDto payload_summary(store::FileChecks& checks, const store::ItemContent& content);

void install_history_commands();

}  // namespace zorvane::desktop::ipc
