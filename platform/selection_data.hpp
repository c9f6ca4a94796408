// The data forms of the Linux desktops' clipboard targets that stand for the clipboard formats
// the watcher reads: file lists as "text/uri-list" or "x-special/gnome-copied-files", and HTML
// in whatever encoding the owner chose. Pure functions over untrusted bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvane::platform {

// The local paths of a "text/uri-list" (RFC 2483: one URI a line, CR LF or LF, "#" comments).
// None unless every URI is a file URI of this machine (no host, or "localhost") whose decoded
// path is absolute UTF-8 without NUL, and there is at least one.
[[nodiscard]] std::optional<std::vector<std::string>> parse_file_uri_list(
    std::span<const std::uint8_t> data);

struct CopiedFiles {
  bool cut = false;  // the first line was "cut" (move) rather than "copy"
  std::vector<std::string> paths;
};

// "x-special/gnome-copied-files": a line "copy" or "cut", then the URIs as in a uri-list.
[[nodiscard]] std::optional<CopiedFiles> parse_gnome_copied_files(std::span<const std::uint8_t> data);

// The "text/uri-list" of local paths: "file://" URIs, bytes outside the unreserved set and "/"
// percent-encoded, each line ended by CR LF.
[[nodiscard]] std::string file_uri_list(const std::vector<std::string>& paths);

// "x-special/gnome-copied-files" of a copy: "copy", then one URI a line, separated by LF.
[[nodiscard]] std::string gnome_copied_files(const std::vector<std::string>& paths);

// "text/html" as UTF-8: a UTF-16 byte-order mark selects UTF-16 (invalid units replaced), a UTF-8
// one is dropped, anything else is passed on as it is (its UTF-8 is checked later). The text ends
// at the first NUL.
[[nodiscard]] std::string html_target_text(std::span<const std::uint8_t> data);

}  // namespace zorvane::platform
