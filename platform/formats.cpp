/*
 * Converts between clipboard blocks and plain values: HTML fragments, RTF documents and file
 * lists. The HTML parser reads the header lines first, then picks the fragment from the markers,
 * the header offsets or the whole body, and passes each candidate through the same range and UTF-8
 * check. The file-list builder and parser enforce the same size and path limits, so a block that
 * one produces is within the limits of the other. No state is kept between calls.
 */
#include "platform/formats.hpp"

#include <algorithm>
#include <cstdio>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/unicode.hpp"

namespace zorvane::platform {
namespace {

constexpr std::string_view kStartMarker = "<!--StartFragment-->";
constexpr std::string_view kEndMarker = "<!--EndFragment-->";

std::string_view as_text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// An unsigned decimal with an optional leading "+", digits only, no 64-bit overflow.
std::optional<std::uint64_t> parse_offset(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char ch : value) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Checks n * 10 + digit against the maximum without computing it, since the product could
    // wrap. For n = 1844674407370955161 the digit 5 still passes and gives exactly UINT64_MAX,
    // while 6 lowers the bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Each offset is none when missing or invalid.
struct CfHtmlHeader {
  std::optional<std::uint64_t> start_html, end_html, start_fragment, end_fragment;
  // Offset of the first byte after the header; no fragment may begin before it.
  std::size_t body = 0;
};

// Reads the header lines; none when a line is not UTF-8 or has no ":".
std::optional<CfHtmlHeader> parse_header(std::string_view doc) {
  CfHtmlHeader h;
  const std::size_t limit = std::min(doc.size(), kCfHtmlHeaderScan);
  std::size_t pos = 0;
  // The limit is tested only at the start of a line, so a line that begins before it is still read
  // to its end. An empty first line has no colon and fails the document, while later blank lines
  // are swallowed with the preceding line break.
  while (pos < limit && doc[pos] != '<') {
    std::size_t end = doc.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = doc.size();
    const std::string_view line = doc.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (!base::is_valid_utf8(line) || colon == std::string_view::npos) return std::nullopt;
    const std::string_view key = base::trim_white_space(line.substr(0, colon));
    const std::string_view value = base::trim_white_space(line.substr(colon + 1));
    std::optional<std::uint64_t>* field = key == "StartHTML"       ? &h.start_html
                         : key == "EndHTML"       ? &h.end_html
                         : key == "StartFragment" ? &h.start_fragment
                         : key == "EndFragment"   ? &h.end_fragment
                                                  : nullptr;
    // The last occurrence of a key wins, even when its value is invalid: "StartFragment:1"
    // followed by "StartFragment:x" leaves none.
    if (field != nullptr) *field = parse_offset(value);
    pos = end;
    while (pos < doc.size() && (doc[pos] == '\r' || doc[pos] == '\n')) ++pos;
  }
  h.body = pos;
  return h;
}

// [begin, end) when it lies within [min_begin, n) and holds valid UTF-8.
std::optional<std::string_view> checked_range(std::string_view doc, std::uint64_t begin,
                                              std::uint64_t end, std::size_t min_begin) {
  // Offsets come from the document and may be any 64-bit value. Bounding `end` by the size and
  // `begin` by `end` keeps the subtraction below from wrapping.
  if (end > doc.size() || begin > end || begin < min_begin) return std::nullopt;
  const std::string_view r = doc.substr(begin, end - begin);
  // A range that cuts a multi-byte character in half fails here, and the caller moves on to its
  // next candidate.
  if (!base::is_valid_utf8(r)) return std::nullopt;
  return r;
}

tl::unexpected<PlatformError> invalid_dropfiles() {
  return tl::unexpected(PlatformError::clipboard("invalid DROPFILES"));
}

void append_u32le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}


}  // namespace

std::optional<std::string> parse_cf_html(std::span<const std::uint8_t> data) {
  std::string_view doc = as_text(data);
  // Without a NUL, find returns npos and the minimum keeps the whole document.
  doc = doc.substr(0, std::min(doc.find('\0'), doc.size()));
  if (doc.empty()) return std::nullopt;
  const auto header = parse_header(doc);
  if (!header) return std::nullopt;
  const auto sf = header->start_fragment;
  const auto ef = header->end_fragment;
  // At least one fragment offset must have parsed, even if markers are present or StartHTML and
  // EndHTML are valid. One alone is enough to go on, though the offsets are used only as a pair.
  if (!sf && !ef) return std::nullopt;
  const std::size_t b = header->body;

  std::optional<std::string_view> chosen;
  const std::size_t start = doc.find(kStartMarker, b);
  // npos is passed along unchanged; adding the 20 marker bytes to it would wrap to 19 and start
  // the next search at a bogus place.
  const std::size_t m = start == std::string_view::npos ? start : start + kStartMarker.size();
  const std::size_t e = m == std::string_view::npos ? m : doc.find(kEndMarker, m);
  const bool markers = e != std::string_view::npos;
  // Markers that enclose invalid UTF-8 do not bring the fragment offsets back into play; the next
  // candidate is then the StartHTML range.
  if (markers) {
    chosen = checked_range(doc, m, e, b);
  } else if (sf && ef) {
    chosen = checked_range(doc, *sf, *ef, b);
  }
  if (!chosen && header->start_html && header->end_html) {
    chosen = checked_range(doc, *header->start_html, *header->end_html, b);
  }
  if (!chosen) chosen = checked_range(doc, b, doc.size(), b);
  // Size and blankness are judged after the choice, so a too long or blank fragment gives none
  // rather than another fallback.
  if (!chosen || chosen->size() > kMaxRichBytes || base::trim_white_space(*chosen).empty()) {
    return std::nullopt;
  }
  return std::string(*chosen);
}

Bytes build_cf_html(std::string_view fragment) {
  constexpr std::string_view kPrefix = "<html><body>\r\n";
  constexpr std::string_view kSuffix = "\r\n</body></html>";
  const auto header = [](std::uint64_t sh, std::uint64_t eh, std::uint64_t sf, std::uint64_t ef) {
    char buf[160];
    const int n = std::snprintf(buf, sizeof buf,
                                "Version:0.9\r\nStartHTML:%010llu\r\nEndHTML:%010llu\r\n"
                                "StartFragment:%010llu\r\nEndFragment:%010llu\r\n",
                                static_cast<unsigned long long>(sh),
                                static_cast<unsigned long long>(eh),
                                static_cast<unsigned long long>(sf),
                                static_cast<unsigned long long>(ef));
    return std::string(buf, static_cast<std::size_t>(n));
  };
  // The zero-filled header has the length of the real one because each offset is padded to ten
  // digits, which holds while offsets need no more than ten. For an 8-byte fragment the header is
  // 105 bytes, the fragment spans 139 to 147 and the HTML ends at 181.
  const std::uint64_t start_html = header(0, 0, 0, 0).size();
  const std::uint64_t start_fragment = start_html + kPrefix.size() + kStartMarker.size();
  const std::uint64_t end_fragment = start_fragment + fragment.size();
  const std::uint64_t end_html = end_fragment + kEndMarker.size() + kSuffix.size();
  std::string doc = header(start_html, end_html, start_fragment, end_fragment);
  doc.reserve(end_html + 1);
  doc.append(kPrefix).append(kStartMarker).append(fragment).append(kEndMarker).append(kSuffix);
  Bytes out(doc.begin(), doc.end());
  out.push_back(0);
  return out;
}

std::optional<Bytes> check_rtf_payload(std::span<const std::uint8_t> data) {
  const std::string_view doc = as_text(data);
  const std::size_t n = std::min(doc.find('\0'), doc.size());
  if (n < 5 || n > kMaxRichBytes || !doc.starts_with("{\\rtf")) return std::nullopt;
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes nul_terminated_copy(std::span<const std::uint8_t> data) {
  Bytes out(data.begin(), data.end());
  // The empty test comes first, since back() on an empty vector is undefined.
  if (out.empty() || out.back() != 0) out.push_back(0);
  return out;
}

tl::expected<Bytes, PlatformError> build_hdrop(std::span<const std::string> paths) {
  // The last unit of a path may start at this offset at most, leaving room for the final 0 unit.
  constexpr std::size_t kLastUnitStart = kMaxDropFilesBytes - 4;
  if (paths.empty()) return invalid_dropfiles();
  Bytes out;
  append_u32le(out, static_cast<std::uint32_t>(kDropFilesHeaderBytes));  // pFiles
  append_u32le(out, 0);                                                   // pt.x
  append_u32le(out, 0);                                                   // pt.y
  append_u32le(out, 0);                                                   // fNC
  append_u32le(out, 1);                                                   // fWide
  std::u16string units;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    units.clear();
    // A zero inside a path would end its name early, and an empty path would read as the end of
    // the list.
    if (i >= kMaxDropFilesPaths || path.empty() || path.find('\0') != std::string::npos ||
        !append_utf16(path, units)) {
      return invalid_dropfiles();
    }
    units.push_back(u'\0');
    // The left side is the offset of this path's terminating unit. A single path may have
    // 4,194,292 units: 20 + 2 * 4,194,292 = 8,388,604, exactly the limit.
    if (out.size() + 2 * (units.size() - 1) > kLastUnitStart) return invalid_dropfiles();
    const Bytes le = utf16le_bytes(units);
    out.insert(out.end(), le.begin(), le.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

tl::expected<std::vector<std::string>, PlatformError> parse_hdrop(
    std::span<const std::uint8_t> block) {
  const std::size_t size = block.size();
  if (size < kDropFilesHeaderBytes || size > kMaxDropFilesBytes) return invalid_dropfiles();
  // The size check above makes the reads at offsets 0 and 16 stay inside the 20-byte header, as
  // load_u32le does no checking.
  const std::uint32_t p_files = load_u32le(block, 0);
  if (p_files % 2 != 0 || p_files < kDropFilesHeaderBytes || p_files > size ||
      load_u32le(block, 16) == 0) {
    return invalid_dropfiles();
  }
  const std::u16string units = utf16le_units(block.subspan(p_files));
  std::vector<std::string> names;
  std::size_t name_start = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] != u'\0') continue;
    // An empty name ends the list and whatever follows is ignored; as the first name it means an
    // empty list, which is refused.
    if (i == name_start) {
      if (names.empty()) return invalid_dropfiles();
      return names;
    }
    if (names.size() >= kMaxDropFilesPaths) return invalid_dropfiles();
    auto name = utf16_to_utf8(std::span(units).subspan(name_start, i - name_start));
    if (!name) return tl::unexpected(PlatformError::clipboard("non_unicode_path"));
    names.push_back(std::move(*name));
    name_start = i + 1;
  }
  // Reached when the units run out before an empty name, so a list without its final zero unit is
  // refused even if its names are complete.
  return invalid_dropfiles();
}

}  // namespace zorvane::platform
