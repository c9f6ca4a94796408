// Feeds arbitrary bytes to the preparation of a captured image, as a DIB and as a PNG (the first
// byte chooses). A prepared image must carry a stored PNG and a thumbnail that decode, with the
// pixel digest of the stored PNG.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/media/image.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_image_prepare: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zm = zorvane::media;
  if (size == 0) return 0;
  const bool dib = (data[0] & 1) != 0;
  const auto prepared = zm::prepare_captured_image(dib, std::vector<std::uint8_t>(data + 1, data + size));
  if (!prepared) return 0;
  const auto thumb = zm::is_png_within_limits(prepared->thumbnail_png);
  if (!thumb || thumb->width > zm::kThumbnailSide || thumb->height > zm::kThumbnailSide) die("bad thumbnail");
  const auto stored = zm::decode_png_rgba(prepared->png);
  if (!stored || stored->width != prepared->width || stored->height != prepared->height) die("bad stored PNG");
  if (!stored->animated && zm::image_pixel_digest(*stored) != prepared->pixel_digest) die("digest differs");
  return 0;
}
