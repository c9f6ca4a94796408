// Pixel digests, thumbnails and the preparation of a captured image.
#include "core/media/image.hpp"

#include <algorithm>

#include "base/expected_macros.hpp"
#include "base/hash.hpp"

namespace zorvane::media {
namespace {

using Kind = ImageError::Kind;

void put_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The last argument to encode_png: this one for thumbnails, kFastest for the full image that
// prepare_captured_image encodes.
constexpr int kBalanced = 6;
constexpr int kFastest = 1;

}  // namespace

// Starts a hash with a 12-byte prefix, the four letters and then both sides in little-endian, and
// leaves it open for the pixel bytes. The prefix keeps a 2 x 8 image apart from a 4 x 4 one with
// the same bytes. Changing it changes every digest.
base::Sha256 pixel_digest_head(std::uint32_t width, std::uint32_t height) {
  std::uint8_t head[12] = {'d', 'i', 'm', 'g'};
  put_le32(head + 4, width);
  put_le32(head + 8, height);
  base::Sha256 hash;
  hash.update(base::Bytes(head, sizeof head));
  return hash;
}

// Covers size and pixels but not the colour profile, so images that differ only in their profile
// share a digest.
PixelDigest image_pixel_digest(const DecodedImage& image) {
  base::Sha256 hash = pixel_digest_head(image.width, image.height);
  hash.update(base::Bytes(image.pixels));
  return hash.finish();
}

ImageResult<DigestedPng> png_pixel_digest(std::span<const std::uint8_t> bytes) {
  ZV_ASSIGN_OR_RETURN(auto image, decode_png_plain(bytes));
  if (image.animated) return tl::unexpected(Kind::InvalidImage);
  return DigestedPng{image_pixel_digest(image), image.width, image.height};
}

PngSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t l = std::max(width, height);
  if (l <= kThumbnailSide) return {width, height};
  const auto side = [l](std::uint64_t s) {
    // The longer side comes out as exactly kThumbnailSide and the other is rounded to nearest. A
    // strip 1 pixel high and 4 * kThumbnailSide wide would round to height 0, so 1 is the floor.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (s * kThumbnailSide + l / 2) / l));
  };
  return {side(width), side(height)};
}

// Area averaging on a common grid: source pixel i spans [i * tw, (i + 1) * tw) and target pixel j
// spans [j * w, (j + 1) * w), so every weight is an exact integer overlap. Only shrinks (targets
// are never larger than the source).
std::vector<std::uint8_t> resample_box(const DecodedImage& image, std::uint32_t tw, std::uint32_t th) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  if (tw == w && th == h) return image.pixels;
  // Horizontal pass: sums of channel × overlap, total weight w per target pixel. The overlaps
  // are the same on every row: worked out once per target column.
  struct Span {
    std::uint32_t first = 0;  // the first source column
    std::size_t weights = 0;  // where its overlaps start in `weights`
    std::size_t count = 0;
  };
  std::vector<Span> spans(tw);
  std::vector<std::uint32_t> weights;
  for (std::uint32_t j = 0; j < tw; ++j) {
    // With w = 5 and tw = 2, target 0 spans [0, 5) and overlaps sources 0, 1 and 2 by 2, 2 and 1.
    // Target 1 starts at source 5 / 2 = 2 with overlaps 1, 2 and 2. Each set adds up to w.
    const std::uint64_t lo = std::uint64_t{j} * w;
    const std::uint64_t hi = lo + w;
    spans[j].first = static_cast<std::uint32_t>(lo / tw);
    spans[j].weights = weights.size();
    for (std::uint64_t i = lo / tw; i < w && i * tw < hi; ++i) {
      const std::uint64_t a = std::max(lo, i * tw);
      const std::uint64_t b = std::min(hi, (i + 1) * tw);
      weights.push_back(static_cast<std::uint32_t>(b - a));
    }
    spans[j].count = weights.size() - spans[j].weights;
  }
  // Holds undivided sums, so rounding happens once, at the end. A sum can reach 255 * w, which
  // fits 32 bits up to a width of 16,843,009.
  std::vector<std::uint32_t> mid(std::size_t{tw} * h * 4, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = image.pixels.data() + std::size_t{y} * w * 4;
    std::uint32_t* dst = mid.data() + std::size_t{y} * tw * 4;
    for (std::uint32_t j = 0; j < tw; ++j) {
      const Span& span = spans[j];
      const std::uint8_t* p = src + std::size_t{span.first} * 4;
      const std::uint32_t* wt = weights.data() + span.weights;
      std::uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      for (std::size_t k = 0; k < span.count; ++k, p += 4) {
        const std::uint32_t weight = wt[k];
        a0 += p[0] * weight;
        a1 += p[1] * weight;
        a2 += p[2] * weight;
        a3 += p[3] * weight;
      }
      dst[std::size_t{j} * 4 + 0] = a0;
      dst[std::size_t{j} * 4 + 1] = a1;
      dst[std::size_t{j} * 4 + 2] = a2;
      dst[std::size_t{j} * 4 + 3] = a3;
    }
  }
  // Vertical pass: total weight w × h.
  std::vector<std::uint8_t> out(std::size_t{tw} * th * 4, 0);
  const std::uint64_t total = std::uint64_t{w} * h;
  for (std::uint32_t j = 0; j < th; ++j) {
    const std::uint64_t lo = std::uint64_t{j} * h;
    const std::uint64_t hi = lo + h;
    // One accumulator per channel of the target row. It is 64-bit because the sums now reach 255 *
    // w * h.
    std::vector<std::uint64_t> acc(std::size_t{tw} * 4, 0);
    for (std::uint64_t i = lo / th; i < h && i * th < hi; ++i) {
      const std::uint64_t a = std::max(lo, i * th);
      const std::uint64_t b = std::min(hi, (i + 1) * th);
      const std::uint64_t weight = b - a;
      const std::uint32_t* row = mid.data() + i * tw * 4;
      for (std::size_t k = 0; k < acc.size(); ++k) acc[k] += row[k] * weight;
    }
    std::uint8_t* dst = out.data() + std::size_t{j} * tw * 4;
    // Adding half the total rounds to nearest. Shrinking 2 x 2 to one pixel with channel rows 0, 0
    // and 255, 255 gives sums 0 and 510, then (510 + 2) / 4 = 128.
    for (std::size_t k = 0; k < acc.size(); ++k) dst[k] = static_cast<std::uint8_t>((acc[k] + total / 2) / total);
  }
  return out;
}

ImageResult<std::vector<std::uint8_t>> make_thumbnail_png(const DecodedImage& image) {
  // resample_box trusts the sides when it indexes the pixels, so a buffer of another length has to
  // be refused here.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return tl::unexpected(Kind::InvalidImage);
  }
  const PngSize t = thumbnail_size(image.width, image.height);
  const std::vector<std::uint8_t> pixels = resample_box(image, t.width, t.height);
  // Keeps the colour profile and sets no byte limit, unlike thumbnail_or_rebuild_decoded.
  return encode_png(pixels, t.width, t.height, image.icc_profile, kBalanced);
}

ImageResult<std::vector<std::uint8_t>> thumbnail_from_png(std::span<const std::uint8_t> bytes) {
  ZV_ASSIGN_OR_RETURN(auto image, decode_png_rgba(bytes));
  return make_thumbnail_png(image);
}

ImageResult<std::vector<std::uint8_t>> thumbnail_or_rebuild(std::span<const std::uint8_t> image_png,
                                                            std::span<const std::uint8_t> supplied) {
  // A supplied thumbnail within the limit is returned unchanged and image_png is not even decoded.
  // An empty or oversized one leads to a rebuild.
  if (!supplied.empty() && supplied.size() <= kMaxSyncThumbnailBytes) {
    return std::vector<std::uint8_t>(supplied.begin(), supplied.end());
  }
  ZV_ASSIGN_OR_RETURN(auto image, decode_png_rgba(image_png));
  // The empty second argument makes the callee skip its own supplied check and go straight to
  // rebuilding.
  return thumbnail_or_rebuild_decoded(image, {});
}

ImageResult<std::vector<std::uint8_t>> thumbnail_or_rebuild_decoded(const DecodedImage& image,
                                                                    std::span<const std::uint8_t> supplied) {
  if (!supplied.empty() && supplied.size() <= kMaxSyncThumbnailBytes) {
    return std::vector<std::uint8_t>(supplied.begin(), supplied.end());
  }
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return tl::unexpected(Kind::InvalidImage);
  }
  PngSize t = thumbnail_size(image.width, image.height);
  // Halves both sides until the PNG fits, so 200 x 3 goes to 100 x 1 and then 50 x 1. Each round
  // resamples the full image, so blur doesn't build up. At 1 x 1 the size stops changing, so
  // kMaxSyncThumbnailBytes must leave room for a PNG of one pixel.
  for (;;) {
    const std::vector<std::uint8_t> pixels = resample_box(image, t.width, t.height);
    // The colour profile is left out, so it takes up none of the limited bytes.
    auto png = encode_png(pixels, t.width, t.height, std::nullopt, kBalanced);
    if (!png) return png;
    if (png->size() <= kMaxSyncThumbnailBytes) return png;
    t.width = std::max<std::uint32_t>(1, t.width / 2);
    t.height = std::max<std::uint32_t>(1, t.height / 2);
  }
}

ImageResult<PreparedImage> prepare_captured_image(bool source_is_dib, std::vector<std::uint8_t> bytes) {
  ZV_ASSIGN_OR_RETURN(auto image, source_is_dib ? dib_to_image(bytes) : decode_png_rgba(bytes));
  PreparedImage out;
  out.width = image.width;
  out.height = image.height;
  // Taken from the decoded pixels rather than the input bytes, so the same picture gets the same
  // digest whether it arrived as a DIB or a PNG.
  out.pixel_digest = image_pixel_digest(image);
  ZV_ASSIGN_OR_RETURN(auto thumbnail, make_thumbnail_png(image));
  out.thumbnail_png = std::move(thumbnail);
  // A still PNG within the limit is stored byte for byte. DIBs, animated PNGs and larger files are
  // encoded anew from the decoded pixels, with their profile.
  if (!source_is_dib && !image.animated && bytes.size() <= kMaxStoredCapturePng) {
    // bytes is given up here, so anything that reads it has to come earlier.
    out.png = std::move(bytes);
  } else {
    auto png = encode_png(image.pixels, image.width, image.height, image.icc_profile, kFastest);
    if (!png) return tl::unexpected(png.error());
    out.png = std::move(*png);
  }
  return out;
}

}  // namespace zorvane::media
