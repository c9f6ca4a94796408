#include "platform/selection_data.hpp"

#include <algorithm>
#include <string_view>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/unicode.hpp"

namespace zorvane::platform {
namespace {

std::string_view as_text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}


// The local path of one file URI.
std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!base::istarts_with_ascii(uri, kScheme)) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  const std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view path = uri.substr(slash);
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  auto decoded = base::percent_decode(path);
  if (!decoded || decoded->find('\0') != std::string::npos || !base::is_valid_utf8(*decoded)) {
    return std::nullopt;
  }
  return decoded;
}

// Lines of a uri-list after `skip` lines, comments and empty lines left out.
std::optional<std::vector<std::string>> uri_lines(std::string_view text, std::size_t skip,
                                                  std::optional<std::string>* first_line) {
  std::vector<std::string> paths;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_no++ < skip) {
      if (first_line != nullptr) *first_line = std::string(line);
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    auto path = file_uri_path(line);
    if (!path) return std::nullopt;
    paths.push_back(std::move(*path));
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

std::string_view until_nul(std::span<const std::uint8_t> data) {
  const std::string_view text = as_text(data);
  return text.substr(0, std::min(text.find('\0'), text.size()));
}

}  // namespace

std::optional<std::vector<std::string>> parse_file_uri_list(std::span<const std::uint8_t> data) {
  return uri_lines(until_nul(data), 0, nullptr);
}

std::optional<CopiedFiles> parse_gnome_copied_files(std::span<const std::uint8_t> data) {
  std::optional<std::string> action;
  auto paths = uri_lines(until_nul(data), 1, &action);
  if (!paths || !action || (*action != "copy" && *action != "cut")) return std::nullopt;
  return CopiedFiles{*action == "cut", std::move(*paths)};
}

std::string html_target_text(std::span<const std::uint8_t> data) {
  std::string html;
  if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    html = utf16_to_utf8_lossy(utf16le_units(data.subspan(2)));
  } else if (data.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
    std::u16string units((data.size() - 2) / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
      units[i] = static_cast<char16_t>((data[2 + 2 * i] << 8) | data[3 + 2 * i]);
    }
    html = utf16_to_utf8_lossy(units);
  } else {
    std::string_view text = as_text(data);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    html.assign(text);
  }
  // Some owners end the data with a NUL; the HTML stops there, as a CF_HTML document does (a NUL
  // left inside would cut the document short of its end marker).
  html.resize(std::min(html.find('\0'), html.size()));
  return html;
}

namespace {

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string file_uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += file_uri(p) + "\r\n";
  return out;
}

std::string gnome_copied_files(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) out += "\n" + file_uri(p);
  return out;
}

}  // namespace zorvane::platform
