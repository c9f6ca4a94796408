// Feeds arbitrary bytes to the streaming pixel digest in pieces whose sizes come from the input,
// and holds its verdict to png_pixel_digest's on the same bytes: both refuse, or both give the same
// digest and size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/media/image.hpp"
#include "core/media/png_stream.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_png_stream: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zm = zorvane::media;
  if (size < 1) return 0;
  // The first byte picks the piece sizes: 1 to 256 bytes, growing by the byte's low bits.
  const std::size_t first = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> png(data + 1, size - 1);
  zm::PngDigestStream stream;
  std::size_t at = 0;
  bool refused = false;
  for (std::size_t piece = first; at < png.size(); piece = piece * 2 + (data[0] & 3)) {
    const std::size_t n = std::min(piece, png.size() - at);
    if (!stream.feed(png.subspan(at, n))) {
      refused = true;
      break;
    }
    at += n;
  }
  const auto streamed = refused ? zm::ImageResult<zm::DigestedPng>(tl::unexpected(zorvane::ImageError::Kind::InvalidImage))
                                : stream.finish();
  const auto whole = zm::png_pixel_digest(png);
  if (streamed.has_value() != whole.has_value()) die(whole ? "refused what the one-shot digest accepts" : "accepted what the one-shot digest refuses");
  if (whole && (streamed->digest != whole->digest || streamed->width != whole->width || streamed->height != whole->height)) {
    die("digest differs");
  }
  return 0;
}
