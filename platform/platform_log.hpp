// Where the platform layer's log lines go. The desktop installs one hook at start-up (writing INFO
// lines of the log file); until then lines go to standard error as "zorvane: {line}".
#pragma once

#include <functional>
#include <string_view>

namespace zorvane::platform {

using PlatformLogHook = std::function<void(std::string_view line)>;

// Only the first installation takes effect; returns whether this one did. The hook may be called
// from any thread, never concurrently with its own installation.
bool install_platform_log_hook(PlatformLogHook hook);

// Passes one finished line to the hook (or to standard error).
void platform_log(std::string_view line);

// "capture skipped ({reason})".
void log_capture_skipped(std::string_view reason);

// Writes "zorvane: {line}" and a newline straight to standard error, whatever hook is installed.
void write_stderr_line(std::string_view line);

}  // namespace zorvane::platform
