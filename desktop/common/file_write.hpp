// Small files of the data directory, written so that a crash leaves either the old content or the
// new one, never a torn file: through "<name>.tmp" beside the target, as base::write_file_atomically
// writes (base/atomic_file.hpp says what a crash leaves).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zorvane::desktop {

// The I/O error's text on failure (the temporary file is removed again).
[[nodiscard]] tl::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes);

// A marker file of the data directory: `present` creates it empty (as replace_file does), else it
// is removed; a marker already missing counts as removed. The I/O error's text on failure.
[[nodiscard]] tl::expected<void, std::string> set_marker_file(const std::filesystem::path& marker, bool present);

// For tests: makes the next `n`-th call of set_marker_file fail (1: the next one; 0: none).
void fail_marker_write_after(std::uint32_t n);

}  // namespace zorvane::desktop
