// PNG's byte layout written by hand: the CRC-32 its chunks carry, a chunk, and a whole image with
// its data in stored (uncompressed) deflate blocks, for the layers that do not link libpng. The
// images libpng compresses are core/media's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorvane::base {

// The CRC-32 of PNG and zlib (reflected, polynomial 0xEDB88320), continued from `crc` (0 to begin).
[[nodiscard]] std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

// Appends one chunk: the data's length, the 4-byte type, the data, and the CRC of type and data.
void append_png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data);

// A PNG of 8-bit RGBA pixels with the image data in stored deflate blocks; none unless both sides
// are non-zero and there are exactly width × height × 4 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                                       std::span<const std::uint8_t> rgba);

}  // namespace zorvane::base
