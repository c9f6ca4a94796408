// The commands that write into the user's Downloads folder: "save_to_downloads" (an item's image
// or files) and "export_history" (the whole history as one ZIP archive).
#pragma once

#include <filesystem>
#include <optional>

#include "desktop/ipc/services.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop::ipc {

// Tests set this in Services to stand in for the system's Downloads folder (none: the system
// names no folder).
struct DownloadsFolderOverride {
  std::optional<std::filesystem::path> folder;
};

// The XDG Downloads folder (g_get_user_special_dir); when the user's folders name none (the
// desktop never wrote them), the folder the desktop's defaults name, as default_downloads_folder
// gives it. None when neither can be had. May create a folder: call it from a blocking job.
[[nodiscard]] std::optional<std::filesystem::path> downloads_folder(const Services& services);

// "Downloads" in `home`, made (0700, as the program's own folders) when missing; none when `home`
// is not an absolute path or the folder cannot be made or is not a folder.
[[nodiscard]] std::optional<std::filesystem::path> default_downloads_folder(const std::filesystem::path& home);

// Registers the bodies of "save_to_downloads" and "export_history".
void install_export_commands();

}  // namespace zorvane::desktop::ipc
