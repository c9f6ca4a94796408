// Small image fixtures built in memory: DIB headers, PNG chunk lists and animated PNGs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/png.hpp"
#include "core/media/image.hpp"

namespace zorvane::media::testing {

using Bytes = std::vector<std::uint8_t>;

inline void le16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void le32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void be32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A BITMAPINFOHEADER-family header of `size` bytes (zeros beyond the common fields).
inline Bytes dib_header(std::uint32_t size, std::int32_t width, std::int32_t height, std::uint16_t bits,
                        std::uint32_t compression = 0) {
  Bytes b(size, 0);
  le32(b, 0, size);
  le32(b, 4, static_cast<std::uint32_t>(width));
  le32(b, 8, static_cast<std::uint32_t>(height));
  le16(b, 12, 1);
  le16(b, 14, bits);
  le32(b, 16, compression);
  return b;
}

// A 32-bit BI_RGB DIB from top-down RGBA pixels (stored bottom-up, as B G R A).
inline Bytes dib32(std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
  Bytes b = dib_header(40, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), 32);
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint8_t* row = rgba.data() + std::size_t{h - 1 - r} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = row + std::size_t{x} * 4;
      b.insert(b.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  return b;
}

struct PngChunk {
  std::string type;
  Bytes data;
};

// The chunks of a PNG (no checks: fixtures only).
inline std::vector<PngChunk> chunks_of(const Bytes& png) {
  std::vector<PngChunk> out;
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const std::uint32_t n = read_be32(png.data() + pos);
    out.push_back({std::string(reinterpret_cast<const char*>(png.data() + pos + 4), 4),
                   Bytes(png.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                         png.begin() + static_cast<std::ptrdiff_t>(pos + 8 + n))});
    pos += 12 + n;
  }
  return out;
}

inline Bytes png_of(const std::vector<PngChunk>& chunks) {
  Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& c : chunks) base::append_png_chunk(out, c.type, c.data);
  return out;
}

inline Bytes solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  Bytes px;
  px.reserve(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) px.insert(px.end(), {r, g, b, a});
  return px;
}

inline Bytes encode(const Bytes& rgba, std::uint32_t w, std::uint32_t h) {
  auto png = encode_png(rgba, w, h, std::nullopt, 6);
  return png ? *png : Bytes{};
}

// An opaque picture of pseudo-random pixels from `seed`: it does not compress, so its PNG is about
// w × h × 4 bytes.
inline Bytes noise_png(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Bytes px(std::size_t{w} * h * 4);
  std::uint32_t x = seed;
  for (auto& b : px) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return encode(px, w, h);
}

inline Bytes fctl(std::uint32_t seq, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  Bytes d;
  for (std::uint32_t v : {seq, w, h, x, y}) be32(d, v);
  d.insert(d.end(), {0, 1, 0, 10, 0, 0});
  return d;
}

// An animated PNG whose default image (`canvas` of w × h) is not part of the animation; its one
// frame is `frame` (fw × fh) at (x, y).
inline Bytes apng_with_separate_default(const Bytes& canvas, std::uint32_t w, std::uint32_t h, const Bytes& frame,
                                        std::uint32_t fw, std::uint32_t fh, std::uint32_t x, std::uint32_t y) {
  const auto base = chunks_of(encode(canvas, w, h));
  const auto frame_chunks = chunks_of(encode(frame, fw, fh));
  std::vector<PngChunk> out;
  out.push_back(base[0]);  // IHDR
  Bytes actl;
  be32(actl, 1);
  be32(actl, 0);
  out.push_back({"acTL", actl});
  for (std::size_t i = 1; i < base.size() && base[i].type != "IEND"; ++i) out.push_back(base[i]);
  out.push_back({"fcTL", fctl(0, fw, fh, x, y)});
  std::uint32_t seq = 1;
  for (const auto& c : frame_chunks) {
    if (c.type != "IDAT") continue;
    Bytes d;
    be32(d, seq++);
    d.insert(d.end(), c.data.begin(), c.data.end());
    out.push_back({"fdAT", d});
  }
  out.push_back({"IEND", {}});
  return png_of(out);
}

}  // namespace zorvane::media::testing
