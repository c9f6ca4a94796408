// The pixel digest of a PNG that arrives in pieces (a download): the same limits and the same
// verdicts as png_pixel_digest, computed as the bytes come in, so that only the last piece's
// decoding is left once the file is complete. Rows of a plain image are digested as libpng hands
// them over; an interlaced image is assembled on a canvas first.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/media/image.hpp"

namespace zorvane::media {

class PngDigestStream {
 public:
  PngDigestStream();
  ~PngDigestStream();
  PngDigestStream(const PngDigestStream&) = delete;
  PngDigestStream& operator=(const PngDigestStream&) = delete;

  // The next bytes of the file. A failure is final: every later call answers it again.
  [[nodiscard]] ImageResult<void> feed(std::span<const std::uint8_t> bytes);
  // The digest once the whole file was fed; invalid_image for a file that ended early.
  [[nodiscard]] ImageResult<DigestedPng> finish();

  struct State;  // what libpng's callbacks reach; defined beside them

 private:
  std::unique_ptr<State> s_;
};

}  // namespace zorvane::media
