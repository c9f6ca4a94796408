// The per-user install record that `scripts/install` writes, and the install kind of a running
// copy decided from it.
//
// The record is $XDG_CONFIG_HOME/zorvane/install.json (~/.config when the variable is unset or
// not absolute), one compact JSON object:
//   {"InstallLocation":"<PREFIX>/current","MainBinaryName":"zorvane"}
// InstallLocation is an absolute path whose parent is canonical and whose last component is the
// link "current" (left unresolved, so the record stays valid after a swap of versions); the
// version folder it points at holds MainBinaryName and an executable "uninstall". Other keys are
// ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zorvane::update {

enum class InstallKind : std::uint8_t {
  DevelopmentBuild,     // "development_build"
  PortableCopy,         // "portable_windows" (the pages key their text on this word)
  MoveToApplications,   // never produced here
  UnsupportedPlatform,  // "unsupported_platform"
  Installed,            // checks for updates, installer name "tar"
};

inline constexpr std::string_view kInstallerName = "tar";
inline constexpr std::uint64_t kMaxInstallRecordBytes = 64u << 10;

struct InstallRecord {
  std::filesystem::path install_location;
  std::string main_binary_name;
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

// "$XDG_CONFIG_HOME/zorvane/install.json", or "$HOME/.config/zorvane/install.json" when
// XDG_CONFIG_HOME is unset, empty or relative; none when neither gives an absolute folder.
[[nodiscard]] std::optional<std::filesystem::path> install_record_path(std::optional<std::string> xdg_config_home,
                                                                       std::optional<std::string> home);

// Reads a record's text: an object with both keys as non-empty strings, InstallLocation absolute
// and MainBinaryName a plain file name. The error says what is wrong.
[[nodiscard]] tl::expected<InstallRecord, std::string> parse_install_record(std::string_view text);
// The compact JSON of a record (as scripts/install writes it).
[[nodiscard]] std::string install_record_json(const InstallRecord& record);

// Reads the record file: none when it does not exist; an error text when it cannot be read, is
// larger than 64 KiB or does not parse (the caller logs it; the copy is then not installed).
[[nodiscard]] tl::expected<std::optional<InstallRecord>, std::string> read_install_record(
    const std::filesystem::path& file);

// The kind of the copy whose executable is `exe` as the system reports it (before
// canonicalising):
// 1. `exe` cannot be canonicalised: unsupported platform.
// 2. The record matches when `exe`'s file name equals MainBinaryName (ASCII case-insensitive),
//    canonical(InstallLocation/MainBinaryName) equals canonical(exe), and InstallLocation holds
//    a file "uninstall".
// 3. A component of `exe` named "build" (ASCII case-insensitive): development build.
// 4. No matching record: portable copy.
// 5. A component of the canonical path named "build": development build; else installed.
[[nodiscard]] InstallKind detect_install_kind(const std::filesystem::path& exe,
                                              const std::optional<InstallRecord>& record);

// The running executable as the system reports it (/proc/self/exe); none when it cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> running_executable();

}  // namespace zorvane::update
