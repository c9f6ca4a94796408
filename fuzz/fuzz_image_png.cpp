// Feeds arbitrary bytes to the PNG decoder (libpng under the decoder's limits, and the walk of
// animated PNGs). A decoded picture must respect the limits and re-encode to the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/media/image.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_image_png: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zm = zorvane::media;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto header = zm::is_png_within_limits(bytes);
  const auto image = zm::decode_png_rgba(bytes);
  if (!image) return 0;
  if (!header || header->width != image->width || header->height != image->height) die("size differs from the header");
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4) die("pixel buffer of the wrong size");
  if (image->icc_profile && image->icc_profile->size() > zm::kMaxIccProfileBytes) die("profile above its limit");
  if (std::uint64_t{image->width} * image->height > 250'000) return 0;  // keep each run short
  const auto png = zm::encode_png(image->pixels, image->width, image->height, std::nullopt, 1);
  if (!png) die("a decoded picture does not encode");
  const auto again = zm::decode_png_plain(*png);
  if (!again || again->pixels != image->pixels) die("re-encoded PNG does not decode to the same pixels");
  return 0;
}
