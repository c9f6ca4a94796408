// Feeds arbitrary bytes to the clipboard bitmap decoder. A decoded picture must respect the limits
// and its size, and must write back as a DIB that decodes to the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/media/image.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_image_dib: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zm = zorvane::media;
  const auto image = zm::dib_to_image(std::span<const std::uint8_t>(data, size));
  if (!image) return 0;
  if (image->width == 0 || image->height == 0 || image->width > zm::kMaxImageSide ||
      image->height > zm::kMaxImageSide || std::uint64_t{image->width} * image->height > zm::kMaxImagePixels) {
    die("decoded size out of range");
  }
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4) die("pixel buffer of the wrong size");
  const auto dib = zm::encode_dib(*image, zm::DibForm::V5);
  if (!dib) die("a decoded picture does not encode");
  const auto again = zm::dib_to_image(*dib);
  if (!again || again->pixels != image->pixels) die("written DIB does not decode to the same pixels");
  return 0;
}
