// Small texts the pages receive: data URLs of images, and the command a system shortcut would
// run. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvane::desktop::ipc {

// "data:{media_type};base64,{bytes}" in the standard base64 alphabet, padded with "=".
[[nodiscard]] std::string make_data_url(std::string_view media_type, std::span<const std::uint8_t> bytes);

// The program text as a POSIX shell reads it: bare when it is not empty and holds only ASCII
// letters, digits and "/._+-"; otherwise in single quotes, each "'" written as '\''.
[[nodiscard]] std::string shell_quoted(std::string_view program);

// The command a system shortcut would run: the AppImage when `appimage` is set, else the running
// executable, else "zorvane"; quoted, then " --toggle".
[[nodiscard]] std::string system_shortcut_command(const std::optional<std::string>& appimage,
                                                  const std::optional<std::string>& executable);

}  // namespace zorvane::desktop::ipc
