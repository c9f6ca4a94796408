// The program's files are private to the user: folders 0700, files 0600, whatever the umask the
// program was started with. The history holds everything the user copied, so no other local
// user may read it.
#pragma once

#include <filesystem>

namespace zorvane::desktop {

// Sets the process's file-creation mask to 077, so every folder and file created from here on
// (the history database and its -wal and -shm files, the log, media, the data files) is readable
// by the user only. Called first thing by the entry.
void make_created_files_private();

// Tightens what earlier runs left (with a laxer mask): the data folder and everything inside it,
// the log folder and its "zorvane.log". Links are never followed or changed. A folder is left
// alone when it is the user's home, is sticky or writable by others (a shared folder such as
// /tmp given as the log folder), or is not the user's own. Failures are logged and start-up goes on.
void tighten_private_files(const std::filesystem::path& data_dir, const std::filesystem::path& log_dir);

}  // namespace zorvane::desktop
