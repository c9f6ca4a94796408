// The path of a "zorvane-media" request: "/thumb_<id>" or "/full_<id>", percent-encoding allowed,
// where the id is a valid item id. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::desktop {

enum class MediaPicture : std::uint8_t { Full, Thumb };

struct MediaTarget {
  MediaPicture picture = MediaPicture::Full;
  std::string id;
  friend bool operator==(const MediaTarget&, const MediaTarget&) = default;
};

// The picture a request path names; none for any other path.
[[nodiscard]] std::optional<MediaTarget> parse_media_path(std::string_view path);

}  // namespace zorvane::desktop
