/*
 * Turns a request path into a picture kind and an item id, or into nothing as soon as one check
 * fails.
 */
#include "desktop/media/media_path.hpp"

#include "base/text.hpp"
#include "proto/ids.hpp"

namespace zorvane::desktop {
namespace {

// Far longer than any "<kind>_<id>" path.
constexpr std::size_t kMaxPathBytes = 128;

}  // namespace

std::optional<MediaTarget> parse_media_path(std::string_view path) {
  if (path.size() > kMaxPathBytes || !path.starts_with('/')) return std::nullopt;
  // Decoding comes before the split, so an escaped underscore separates kind and id just as a
  // plain one does.
  auto decoded = base::percent_decode(path.substr(1));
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
  // The split is at the first underscore, so a later one stays in the id and is judged with it.
  if (!proto::is_valid_id(id)) return std::nullopt;
  target.id = std::string(id);
  return target;
}

}  // namespace zorvane::desktop
