// The media commands of the panel and the settings window: the account's usage, the images whose
// upload the storage quota blocked, the media states beside the items, and the download of an
// original on request with its cancelling.
#pragma once

namespace zorvane::desktop::ipc {

// Registers the bodies of "account_usage", "media_usage", "cancel_download", "download_original"
// and "media_states".
void install_media_commands();

}  // namespace zorvane::desktop::ipc
