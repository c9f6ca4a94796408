// Small files of the data directory, written so that a crash leaves either the old content or the
// new one, never a torn file: the bytes go to "<name>.tmp" beside the target, are flushed to disk,
// and the temporary file is renamed over the target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zorvane::desktop {

// The I/O error's text on failure (the temporary file is removed again).
[[nodiscard]] tl::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace zorvane::desktop
