// Everything decided before the setup step runs: the launch mode, where the data and log
// directories are, and how a data-directory override keeps separate installations apart (the
// application identifier and the credential-store service name get the "." + 16-hex-digit
// FNV-1a suffix of the directory's canonical path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "desktop/build_version.hpp"  // kAppVersion, a build option
#include "desktop/common/env.hpp"

namespace zorvane::desktop {

inline constexpr std::string_view kAppIdentifier = "com.vantero.zorvane";
inline constexpr std::string_view kProductName = "Zorvane";
inline constexpr std::string_view kKeychainService = "com.vantero.zorvane.sync";
// What the login item starts the program with.
inline constexpr std::string_view kAutostartArg = "--autostart";

enum class LaunchMode : std::uint8_t {
  Show,    // a launch by hand: show the panel
  Toggle,  // "--toggle": show or hide the panel as the hotkey does
  Quiet,   // "--silent" or "--autostart": stay in the tray
};

// Quiet when any argument is "--silent" or "--autostart" (wherever it stands, so it wins over
// "--toggle"), else toggle when any argument is "--toggle", else show. The whole argument list is
// read, the program path included; the scan stops at the first quiet argument.
[[nodiscard]] LaunchMode launch_mode_from_args(const std::vector<std::string>& args);

// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3) over the bytes.
[[nodiscard]] std::uint64_t fnv1a64(std::string_view bytes) noexcept;

// The 16 lowercase hex digits of fnv1a64 over the directory's canonical path (realpath), or over
// the path as given when it cannot be resolved. The suffix names the credential-store entries and
// the folders of an existing overridden installation, so the hashed text is always this form.
[[nodiscard]] std::string data_dir_hash(const std::filesystem::path& dir);

// ZORVANE_DATA_DIR, else the former CLIP_DATA_DIR (logging WARN "CLIP_DATA_DIR is deprecated; use
// ZORVANE_DATA_DIR" on every call that falls back to it), else none. Values as env_text reads them.
[[nodiscard]] std::optional<std::filesystem::path> data_dir_override(const Environment& env);

// "com.vantero.zorvane.sync", with an override that text + "." + data_dir_hash(override).
[[nodiscard]] std::string keychain_service_name(const std::optional<std::filesystem::path>& override_dir);

// The application identifier of an installation whose data directory was overridden to the
// (created, resolved) directory.
[[nodiscard]] std::string overridden_app_identifier(const std::filesystem::path& resolved_dir);

// The data directory (not yet created): the override, else the shell's per-application data
// directory for `identifier` ("app_data_dir failed: {}" when it cannot tell). Absolute.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> data_dir(const Environment& env,
                                                                      std::string_view identifier);
// The log directory (not yet created): ZORVANE_LOG_DIR, else the shell's per-application log
// directory ("app_log_dir failed: {}").
[[nodiscard]] tl::expected<std::filesystem::path, std::string> log_dir(const Environment& env,
                                                                     std::string_view identifier);

// The path made absolute against the working directory; an empty path fails.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> make_absolute(const std::filesystem::path& p);

// ZORVANE_DEBUG_SHOW is exactly "1", or "true" in any mix of case; the value is not trimmed.
[[nodiscard]] bool debug_show_requested(const Environment& env);

// This device as the store knows it.
struct LocalDeviceRecord {
  std::string id;
  std::string name;
  std::string platform;
};

// The id from the data directory's "device-id" (trimmed, used when valid), else a new one written
// there (a failed write is ignored: the new id is still used); the name from "device-name", else
// the computer's name. Never fails.
[[nodiscard]] LocalDeviceRecord ensure_device_id(const std::filesystem::path& data_dir);

}  // namespace zorvane::desktop
