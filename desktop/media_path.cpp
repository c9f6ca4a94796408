/*
 * Accepts a path only if each step in turn succeeds: length and leading slash, percent-decoding,
 * the split at the first underscore, a known kind and a valid id.
 */
#include "desktop/media_path.hpp"

#include "proto/ids.hpp"

namespace zorvane::desktop {
namespace {

// Far longer than any "<kind>_<id>" path.
constexpr std::size_t kMaxPathBytes = 128;

// -1 marks a character that is no hex digit; 'F' and 'f' both give 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: in "ab%4" the sign is at 2 and the size is 4, so 4 >= 4 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%5F" gives 5 * 16 + 15 = 95, the underscore.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<MediaTarget> parse_media_path(std::string_view path) {
  if (path.size() > kMaxPathBytes || !path.starts_with('/')) return std::nullopt;
  auto decoded = percent_decode(path.substr(1));
  if (!decoded) return std::nullopt;
  const auto cut = decoded->find('_');
  if (cut == std::string::npos) return std::nullopt;
  const std::string_view kind = std::string_view(*decoded).substr(0, cut);
  const std::string_view id = std::string_view(*decoded).substr(cut + 1);
  MediaTarget target;
  if (kind == "full") {
    target.picture = MediaPicture::Full;
  } else if (kind == "thumb") {
    target.picture = MediaPicture::Thumb;
  } else {
    return std::nullopt;
  }
  if (!proto::is_valid_id(id)) return std::nullopt;
  // id is a view into decoded, which ends with this call, so the target needs its own copy.
  target.id = std::string(id);
  return target;
}

}  // namespace zorvane::desktop
