// Opening the program's folders in the user's file manager.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "base/async.hpp"
#include "desktop/ipc/services.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop::ipc {

// How long an open waits for the opener to end. An opener that hands the folder to a running file
// manager ends at once, with its status; one that runs the file manager itself is still running
// then, and the folder counts as opened.
inline constexpr std::chrono::milliseconds kOpenerWait{5000};

// Creates `dir` with its parents, then starts "xdg-open" (found on PATH, never through a shell)
// with the folder as its one argument, and waits up to `wait` for it to end without holding the
// caller's thread (a timer on the coroutine's executor between looks). Errors, in English or in
// Chinese as `english` asks, and logged as WARN in English: "cannot create {dir}: {why}",
// "cannot open {dir}: {why}", where an opener missing from PATH is named as such ("xdg-open was
// not found on PATH; …": the folder itself may well be there) and one that ends unsuccessfully
// gives "xdg-open exited with status {n}" (or "xdg-open ended by signal {n}"). An opener still
// running at the wait's end is reaped by a thread of the application, which logs its failure
// should it fail later.
[[nodiscard]] base::Task<tl::expected<void, std::string>> open_in_file_manager(shell::AppHandle app,
                                                                               std::filesystem::path dir, bool english,
                                                                               std::chrono::milliseconds wait = kOpenerWait);

// The data and log folders as the start-up found them (the entry's environment; the process's
// without one), opened as above, the errors in that environment's UI language.
[[nodiscard]] base::Task<tl::expected<void, std::string>> open_data_folder(shell::AppHandle app,
                                                                           std::shared_ptr<const EntryConfig> config);
[[nodiscard]] base::Task<tl::expected<void, std::string>> open_log_folder(shell::AppHandle app,
                                                                          std::shared_ptr<const EntryConfig> config);

// The commands open_data_dir and open_logs_dir.
void install_file_manager_commands();

}  // namespace zorvane::desktop::ipc
