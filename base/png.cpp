/*
 * Encodes RGBA pixels as an in-memory PNG without compressing them. The rows go into a zlib stream
 * of stored blocks, which is then framed as chunks, each with its length and CRC.
 */
#include "base/png.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace zorvane::base {
namespace {

void append_u32be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

// Inverting on entry and exit lets a call continue an earlier one: crc32(b, crc32(a, 0)) is the
// CRC of a followed by b.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (const std::uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void append_png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
  append_u32be(out, static_cast<std::uint32_t>(data.size()));
  // Taken after the length, since a chunk's CRC covers only its type and data.
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  append_u32be(out, crc32(std::span(out).subspan(type_at)));
}

std::optional<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                        std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0) return std::nullopt;
  const std::uint64_t row = std::uint64_t{width} * 4;
  // The division also rejects sizes whose row * height would wrap 64 bits and could match a small
  // buffer.
  if (rgba.size() != row * height || row + 1 > 0xFFFFFFFFULL / height) return std::nullopt;
  std::vector<std::uint8_t> raw;
  raw.reserve(static_cast<std::size_t>((row + 1) * height));
  for (std::uint32_t y = 0; y < height; ++y) {
    // Filter type 0 (none) starts every row: a 2x2 image gives 2 * (1 + 8) = 18 bytes.
    raw.push_back(0);
    const auto at = static_cast<std::size_t>(row * y);
    raw.insert(raw.end(), rgba.begin() + static_cast<std::ptrdiff_t>(at),
               rgba.begin() + static_cast<std::ptrdiff_t>(at + row));
  }
  std::vector<std::uint8_t> z = {0x78, 0x01};
  z.reserve(raw.size() + raw.size() / 65'535 * 5 + 16);
  std::size_t at = 0;
  // A stored block's length has 16 bits and is followed by its complement: 70,000 bytes become
  // 65,535 with flag 0, then 4,465 with the final flag 1.
  do {
    const std::size_t n = std::min<std::size_t>(65'535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed rows, which ends a zlib stream, big-endian.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const std::uint8_t v : raw) {
    a = (a + v) % 65'521;
    b = (b + a) % 65'521;
  }
  append_u32be(z, (b << 16) | a);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  append_u32be(ihdr, width);
  append_u32be(ihdr, height);
  // 8 bits per channel, colour type 6 (RGBA), no interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  append_png_chunk(png, "IHDR", ihdr);
  append_png_chunk(png, "IDAT", z);
  append_png_chunk(png, "IEND", {});
  return png;
}

}  // namespace zorvane::base
