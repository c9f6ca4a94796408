// The media commands of the panel and the settings window: the account's usage, the images whose
// upload the storage quota blocked, and the cancelling of a running download.
#pragma once

namespace zorvane::desktop::ipc {

// Registers the bodies of "account_usage", "media_usage" and "cancel_download".
void install_media_commands();

}  // namespace zorvane::desktop::ipc
