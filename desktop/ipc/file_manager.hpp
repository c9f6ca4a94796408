// Opening the program's folders in the user's file manager.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "desktop/shell/shell.hpp"

namespace zorvane::desktop::ipc {

// Creates `dir` with its parents, then starts "xdg-open" (found on PATH, never through a shell)
// with the folder as its one argument and returns without waiting for it; a thread of the
// application reaps it. Errors: "cannot create {dir}: {why}", "cannot open {dir}: {why}".
[[nodiscard]] tl::expected<void, std::string> open_in_file_manager(shell::App& app, const std::filesystem::path& dir);

// The data and log folders as the start-up found them, opened as above.
[[nodiscard]] tl::expected<void, std::string> open_data_folder(shell::App& app);
[[nodiscard]] tl::expected<void, std::string> open_log_folder(shell::App& app);

}  // namespace zorvane::desktop::ipc
