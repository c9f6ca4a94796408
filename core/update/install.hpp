// Installing a verified release package into the per-user install prefix written by
// scripts/install:
//
//   PREFIX/<version>/   the program's files (the main binary and "uninstall" among them)
//   PREFIX/current      a relative symbolic link to the version folder that runs
//
// The package is a .tar.gz of one version folder's contents. It is unpacked into a hidden stage
// under PREFIX and renamed into place only once complete; names must be relative without "..",
// links must stay inside the folder, special files are refused and the entry count and the
// unpacked size are bounded. PREFIX/current is swapped by renaming a new link over it, so a reader
// sees the old or the new version, never neither; the previous version folder is kept for one
// rollback and older ones are removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/update/release.hpp"

namespace zorvane::update {

struct UnpackLimits {
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;  // unpacked file data
  std::uint64_t max_entries = 10'000;
};

// Unpacks the .tar.gz `archive` into `dest`, which must not exist yet (it is created). On any
// error `dest` is removed again and the text says which entry failed and why. Any thread.
[[nodiscard]] tl::expected<void, std::string> unpack_package(std::span<const std::uint8_t> archive,
                                                             const std::filesystem::path& dest,
                                                             const UnpackLimits& limits = {});

// The checks one entry name passes before anything is written: relative, no ".." component, not
// empty; a leading "./" is dropped. The cleaned relative path, or why it is refused.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> checked_entry_name(std::string_view name);

// Unpacks the package of `release`, whose bytes the caller has just verified, into
// PREFIX/<version>/ (through a stage, replacing a folder of that version left by an earlier
// attempt unless it is the one running) and checks that `main_binary` and an executable
// "uninstall" are in it. The version folder's path.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> unpack_release(
    const Release& release, std::span<const std::uint8_t> bytes, const std::filesystem::path& prefix,
    std::string_view main_binary, const UnpackLimits& limits = {});

// Points PREFIX/current at PREFIX/<version> by renaming a new link over it, then removes the
// version folders other than the new one and the one `current` pointed at before.
[[nodiscard]] tl::expected<void, std::string> swap_current(const std::filesystem::path& prefix,
                                                           std::string_view version);

// Starts `program` with `args` (without the program path) as a new process in its own session,
// not waited for, with the environment `env` (null-terminated; this process's when null). The
// system's text when it cannot be started.
[[nodiscard]] tl::expected<void, std::string> launch_detached(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args,
                                                              char* const* env = nullptr);

}  // namespace zorvane::update
