// This device's display name: the one the user chose (the data directory's "device-name") or the
// computer's host name, cleaned the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::desktop {

// The platform word of this device in the history, and the operating system's name in the
// fallback device name.
inline constexpr std::string_view kDevicePlatform = "linux";

// Drops control characters (U+0000-U+001F, U+007F-U+009F), trims white space, drops a ".local"
// suffix (lower case only) from a longer name, and keeps the first 128 characters. What is then
// empty or white space only becomes "Zorvane-" and the operating system's name.
[[nodiscard]] std::string clean_local_device_name(std::string_view text);

// The cleaned content of "device-name", or none when it is missing, unreadable, not UTF-8 or
// empty after trimming (a name of control characters only is cleaned into the fallback name).
[[nodiscard]] std::optional<std::string> read_device_name(const std::filesystem::path& data_dir);

// The computer's host name (invalid UTF-8 replaced by U+FFFD), cleaned.
[[nodiscard]] std::string default_device_name();

}  // namespace zorvane::desktop
