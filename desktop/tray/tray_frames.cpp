/*
 * Looks up the embedded PNG of a tray frame and decodes it into an RGBA image for the shell.
 * Decoding reads the header first and checks the size before the pixel buffer is allocated, so an
 * oversized picture costs no memory.
 */
#include "desktop/tray/tray_frames.hpp"

#include <png.h>

namespace zorvane::desktop {
namespace tray_frames_data {
// Both tables are indexed by the numeric value of TrayFrame, so their order must follow the enum.
// The lookup checks no range.
extern const unsigned char* const kPngs[];
extern const std::size_t kPngSizes[];
}  // namespace tray_frames_data

namespace {
// An upper limit, not an exact size: a smaller picture passes too.
constexpr int kFrameSide = 64;
}

std::span<const std::uint8_t> tray_frame_png(TrayFrame frame) noexcept {
  const auto i = static_cast<std::size_t>(frame);
  return {tray_frames_data::kPngs[i], tray_frames_data::kPngSizes[i]};
}

tl::expected<shell::Image, std::string> decode_png_rgba(std::span<const std::uint8_t> png, int max_side) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return tl::unexpected(std::string(image.message));
  }
  if (image.width == 0 || image.height == 0 || image.width > static_cast<png_uint_32>(max_side) ||
      image.height > static_cast<png_uint_32>(max_side)) {
    png_image_free(&image);
    return tl::unexpected("image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                          " pixels exceeds the limit of " + std::to_string(max_side));
  }
  image.format = PNG_FORMAT_RGBA;
  shell::Image out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  // The size macro depends on the format set above: 64 x 64 at 4 bytes a pixel gives 16384 bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string error = image.message;
    png_image_free(&image);
    return tl::unexpected(error);
  }
  return out;
}

tl::expected<shell::Image, std::string> decode_tray_frame(TrayFrame frame) {
  return decode_png_rgba(tray_frame_png(frame), kFrameSide);
}

}  // namespace zorvane::desktop
