// libpng's progressive reader behind PngDigestStream.
//
// As in png.cpp, libpng reports errors by longjmp: the one frame that calls into it under setjmp
// holds plain data only, and the callbacks raise an error only where no C++ object lives in their
// frames. All libpng memory goes through a counting allocator that, with the canvas the one-shot
// decoder would use, stays within 256 MiB.
//
// Beside libpng the chunk list is walked as it arrives: an animation announced before the image
// data is refused at once, as png_pixel_digest refuses it once decoded.
#include "core/media/png_stream.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "core/media/png_budget.hpp"
#include "base/hash.hpp"

namespace zorvane::media {
namespace {

using Kind = ImageError::Kind;

constexpr std::size_t kHeaderBytes = 24;  // the signature, IHDR's length and type, width, height
constexpr std::size_t kSignatureBytes = 8;

constexpr std::uint32_t tag(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
constexpr std::uint32_t kIDAT = tag("IDAT");
constexpr std::uint32_t kIEND = tag("IEND");
constexpr std::uint32_t kacTL = tag("acTL");

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

using detail::Budget;
using detail::budget_free;
using detail::budget_malloc;
using detail::on_png_error;
using detail::on_png_warning;

// The chunk list as it arrives: where the next chunk header starts and what it said.
class ChunkWalk {
 public:
  // Invalid_image for a malformed length or an animation announced before the image data.
  ImageResult<void> take(std::span<const std::uint8_t> b) {
    while (!b.empty() && !ended_) {
      if (skip_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, b.size()));
        skip_ -= n;
        b = b.subspan(n);
        continue;
      }
      const std::size_t n = std::min(head_.size() - have_, b.size());
      std::memcpy(head_.data() + have_, b.data(), n);
      have_ += n;
      b = b.subspan(n);
      if (have_ < head_.size()) break;
      have_ = 0;
      const std::uint32_t length = be32(head_.data());
      const std::uint32_t type = be32(head_.data() + 4);
      if (length > 0x7FFFFFFFU) return tl::unexpected(Kind::InvalidImage);
      // A chunk type is four ASCII letters; the one-shot reader refuses any other.
      for (std::size_t k = 4; k < 8; ++k) {
        const std::uint8_t c = head_[k];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return tl::unexpected(Kind::InvalidImage);
      }
      if (type == kIEND) {
        ended_ = true;
      } else if (type == kIDAT) {
        seen_idat_ = true;
      } else if (type == kacTL && !seen_idat_) {
        return tl::unexpected(Kind::InvalidImage);
      }
      skip_ = std::uint64_t{length} + 4;  // the data and the CRC
    }
    return {};
  }

 private:
  std::array<std::uint8_t, 8> head_{};
  std::size_t have_ = 0;
  std::uint64_t skip_ = kSignatureBytes;
  bool seen_idat_ = false;
  bool ended_ = false;
};

}  // namespace

// Plain data reached from libpng's callbacks, plus the C++ members the callbacks only call into.
struct PngDigestStream::State {
  Budget budget;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::optional<ImageError> failed;
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::size_t header_have = 0;
  std::uint64_t fed = 0;
  ChunkWalk walk;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool interlaced = false;
  bool shape_wrong = false;  // the output rows are not 8-bit RGBA
  bool no_memory = false;
  bool ended = false;
  bool have_info = false;
  std::uint32_t next_row = 0;
  std::vector<std::uint8_t> canvas;  // interlaced images only
  base::Sha256 hash;

  ~State() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

namespace {

using State = PngDigestStream::State;

void on_info(png_structp png, png_infop info) {
  auto* s = static_cast<State*>(png_get_progressive_ptr(png));
  // libpng tells the info again at every run of image data; a run after another chunk (which the
  // one-shot reader, too, takes as a warning) changes nothing set up the first time.
  if (s->have_info) return;
  s->have_info = true;
  s->width = png_get_image_width(png, info);
  s->height = png_get_image_height(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  s->interlaced = png_set_interlace_handling(png) > 1;
  png_read_update_info(png, info);
  if (png_get_channels(png, info) != 4 || png_get_rowbytes(png, info) != std::size_t{s->width} * 4) {
    s->shape_wrong = true;
    png_error(png, "unexpected row format");
  }
  if (!s->budget.take(std::size_t{s->height} * sizeof(png_bytep))) png_error(png, "too large");
  if (s->interlaced) {
    try {
      s->canvas.assign(std::size_t{s->width} * s->height * 4, 0);
    } catch (...) {  // no exception may cross libpng's C frames
      s->no_memory = true;
    }
    if (s->no_memory) png_error(png, "out of memory");
  }
}

void on_row(png_structp png, png_bytep row, png_uint_32 row_num, int) {
  if (row == nullptr) return;
  auto* s = static_cast<State*>(png_get_progressive_ptr(png));
  if (row_num >= s->height) png_error(png, "row out of range");
  const std::size_t stride = std::size_t{s->width} * 4;
  if (s->interlaced) {
    png_progressive_combine_row(png, s->canvas.data() + std::size_t{row_num} * stride, row);
    return;
  }
  if (row_num != s->next_row) png_error(png, "rows out of order");
  s->hash.update(base::Bytes(row, stride));
  ++s->next_row;
}

void on_end(png_structp png, png_infop) {
  auto* s = static_cast<State*>(png_get_progressive_ptr(png));
  s->ended = true;
}

[[gnu::noinline]] bool process(State* s, const std::uint8_t* data, std::size_t n) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  // libpng only reads the bytes it is given.
  png_process_data(s->png, s->info, const_cast<png_bytep>(data), n);
  return true;
}

[[gnu::noinline]] bool start(State* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_user_limits(s->png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(s->png, kPngDecoderMemory);
  png_set_progressive_read_fn(s->png, s, on_info, on_row, on_end);
  return true;
}

ImageError codec_failure(const State& s) {
  return s.budget.exceeded || s.no_memory ? Kind::TooLarge : Kind::InvalidImage;
}

}  // namespace

PngDigestStream::PngDigestStream() : s_(std::make_unique<State>()) {}
PngDigestStream::~PngDigestStream() = default;

ImageResult<void> PngDigestStream::feed(std::span<const std::uint8_t> bytes) {
  State& s = *s_;
  if (s.failed) return tl::unexpected(*s.failed);
  const auto fail = [&s](ImageError e) -> ImageResult<void> {
    s.failed = e;
    return tl::unexpected(e);
  };
  s.fed += bytes.size();
  if (s.fed > kMaxPngBytes) return fail(Kind::TooLarge);
  if (s.ended) return {};  // what follows the end is not read
  if (auto walked = s.walk.take(bytes); !walked) return fail(walked.error());

  // The header is checked before libpng sees anything.
  std::span<const std::uint8_t> held;
  if (s.header_have < kHeaderBytes) {
    const std::size_t n = std::min(kHeaderBytes - s.header_have, bytes.size());
    std::memcpy(s.header.data() + s.header_have, bytes.data(), n);
    s.header_have += n;
    bytes = bytes.subspan(n);
    if (s.header_have < kHeaderBytes) return {};
    const auto size = is_png_within_limits(s.header);
    if (!size) return fail(size.error());
    if (!s.budget.take(std::size_t{size->width} * size->height * 4)) return fail(Kind::TooLarge);
    s.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning, &s.budget,
                                     budget_malloc, budget_free);
    if (s.png != nullptr) s.info = png_create_info_struct(s.png);
    if (s.png == nullptr || s.info == nullptr || !start(&s)) return fail(codec_failure(s));
    s.hash = pixel_digest_head(size->width, size->height);
    held = s.header;
  }
  if (!held.empty() && !process(&s, held.data(), held.size())) return fail(codec_failure(s));
  if (!bytes.empty() && !process(&s, bytes.data(), bytes.size())) return fail(codec_failure(s));
  return {};
}

ImageResult<DigestedPng> PngDigestStream::finish() {
  State& s = *s_;
  if (s.failed) return tl::unexpected(*s.failed);
  if (!s.ended) {  // it ended early
    s.failed = Kind::InvalidImage;
    return tl::unexpected(*s.failed);
  }
  if (s.budget.exceeded) {
    s.failed = Kind::TooLarge;
    return tl::unexpected(*s.failed);
  }
  if (s.interlaced) {
    s.hash.update(base::Bytes(s.canvas));
  } else if (s.next_row != s.height) {
    s.failed = Kind::InvalidImage;
    return tl::unexpected(*s.failed);
  }
  s.failed = Kind::InvalidImage;  // the stream is used up
  return DigestedPng{s.hash.finish(), s.width, s.height};
}

}  // namespace zorvane::media
