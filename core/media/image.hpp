// Clipboard images: decoding a clipboard bitmap (DIB) or a PNG into checked RGBA pixels, the pixel
// digest by which the history recognises a picture whatever format it came in, the stored PNG and
// its thumbnail, and DIBs written back for the clipboard.
//
// Everything here works on bytes in memory, keeps no state and may run on any thread. Input from
// outside (the clipboard, peers, the server) is checked against the limits below before any pixel
// buffer is allocated, and no offset or length read from the bytes is used unchecked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "core/media/image_error.hpp"
#include "base/hash.hpp"

namespace zorvane::media {

inline constexpr std::uint32_t kMaxImageSide = 16'384;
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;
inline constexpr std::size_t kMaxDibBytes = 164'198'400;
inline constexpr std::size_t kMaxPngBytes = 67'108'864;          // 64 MiB
inline constexpr std::size_t kPngDecoderMemory = 268'435'456;    // 256 MiB, libpng and the canvas
inline constexpr std::size_t kMaxIccProfileBytes = 4'194'304;    // 4 MiB
inline constexpr std::size_t kMaxStoredCapturePng = 33'554'432;  // 32 MiB
inline constexpr std::uint32_t kThumbnailSide = 160;
inline constexpr std::size_t kMaxSyncThumbnailBytes = 45'052;

template <class T>
using ImageResult = tl::expected<T, ImageError>;

using PixelDigest = std::array<std::uint8_t, 32>;

// A picture in memory: RGBA, 8 bits a channel, straight alpha, rows top to bottom, no padding.
struct DecodedImage {
  std::vector<std::uint8_t> pixels;  // width * height * 4
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::vector<std::uint8_t>> icc_profile;  // at most 4 MiB
  bool animated = false;                                 // a PNG that announces an animation
};

struct PreparedImage {
  std::vector<std::uint8_t> png;            // the item's stored PNG
  std::vector<std::uint8_t> thumbnail_png;  // longer side at most 160 px
  PixelDigest pixel_digest{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct DigestedPng {
  PixelDigest digest{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// V5: a 124-byte BITMAPV5HEADER with 32-bit straight-alpha pixels. Rgb24: a 40-byte
// BITMAPINFOHEADER with 24-bit pixels composited over white.
enum class DibForm : std::uint8_t { V5 = 0, Rgb24 = 1 };

// A packed bitmap as the clipboard holds it (header first, no 14-byte file header).
[[nodiscard]] ImageResult<DecodedImage> dib_to_image(std::span<const std::uint8_t> bytes);

// A PNG, its default image (or, when that is not part of an animation, its first animation frame
// placed on a transparent canvas).
[[nodiscard]] ImageResult<DecodedImage> decode_png_rgba(std::span<const std::uint8_t> bytes);
// The same without the ICC profile, for the clipboard writer.
[[nodiscard]] ImageResult<DecodedImage> decode_png_plain(std::span<const std::uint8_t> bytes);

// Checks the signature and the header's size only; decodes nothing.
[[nodiscard]] ImageResult<PngSize> is_png_within_limits(std::span<const std::uint8_t> bytes);

// SHA-256 over "dimg", the width and height (u32 little-endian) and the RGBA pixels.
[[nodiscard]] PixelDigest image_pixel_digest(const DecodedImage& image);
// The pixel digest's hash with its header hashed; the pixels, row after row, make it whole.
[[nodiscard]] base::Sha256 pixel_digest_head(std::uint32_t width, std::uint32_t height);
// Refuses an animated PNG with invalid_image.
[[nodiscard]] ImageResult<DigestedPng> png_pixel_digest(std::span<const std::uint8_t> bytes);

// The thumbnail size of a picture: the longer side brought to 160 px, sides at least 1.
[[nodiscard]] PngSize thumbnail_size(std::uint32_t width, std::uint32_t height);
// Box-filtered RGBA pixels of `image` at the target size.
[[nodiscard]] std::vector<std::uint8_t> resample_box(const DecodedImage& image, std::uint32_t width,
                                                     std::uint32_t height);
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> make_thumbnail_png(const DecodedImage& image);
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> thumbnail_from_png(std::span<const std::uint8_t> bytes);
// A supplied thumbnail of 1..45,052 bytes, else one built from the image that fits that bound.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> thumbnail_or_rebuild(std::span<const std::uint8_t> image_png,
                                                                          std::span<const std::uint8_t> supplied);
// The same for a picture already decoded.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> thumbnail_or_rebuild_decoded(const DecodedImage& image,
                                                                                  std::span<const std::uint8_t> supplied);

// Encodes 8-bit RGBA. `level` is the deflate level (1 fastest, 6 balanced). An ICC profile that
// libpng refuses is left out rather than failing the encode.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> rgba,
                                                                std::uint32_t width, std::uint32_t height,
                                                                const std::optional<std::vector<std::uint8_t>>& icc,
                                                                int level);

// Decodes, digests and thumbnails a captured image; the captured PNG itself becomes the stored one
// when it is at most 32 MiB and not animated (it is moved, not copied), else the picture is
// re-encoded.
[[nodiscard]] ImageResult<PreparedImage> prepare_captured_image(bool source_is_dib, std::vector<std::uint8_t> bytes);

[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_dib(const DecodedImage& image, DibForm form);

}  // namespace zorvane::media
