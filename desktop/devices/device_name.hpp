// This device's display name: the one the user chose (the data directory's "device-name") or the
// computer's host name, cleaned the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::desktop {

// Drops control characters (U+0000-U+001F, U+007F-U+009F), trims white space, drops a ".local"
// suffix (lower case only) from a longer name, and keeps the first 128 characters.
[[nodiscard]] std::string clean_local_device_name(std::string_view text);

// The cleaned content of "device-name", or none when it is missing, unreadable, not UTF-8 or
// empty after trimming.
[[nodiscard]] std::optional<std::string> read_device_name(const std::filesystem::path& data_dir);

// The computer's host name (invalid UTF-8 replaced by U+FFFD), cleaned.
[[nodiscard]] std::string default_device_name();

}  // namespace zorvane::desktop
