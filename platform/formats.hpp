// The byte formats exchanged with the clipboard besides plain text and images: the CF_HTML
// document ("HTML Format"), the RTF document ("Rich Text Format") and the DROPFILES file list
// (CF_HDROP). All functions are pure; the parsers take untrusted bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/platform_error.hpp"

namespace zorvane::platform {

using Bytes = std::vector<std::uint8_t>;

// Largest HTML fragment and RTF document accepted from the clipboard.
inline constexpr std::size_t kMaxRichBytes = 1'048'576;
// Only the first this many bytes of a CF_HTML document can hold its header.
inline constexpr std::size_t kCfHtmlHeaderScan = 1'024;
// Largest DROPFILES block, and most paths in one.
inline constexpr std::size_t kMaxDropFilesBytes = 8'388'608;
inline constexpr std::size_t kMaxDropFilesPaths = 32'768;
inline constexpr std::size_t kDropFilesHeaderBytes = 20;

// The HTML fragment of a CF_HTML document (the clipboard's "HTML Format"), untrimmed; none when
// the document is malformed, the fragment is blank, or it is longer than kMaxRichBytes. Callers
// pass at most 2,162,688 bytes.
[[nodiscard]] std::optional<std::string> parse_cf_html(std::span<const std::uint8_t> data);

// A complete CF_HTML document around the fragment, with a trailing NUL byte that no offset counts.
[[nodiscard]] Bytes build_cf_html(std::string_view fragment);

// The RTF document up to its first NUL, when it starts with "{\rtf" and is 5 to kMaxRichBytes
// bytes long.
[[nodiscard]] std::optional<Bytes> check_rtf_payload(std::span<const std::uint8_t> data);

// A copy ending in exactly one added NUL unless it already ends in one (RTF written to the
// clipboard).
[[nodiscard]] Bytes nul_terminated_copy(std::span<const std::uint8_t> data);

// A wide DROPFILES block listing the paths (UTF-8), or the clipboard error "invalid DROPFILES".
[[nodiscard]] tl::expected<Bytes, PlatformError> build_hdrop(std::span<const std::string> paths);

// The paths of a DROPFILES block with a wide list, or the clipboard error "invalid DROPFILES" or
// "non_unicode_path".
[[nodiscard]] tl::expected<std::vector<std::string>, PlatformError> parse_hdrop(
    std::span<const std::uint8_t> block);

// Little-endian reads of the fixed fields; the caller checks the bounds.
[[nodiscard]] inline std::uint32_t load_u32le(std::span<const std::uint8_t> data,
                                              std::size_t at) noexcept {
  return static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
         (static_cast<std::uint32_t>(data[at + 2]) << 16) |
         (static_cast<std::uint32_t>(data[at + 3]) << 24);
}

}  // namespace zorvane::platform
