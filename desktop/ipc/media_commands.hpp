// The media commands of the panel and the settings window: the account's usage, the images whose
// upload the storage quota blocked, the media states beside the items, and the download of an
// original on request with its cancelling.
#pragma once

#include "core/sync/server_records.hpp"
#include "core/sync/sync_error.hpp"
#include "base/json.hpp"
#include "desktop/bridge/command_error.hpp"

namespace zorvane::desktop::ipc {

// The record of "account_usage": the server's five figures and the ids of its paused devices, in
// the server's order; no limit, quota or retention is null.
[[nodiscard]] json::Value account_usage_value(const sync::AccountUsageResponse& usage);
// Its failure: "not_logged_in" with no running engine, "network" when no answer came, "server"
// for everything else (a refusal, an unreadable answer, a paused device); the error's text.
[[nodiscard]] CommandError account_usage_error(const SyncError& e);

// Registers the bodies of "account_usage", "media_usage", "cancel_download", "download_original"
// and "media_states".
void install_media_commands();

}  // namespace zorvane::desktop::ipc
