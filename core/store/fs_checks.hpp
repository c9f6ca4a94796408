// Portable file-system checks used by the desktop at start-up and by the store's file operations.
// All are synchronous, keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace zorvane::store {

// Success (an empty error code) when `path` names a directory that is not a symbolic link;
// otherwise the I/O error of reading the entry, or std::errc::invalid_argument for an entry that is
// a file, a link or anything else. Callers must not remove or write into such a path.
[[nodiscard]] std::error_code dir_probe(const std::filesystem::path& path);

// Creates the directory with its missing parents (an existing one is fine) and returns its
// canonical path.
[[nodiscard]] tl::expected<std::filesystem::path, std::error_code> create_dir_checked(const std::filesystem::path& path);

// Checks a file received from another device before it is handed to the user: every folder on its
// absolute path is opened without following links (and held open until the check ends), and the
// file itself must be a regular file with exactly one link. Nothing is written: this system has no
// download mark. Directories always pass. Failures: "cannot make an empty path absolute",
// "expected a directory without a reparse point", "expected a singly linked regular file without a
// reparse point", or the system's text.
[[nodiscard]] tl::expected<void, std::string> mark_received_file(const std::filesystem::path& path, bool is_dir);

// The bytes free for the calling user on the volume holding `path`.
[[nodiscard]] tl::expected<std::uint64_t, std::error_code> disk_free_bytes(const std::filesystem::path& path);

}  // namespace zorvane::store
