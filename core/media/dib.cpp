// Clipboard bitmaps (DIBs) in and out. Every field is little-endian and every offset counts from
// the first byte; offsets are summed in 64 bits and checked against the byte count before use.
#include <algorithm>
#include <cstring>

#include "core/media/image.hpp"

namespace zorvane::media {
namespace {

using Kind = ImageError::Kind;

// These values are compared with the compression field at offset 16 of the header. encode_dib
// writes just two of them, kBiBitfields for the V5 form and kBiRgb for the other.
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiJpeg = 4;
constexpr std::uint32_t kBiPng = 5;
constexpr std::uint32_t kBiAlphaBitfields = 6;
constexpr std::uint32_t kProfileEmbedded = 0x4D424544;
constexpr std::uint32_t kLcsSrgb = 0x73524742;

// Neither this nor u32 checks bounds, so the caller must already know that the bytes at `at` and
// after it lie inside the span.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}
// The cast keeps the bit pattern, so stored bytes FE FF FF FF read as -2. dib_to_image needs that
// sign to tell a top-down bitmap from a bottom-up one.
std::int32_t i32(std::span<const std::uint8_t> b, std::size_t at) { return static_cast<std::int32_t>(u32(b, at)); }

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Overwrites bytes in place and never grows the vector, so the buffer must already have its full
// size.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One bit-field channel: the mask shifted down to bit 0 and the shift.
struct Channel {
  std::uint32_t mask = 0;  // unshifted
  std::uint32_t shift = 0;
  // The largest value the channel can hold, used as the divisor when scaling to 8 bits. For mask
  // 0x03E0 the shift is 5 and max is 31.
  std::uint32_t max = 0;  // mask >> shift

  explicit Channel(std::uint32_t m = 0) : mask(m) {
    // With a zero mask the loop below would find no set bit and shift past the width of the type.
    // max stays 0 here, so value() has to test the mask before it divides.
    if (m == 0) return;
    while (((m >> shift) & 1U) == 0) ++shift;
    max = m >> shift;
  }
  [[nodiscard]] std::uint8_t value(std::uint32_t pixel) const {
    // An absent channel reads as 255. For the alpha slot this makes the pixel opaque.
    if (mask == 0) return 255;
    const std::uint64_t v = (pixel & mask) >> shift;
    // Scales 0..max to 0..255, rounding to nearest. With a 5-bit channel, 16 gives (16 * 255 + 15)
    // / 31 = 132 and 31 gives 255. The product is 64-bit because a wide mask would overflow 32
    // bits when multiplied by 255.
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

// One run of contiguous bits.
bool contiguous(std::uint32_t m) {
  while ((m & 1U) == 0) m >>= 1;
  // Once the low zeros are gone, adding 1 to a single run carries past all of it: 0111 + 1 = 1000
  // shares no bit with 0111, while 101 + 1 = 110 still shares the top bit. The mask must not be
  // zero, or the loop above would never end; decode_direct skips zero masks first.
  return (m & (m + 1)) == 0;
}

// Gives the same 0 for masks 0 and 1, so callers must rule out zero themselves. For 0x7C00 it
// returns 14, which fits a 16-bit pixel.
unsigned highest_bit(std::uint32_t m) {
  unsigned h = 0;
  while (m >>= 1) ++h;
  return h;
}

// The geometry that dib_to_image works out and checks against the byte count before it calls a
// decoder. The decoders index the input from these values without further bounds checks on rows or
// palette, so a new field or format needs its check there first.
struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // absolute
  // Set when the header's height is negative. Otherwise the bottom row is stored first: with
  // height 4, output row 0 is stored row 3.
  bool top_down = false;
  std::uint16_t bits = 0;
  std::uint32_t compression = 0;
  std::uint64_t table_offset = 0;
  // Colour table length. It also counts for 16-, 24- and 32-bit bitmaps, where the table is not
  // used for decoding but still pushes the pixels further back.
  std::uint32_t entries = 0;
  std::uint64_t pixel_offset = 0;
  std::uint64_t pixel_size = 0;
  std::uint64_t stride = 0;

  // Output row r (0 = top) is this stored row.
  [[nodiscard]] std::uint32_t stored_row(std::uint32_t r) const { return top_down ? r : height - 1 - r; }
};

// The zero fill matters to decode_rle, which leaves skipped pixels as they are. The width is
// widened before multiplying so the byte count is not computed in 32 bits.
ImageResult<DecodedImage> empty_canvas(const Layout& l) {
  DecodedImage out;
  out.width = l.width;
  out.height = l.height;
  out.pixels.assign(std::size_t{l.width} * l.height * 4, 0);
  return out;
}

// Table entries are stored blue, green, red and a fourth byte that is ignored, so the order is
// swapped and alpha is set to 255. The caller must have checked index against l.entries.
void put_palette(std::span<const std::uint8_t> b, const Layout& l, std::uint32_t index, std::uint8_t* px) {
  const std::size_t at = l.table_offset + std::size_t{index} * 4;
  px[0] = b[at + 2];
  px[1] = b[at + 1];
  px[2] = b[at];
  px[3] = 255;
}

// Uncompressed 1-, 4- and 8-bit palette bitmaps.
ImageResult<DecodedImage> decode_palette(std::span<const std::uint8_t> b, const Layout& l) {
  auto out = empty_canvas(l);
  const std::uint32_t per_byte = 8 / l.bits;
  const std::uint32_t mask = (1U << l.bits) - 1;
  for (std::uint32_t r = 0; r < l.height; ++r) {
    const std::uint8_t* row = b.data() + l.pixel_offset + std::uint64_t{l.stored_row(r)} * l.stride;
    std::uint8_t* dst = out->pixels.data() + std::size_t{r} * l.width * 4;
    for (std::uint32_t x = 0; x < l.width; ++x) {
      const std::uint8_t byte = row[x / per_byte];
      // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 2 uses byte 1 with
      // shift 8 - 4 * 1 = 4, and x = 3 uses the same byte with shift 0.
      const std::uint32_t shift = 8 - l.bits * (x % per_byte + 1);
      const std::uint32_t index = (byte >> shift) & mask;
      // A table may be shorter than the bit depth allows, so an index can fit its bits and still
      // point past the table into pixel data.
      if (index >= l.entries) return tl::unexpected(Kind::InvalidImage);
      put_palette(b, l, index, dst + std::size_t{x} * 4);
    }
  }
  return out;
}

// Run-length coded 8- and 4-bit bitmaps. Pixels the runs leave unset stay (0, 0, 0, 0); pixels a
// run puts past the end of its row are dropped.
ImageResult<DecodedImage> decode_rle(std::span<const std::uint8_t> b, const Layout& l) {
  auto out = empty_canvas(l);
  const std::uint8_t* data = b.data() + l.pixel_offset;
  const std::uint64_t size = l.pixel_size;
  const bool four = l.bits == 4;
  std::uint64_t pos = 0;
  std::uint64_t x = 0;
  std::uint64_t y = 0;  // stored row, from the first stored
  // The index is checked before clipping, so a bad index fails the decode even where the pixel
  // would be dropped. x advances past the row end without wrapping; only an end-of-line code
  // brings it back to 0.
  const auto put = [&](std::uint32_t index) -> bool {
    if (index >= l.entries) return false;
    if (x < l.width && y < l.height) {
      const std::uint32_t r = l.stored_row(static_cast<std::uint32_t>(y));
      put_palette(b, l, index, out->pixels.data() + (std::size_t{r} * l.width + x) * 4);
    }
    ++x;
    return true;
  };
  // Codes come in byte pairs. Data that ends without an end-of-bitmap code is accepted, and
  // whatever follows the last row is ignored.
  while (pos + 2 <= size && y < l.height) {
    const std::uint8_t n = data[pos];
    const std::uint8_t c = data[pos + 1];
    pos += 2;
    if (n > 0) {
      for (std::uint32_t i = 0; i < n; ++i) {
        // In a 4-bit run the two halves of c alternate, high half first: n = 5 with c = 0x12 draws
        // 1, 2, 1, 2, 1.
        const std::uint32_t index = four ? ((i % 2 == 0) ? (c >> 4) : (c & 0x0F)) : c;
        if (!put(index)) return tl::unexpected(Kind::InvalidImage);
      }
      continue;
    }
    if (c == 0) {  // end of line
      x = 0;
      ++y;
    } else if (c == 1) {  // end of bitmap
      break;
    } else if (c == 2) {  // delta
      if (pos + 2 > size) return tl::unexpected(Kind::InvalidImage);
      // Both steps are unsigned, so a delta moves only right and on to later stored rows. The
      // pixels jumped over stay transparent.
      x += data[pos];
      y += data[pos + 1];
      pos += 2;
    } else {  // absolute run of c pixels, padded to a 16-bit boundary
      // c is at least 3 here. For a 4-bit run of 5 pixels, bytes is 3 and padded is 4.
      const std::uint64_t bytes = four ? (c + 1) / 2 : c;
      const std::uint64_t padded = bytes + (bytes % 2);
      if (pos + bytes > size) return tl::unexpected(Kind::InvalidImage);
      for (std::uint32_t i = 0; i < c; ++i) {
        const std::uint8_t byte = data[pos + (four ? i / 2 : i)];
        const std::uint32_t index = four ? ((i % 2 == 0) ? (byte >> 4) : (byte & 0x0F)) : byte;
        if (!put(index)) return tl::unexpected(Kind::InvalidImage);
      }
      // The pixel bytes must be present, but a missing pad byte at the very end is tolerated: the
      // step is capped so that pos stops at size.
      pos += std::min(padded, size - pos);
    }
  }
  return out;
}

// Straight alpha from premultiplied pixels, when every pixel looks premultiplied and at least one
// is partly transparent.
void unpremultiply_if_premultiplied(std::vector<std::uint8_t>& px) {
  bool partial = false;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    const std::uint8_t a = px[i + 3];
    // A premultiplied colour can't exceed its alpha, so one such pixel proves the image is
    // straight and leaves all of it untouched. This includes a fully transparent pixel that still
    // has colour.
    if (px[i] > a || px[i + 1] > a || px[i + 2] > a) return;
    if (a >= 1 && a <= 254) partial = true;
  }
  if (!partial) return;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    const std::uint32_t a = px[i + 3];
    // Skipping alpha 0 avoids a division by zero, and at 255 the two forms are equal.
    if (a == 0 || a == 255) continue;
    // Rounds to nearest: colour 64 at alpha 128 becomes (64 * 255 + 64) / 128 = 128. The result
    // can't pass 255 because the first loop proved colour <= alpha.
    for (int c = 0; c < 3; ++c) px[i + c] = static_cast<std::uint8_t>((px[i + c] * 255U + a / 2) / a);
  }
}

// Handles pixels that hold their colour directly. 16-bit pixels and those with bit fields go
// through masks and Channel; plain 24- and 32-bit ones are copied byte by byte, and for them all
// four masks stay zero.
ImageResult<DecodedImage> decode_direct(std::span<const std::uint8_t> b, const Layout& l, std::uint32_t header) {
  std::uint32_t masks[4] = {0, 0, 0, 0};
  const bool fields = l.compression == kBiBitfields || l.compression == kBiAlphaBitfields;
  if (l.compression == kBiRgb) {
    if (l.bits == 16) {
      masks[0] = 0x7C00;
      masks[1] = 0x03E0;
      masks[2] = 0x001F;
    }
  } else if (fields) {
    if (l.bits != 16 && l.bits != 32) return tl::unexpected(Kind::UnsupportedFormat);
    masks[0] = u32(b, 40);
    masks[1] = u32(b, 44);
    masks[2] = u32(b, 48);
    // Larger headers have the alpha mask at this offset, and with kBiAlphaBitfields a 40-byte
    // header is followed by four masks. For a 40-byte header with kBiBitfields only three masks
    // follow, so these bytes already belong to the colour table or pixels and must not be read as
    // a mask.
    if (header >= 108 || l.compression == kBiAlphaBitfields) masks[3] = u32(b, 52);
  } else {
    return tl::unexpected(Kind::UnsupportedFormat);
  }
  std::uint32_t seen = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t m = masks[i];
    if (m == 0) {
      // Red, green and blue masks are required when the file supplies them; a zero alpha mask just
      // means opaque.
      if (fields && i < 3) return tl::unexpected(Kind::InvalidImage);
      continue;
    }
    // Channel scales by mask >> shift, which is a full range only for an unbroken run of bits.
    // Masks that overlap or reach above the pixel's bit count are refused too.
    if (!contiguous(m) || (m & seen) != 0 || highest_bit(m) >= l.bits) return tl::unexpected(Kind::InvalidImage);
    seen |= m;
  }

  auto out = empty_canvas(l);
  std::vector<std::uint8_t>& px = out->pixels;
  const bool bgr = l.compression == kBiRgb && l.bits != 16;
  bool has_alpha = masks[3] != 0;
  // In plain 32-bit bitmaps the fourth byte may be unused and zero throughout. It counts as alpha
  // once any pixel has it nonzero; otherwise the whole image would come out invisible. Row order
  // doesn't matter for this scan.
  if (bgr && l.bits == 32) {
    for (std::uint32_t r = 0; r < l.height && !has_alpha; ++r) {
      const std::uint8_t* row = b.data() + l.pixel_offset + std::uint64_t{r} * l.stride;
      for (std::uint32_t x = 0; x < l.width; ++x) {
        if (row[std::size_t{x} * 4 + 3] != 0) {
          has_alpha = true;
          break;
        }
      }
    }
  }
  const Channel ch[4] = {Channel(masks[0]), Channel(masks[1]), Channel(masks[2]), Channel(masks[3])};
  for (std::uint32_t r = 0; r < l.height; ++r) {
    const std::uint8_t* row = b.data() + l.pixel_offset + std::uint64_t{l.stored_row(r)} * l.stride;
    std::uint8_t* dst = px.data() + std::size_t{r} * l.width * 4;
    for (std::uint32_t x = 0; x < l.width; ++x, dst += 4) {
      if (bgr) {
        const std::uint8_t* s = row + std::size_t{x} * (l.bits / 8);
        dst[0] = s[2];
        dst[1] = s[1];
        dst[2] = s[0];
        dst[3] = (l.bits == 32 && has_alpha) ? s[3] : 255;
        continue;
      }
      const std::uint32_t v = l.bits == 16 ? std::uint32_t{u16(b, l.pixel_offset + std::uint64_t{l.stored_row(r)} * l.stride + x * 2)}
                                           : u32(b, l.pixel_offset + std::uint64_t{l.stored_row(r)} * l.stride + x * 4);
      for (int c = 0; c < 4; ++c) dst[c] = ch[c].value(v);
    }
  }
  // Runs after all rows are written, since the decision depends on the whole image.
  if (has_alpha) unpremultiply_if_premultiplied(px);
  return out;
}

}  // namespace

ImageResult<DecodedImage> dib_to_image(std::span<const std::uint8_t> b) {
  if (b.size() > kMaxDibBytes) return tl::unexpected(Kind::TooLarge);
  // The header size field must be readable first. Once the next test has passed, at least 40 bytes
  // exist, which covers the fixed-offset reads below; reads further on depend on a larger header.
  if (b.size() < 4) return tl::unexpected(Kind::InvalidImage);
  const std::uint32_t header = u32(b, 0);
  if ((header != 40 && header != 108 && header != 124) || header > b.size()) return tl::unexpected(Kind::InvalidImage);

  Layout l;
  const std::int32_t w = i32(b, 4);
  // Held in 64 bits so that negating the lowest 32-bit height does not overflow.
  const std::int64_t h = i32(b, 8);
  if (w < 0) return tl::unexpected(Kind::InvalidImage);
  if (w == 0 || h == 0) return tl::unexpected(Kind::InvalidImage);
  const std::uint64_t abs_h = static_cast<std::uint64_t>(h < 0 ? -h : h);
  if (static_cast<std::uint64_t>(w) > kMaxImageSide || abs_h > kMaxImageSide ||
      static_cast<std::uint64_t>(w) * abs_h > kMaxImagePixels) {
    return tl::unexpected(Kind::TooLarge);
  }
  l.width = static_cast<std::uint32_t>(w);
  l.height = static_cast<std::uint32_t>(abs_h);
  l.top_down = h < 0;
  if (u16(b, 12) != 1) return tl::unexpected(Kind::InvalidImage);
  l.bits = u16(b, 14);
  l.compression = u32(b, 16);

  // An embedded PNG starts right after the header and carries its own pixel format, so this comes
  // before the bit depth and colour table checks. Its size must match the one the header declares.
  if (l.compression == kBiPng) {
    const std::uint64_t len = u32(b, 20);
    if (std::uint64_t{header} + len > b.size()) return tl::unexpected(Kind::InvalidImage);
    auto png = decode_png_rgba(b.subspan(header, static_cast<std::size_t>(len)));
    if (!png) return png;
    if (png->width != l.width || png->height != l.height) return tl::unexpected(Kind::InvalidImage);
    return png;
  }
  // Returned early so that JPEG data is reported as unsupported rather than failing the size
  // checks meant for raw rows.
  if (l.compression == kBiJpeg) return tl::unexpected(Kind::UnsupportedFormat);
  if (l.bits != 1 && l.bits != 4 && l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32) {
    return tl::unexpected(Kind::UnsupportedFormat);
  }

  std::uint64_t mask_bytes = 0;
  // Only the 40-byte header is followed by separate masks; the larger ones contain them. The
  // colour table starts after these bytes.
  if (header == 40 && l.compression == kBiBitfields) mask_bytes = 12;
  if (header == 40 && l.compression == kBiAlphaBitfields) mask_bytes = 16;

  const std::uint32_t used = u32(b, 32);
  // Zero means a full table for palette depths: at 4 bits that is 16 entries, so with a 40-byte
  // header the pixels start at 40 + 64 = 104. For deeper pixels zero means no table.
  if (used == 0 && l.bits <= 8) {
    l.entries = 1U << l.bits;
  } else if (used > 256 || (l.bits <= 8 && used > (1U << l.bits))) {
    return tl::unexpected(Kind::InvalidImage);
  } else {
    l.entries = used;
  }
  l.table_offset = header + mask_bytes;
  l.pixel_offset = l.table_offset + std::uint64_t{4} * l.entries;

  std::optional<std::pair<std::uint64_t, std::uint64_t>> profile;  // offset, size
  if (header == 124 && u32(b, 56) == kProfileEmbedded && u32(b, 116) != 0) {
    const std::uint64_t size = u32(b, 116);
    const std::uint64_t offset = u32(b, 112);
    if (size > kMaxIccProfileBytes) return tl::unexpected(Kind::TooLarge);
    if (offset < l.pixel_offset || offset + size > b.size()) return tl::unexpected(Kind::InvalidImage);
    profile = std::pair{offset, size};
    // A profile placed directly after the colour table moves the pixels behind it. One that starts
    // later must lie beyond the pixel data, which is checked once pixel_size is known.
    if (offset == l.pixel_offset) l.pixel_offset = offset + size;
  }

  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 3 after
  // dividing 151 by 32 gives 4 words, or 16 bytes.
  l.stride = ((std::uint64_t{l.bits} * l.width + 31) / 32) * 4;
  if (l.compression == kBiRle8 || l.compression == kBiRle4) {
    const std::uint64_t declared = u32(b, 20);
    if (declared != 0) {
      l.pixel_size = declared;
    } else {
      // Without a declared size the run-length data extends to a profile that follows it, or else
      // to the end of the input.
      const std::uint64_t end = (profile && profile->first > l.pixel_offset) ? profile->first : b.size();
      if (end < l.pixel_offset) return tl::unexpected(Kind::InvalidImage);
      l.pixel_size = end - l.pixel_offset;
    }
  } else {
    l.pixel_size = l.stride * l.height;
  }
  if (profile && profile->first > l.pixel_offset && profile->first < l.pixel_offset + l.pixel_size) {
    return tl::unexpected(Kind::InvalidImage);
  }
  // The decoders rely on this check for every row and, since the colour table and masks come
  // before the pixels, for those as well.
  if (l.pixel_offset + l.pixel_size > b.size()) return tl::unexpected(Kind::InvalidImage);

  ImageResult<DecodedImage> out;
  if (l.bits <= 8) {
    if (l.compression == kBiRgb) {
      out = decode_palette(b, l);
    } else if ((l.compression == kBiRle8 && l.bits == 8) || (l.compression == kBiRle4 && l.bits == 4)) {
      out = decode_rle(b, l);
    } else {
      return tl::unexpected(Kind::UnsupportedFormat);
    }
  } else {
    out = decode_direct(b, l, header);
  }
  if (out && profile) {
    const auto* start = b.data() + profile->first;
    out->icc_profile.emplace(start, start + profile->second);
  }
  return out;
}

ImageResult<std::vector<std::uint8_t>> encode_dib(const DecodedImage& image, DibForm form) {
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  if (w == 0 || h == 0) return tl::unexpected(Kind::InvalidImage);
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels) return tl::unexpected(Kind::TooLarge);
  // The copy loop below indexes the pixels by width and height alone, so the buffer must match
  // them exactly.
  if (image.pixels.size() != w * h * 4) return tl::unexpected(Kind::InvalidImage);
  const bool v5 = form == DibForm::V5;
  const std::uint32_t header = v5 ? 124 : 40;
  const std::uint16_t bits = v5 ? 32 : 24;
  const std::uint64_t stride = ((bits * w + 31) / 32) * 4;
  const std::uint64_t size = stride * h;

  // The zero fill supplies the header fields not set below and the padding at the end of 24-bit
  // rows.
  std::vector<std::uint8_t> out(header + size, 0);
  put32(out, 0, header);
  put32(out, 4, static_cast<std::uint32_t>(w));
  put32(out, 8, static_cast<std::uint32_t>(h));
  put16(out, 12, 1);
  put16(out, 14, bits);
  // The V5 form declares its channels by mask so that the fourth byte is marked as alpha. The
  // masks lie inside its 124-byte header, so pixels follow it directly.
  put32(out, 16, v5 ? kBiBitfields : kBiRgb);
  put32(out, 20, static_cast<std::uint32_t>(size));
  if (v5) {
    put32(out, 40, 0x00FF0000);
    put32(out, 44, 0x0000FF00);
    put32(out, 48, 0x000000FF);
    put32(out, 52, 0xFF000000);
    put32(out, 56, kLcsSrgb);
    put32(out, 108, 4);  // LCS_GM_IMAGES
  }
  for (std::uint64_t r = 0; r < h; ++r) {
    const std::uint8_t* src = image.pixels.data() + (h - 1 - r) * w * 4;  // bottom row first
    std::uint8_t* dst = out.data() + header + r * stride;
    for (std::uint64_t x = 0; x < w; ++x, src += 4) {
      if (v5) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = src[3];
        dst += 4;
      } else {
        const std::uint32_t a = src[3];
        const auto over_white = [a](std::uint32_t c) {
          // The 24-bit form has no alpha, so colours are blended onto white with rounding. Black
          // at alpha 128 gives (127 * 255 + 0 + 127) / 255 = 127, and alpha 0 gives 255 for any
          // colour.
          return static_cast<std::uint8_t>(((255 - a) * 255 + c * a + 127) / 255);
        };
        dst[0] = over_white(src[2]);
        dst[1] = over_white(src[1]);
        dst[2] = over_white(src[0]);
        dst += 3;
      }
    }
  }
  return out;
}

}  // namespace zorvane::media
