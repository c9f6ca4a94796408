// PNG decoding and encoding through libpng, with the limits of untrusted input.
//
// libpng reports errors by longjmp. The functions that call into it under setjmp hold only plain
// data in their frames (no destructors may be skipped by the jump); every C++ object (the canvas,
// the row pointers, the output bytes) lives in the caller's frame and is reached through pointers.
// All libpng memory goes through a counting allocator: together with the canvas it may use at most
// 256 MiB, and a decode that hits the budget is too_large whatever libpng then reports.
//
// Debian's libpng has no APNG support, so animated PNGs are walked here: when the default image is
// not part of the animation, the first animation frame is re-wrapped as a PNG of its own (its fdAT
// data as IDAT) and decoded onto the canvas at the frame's offsets.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/expected_macros.hpp"
#include "base/png.hpp"
#include "core/media/image.hpp"
#include "core/media/png_budget.hpp"

namespace zorvane::media {
namespace {

using Kind = ImageError::Kind;

constexpr std::uint8_t kSignatureAndIhdr[16] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                                0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
using detail::Budget;
using detail::budget_free;
using detail::budget_malloc;
using detail::on_png_error;
using detail::on_png_warning;

// ---- reading ----

struct Source {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
};

void read_from_source(png_structp png, png_bytep out, size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (n > src->size - src->pos) png_error(png, "truncated");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

// Plain data only: this is what the setjmp frames see.
struct ReadSession {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Source src;
  Budget* budget = nullptr;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  png_bytep icc = nullptr;
  png_uint_32 icc_size = 0;
  png_size_t rowbytes = 0;
  int channels = 0;
};

class ReadHandle {
 public:
  ReadHandle(std::span<const std::uint8_t> bytes, Budget& budget) {
    s_.budget = &budget;
    s_.src = Source{bytes.data(), bytes.size(), 0};
    s_.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning, &budget,
                                      budget_malloc, budget_free);
    if (s_.png != nullptr) s_.info = png_create_info_struct(s_.png);
  }
  ~ReadHandle() {
    if (s_.png != nullptr) png_destroy_read_struct(&s_.png, s_.info != nullptr ? &s_.info : nullptr, nullptr);
  }
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  [[nodiscard]] bool ok() const { return s_.png != nullptr && s_.info != nullptr; }
  ReadSession& session() { return s_; }

 private:
  ReadSession s_;
};

// Reads up to the image data and sets the output to 8-bit RGBA. False on any libpng error.
[[gnu::noinline]] bool read_header(ReadSession* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_user_limits(s->png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(s->png, kPngDecoderMemory);
  png_set_read_fn(s->png, &s->src, read_from_source);
  png_read_info(s->png, s->info);
  s->width = png_get_image_width(s->png, s->info);
  s->height = png_get_image_height(s->png, s->info);
  png_set_expand(s->png);
  png_set_strip_16(s->png);
  png_set_gray_to_rgb(s->png);
  png_set_add_alpha(s->png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  s->rowbytes = png_get_rowbytes(s->png, s->info);
  s->channels = png_get_channels(s->png, s->info);
  int compression = 0;
  png_charp name = nullptr;
  if (png_get_iCCP(s->png, s->info, &name, &compression, &s->icc, &s->icc_size) == 0) {
    s->icc = nullptr;
    s->icc_size = 0;
  }
  return true;
}

[[gnu::noinline]] bool read_rows(ReadSession* s, png_bytepp rows) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_read_image(s->png, rows);
  png_read_end(s->png, nullptr);
  return true;
}

ImageError codec_failure(const Budget& budget) { return budget.exceeded ? Kind::TooLarge : Kind::InvalidImage; }

// Where the decoded image goes: the canvas and the frame's rectangle in it.
struct Placement {
  std::uint8_t* canvas = nullptr;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;   // the frame's, as its header says
  std::uint32_t height = 0;
};

struct DecodedInfo {
  std::optional<std::vector<std::uint8_t>> icc;
};

// Decodes one PNG stream into the placed rectangle of the canvas.
ImageResult<DecodedInfo> decode_into(std::span<const std::uint8_t> bytes, Budget& budget, const Placement& at,
                                     bool keep_icc) {
  ReadHandle handle(bytes, budget);
  if (!handle.ok()) return tl::unexpected(codec_failure(budget));
  ReadSession& s = handle.session();
  if (!read_header(&s)) return tl::unexpected(codec_failure(budget));
  if (s.width != at.width || s.height != at.height || s.channels != 4 || s.rowbytes != std::size_t{at.width} * 4) {
    return tl::unexpected(Kind::InvalidImage);
  }
  DecodedInfo info;
  if (keep_icc && s.icc != nullptr && s.icc_size <= kMaxIccProfileBytes) {
    info.icc.emplace(s.icc, s.icc + s.icc_size);
  }
  std::vector<png_bytep> rows;
  if (!budget.take(std::size_t{at.height} * sizeof(png_bytep))) return tl::unexpected(Kind::TooLarge);
  rows.reserve(at.height);
  for (std::uint32_t r = 0; r < at.height; ++r) {
    rows.push_back(at.canvas + ((std::size_t{at.y} + r) * at.canvas_width + at.x) * 4);
  }
  if (!read_rows(&s, rows.data())) return tl::unexpected(codec_failure(budget));
  return info;
}

// ---- the APNG walk ----

struct Chunk {
  std::uint32_t type = 0;
  std::size_t offset = 0;  // of the length field
  std::uint32_t length = 0;
  [[nodiscard]] std::size_t data() const { return offset + 8; }
  [[nodiscard]] std::size_t end() const { return offset + 12 + length; }
};

constexpr std::uint32_t tag(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
constexpr std::uint32_t kIHDR = tag("IHDR");
constexpr std::uint32_t kIDAT = tag("IDAT");
constexpr std::uint32_t kIEND = tag("IEND");
constexpr std::uint32_t kacTL = tag("acTL");
constexpr std::uint32_t kfcTL = tag("fcTL");
constexpr std::uint32_t kfdAT = tag("fdAT");

bool crc_ok(std::span<const std::uint8_t> b, const Chunk& c) {
  return base::crc32(b.subspan(c.offset + 4, std::size_t{c.length} + 4)) == be32(b.data() + c.data() + c.length);
}

struct Animation {
  bool announced = false;         // an acTL before the image data
  bool default_in_animation = false;
  std::optional<Chunk> first_fctl;  // the first fcTL after the image data
  std::vector<Chunk> frame_data;    // its fdAT chunks
  std::vector<Chunk> before_idat;   // ancillary and palette chunks to carry over
};

// Walks the chunks; a malformed chunk list is invalid_image (libpng would refuse it as well).
ImageResult<Animation> walk_chunks(std::span<const std::uint8_t> b) {
  Animation a;
  std::size_t pos = 8;
  bool seen_idat = false;
  bool in_first_frame = false;
  while (pos + 12 <= b.size()) {
    Chunk c{be32(b.data() + pos + 4), pos, be32(b.data() + pos)};
    if (c.length > 0x7FFFFFFFU || c.end() > b.size()) return tl::unexpected(Kind::InvalidImage);
    pos = c.end();
    if (c.type == kIEND) break;
    if (c.type == kIDAT) {
      seen_idat = true;
      in_first_frame = false;
      continue;
    }
    if (!seen_idat) {
      if (c.type == kacTL) {
        a.announced = true;
      } else if (c.type == kfcTL) {
        a.default_in_animation = true;
      } else if (c.type != kIHDR) {
        a.before_idat.push_back(c);
      }
      continue;
    }
    if (!a.announced || a.default_in_animation) continue;
    if (c.type == kfcTL) {
      if (a.first_fctl) break;  // the second frame begins: the first is complete
      if (c.length != 26 || !crc_ok(b, c)) return tl::unexpected(Kind::InvalidImage);
      a.first_fctl = c;
      in_first_frame = true;
    } else if (c.type == kfdAT && in_first_frame) {
      if (c.length < 4 || !crc_ok(b, c)) return tl::unexpected(Kind::InvalidImage);
      a.frame_data.push_back(c);
    }
  }
  return a;
}

// The first animation frame as a PNG of its own: the header with the frame's size, the chunks
// that came before the image data, the frame's data as IDAT.
std::vector<std::uint8_t> rewrap_frame(std::span<const std::uint8_t> b, const Animation& a, std::uint32_t w,
                                       std::uint32_t h) {
  std::vector<std::uint8_t> out(b.begin(), b.begin() + 8);
  std::uint8_t ihdr[13];
  std::memcpy(ihdr, b.data() + 16, 13);
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  }
  base::append_png_chunk(out, "IHDR", ihdr);
  for (const Chunk& c : a.before_idat) out.insert(out.end(), b.begin() + c.offset, b.begin() + c.end());
  for (const Chunk& c : a.frame_data) base::append_png_chunk(out, "IDAT", b.subspan(c.data() + 4, c.length - 4));
  base::append_png_chunk(out, "IEND", {});
  return out;
}

ImageResult<DecodedImage> decode_png(std::span<const std::uint8_t> bytes, bool keep_icc) {
  const auto size = is_png_within_limits(bytes);
  if (!size) return tl::unexpected(size.error());
  if (bytes.size() > kMaxPngBytes) return tl::unexpected(Kind::TooLarge);
  ZV_ASSIGN_OR_RETURN(auto animation, walk_chunks(bytes));

  Budget budget;
  const std::size_t canvas_bytes = std::size_t{size->width} * size->height * 4;
  if (!budget.take(canvas_bytes)) return tl::unexpected(Kind::TooLarge);
  DecodedImage out;
  out.width = size->width;
  out.height = size->height;
  out.animated = animation.announced;
  out.pixels.assign(canvas_bytes, 0);

  Placement at{out.pixels.data(), size->width, size->height, 0, 0, size->width, size->height};
  ImageResult<DecodedInfo> info;
  if (animation.announced && !animation.default_in_animation) {
    if (!animation.first_fctl || animation.frame_data.empty()) return tl::unexpected(Kind::InvalidImage);
    const std::uint8_t* f = bytes.data() + animation.first_fctl->data();
    const std::uint64_t fw = be32(f + 4);
    const std::uint64_t fh = be32(f + 8);
    const std::uint64_t fx = be32(f + 12);
    const std::uint64_t fy = be32(f + 16);
    if (fw == 0 || fh == 0 || fx + fw > size->width || fy + fh > size->height) {
      return tl::unexpected(Kind::InvalidImage);
    }
    const std::vector<std::uint8_t> frame = rewrap_frame(bytes, animation, static_cast<std::uint32_t>(fw),
                                                         static_cast<std::uint32_t>(fh));
    at.x = static_cast<std::uint32_t>(fx);
    at.y = static_cast<std::uint32_t>(fy);
    at.width = static_cast<std::uint32_t>(fw);
    at.height = static_cast<std::uint32_t>(fh);
    info = decode_into(frame, budget, at, keep_icc);
  } else {
    info = decode_into(bytes, budget, at, keep_icc);
  }
  if (!info) return tl::unexpected(info.error());
  if (budget.exceeded) return tl::unexpected(Kind::TooLarge);
  out.icc_profile = std::move(info->icc);
  return out;
}

// ---- writing ----

struct Sink {
  std::vector<std::uint8_t>* out = nullptr;
  bool failed = false;
};

void write_to_sink(png_structp png, png_bytep data, size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->out->insert(sink->out->end(), data, data + n);
  } catch (...) {  // no exception may cross libpng's C frames
    sink->failed = true;
    png_error(png, "out of memory");
  }
}
void flush_sink(png_structp) {}

struct WriteSession {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Sink sink;
  const std::uint8_t* rgba = nullptr;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  const std::uint8_t* icc = nullptr;
  png_uint_32 icc_size = 0;
  int level = 6;
};

[[gnu::noinline]] bool write_png(WriteSession* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_write_fn(s->png, &s->sink, write_to_sink, flush_sink);
  png_set_compression_level(s->png, s->level);
  if (s->level <= 3) png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(s->png, s->info, s->width, s->height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (s->icc != nullptr) png_set_iCCP(s->png, s->info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, s->icc, s->icc_size);
  png_write_info(s->png, s->info);
  for (png_uint_32 r = 0; r < s->height; ++r) {
    png_write_row(s->png, s->rgba + std::size_t{r} * s->width * 4);
  }
  png_write_end(s->png, s->info);
  return true;
}

ImageResult<std::vector<std::uint8_t>> encode_once(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                   std::uint32_t height, const std::vector<std::uint8_t>* icc,
                                                   int level) {
  Budget budget;
  std::vector<std::uint8_t> out;
  WriteSession s;
  s.sink.out = &out;
  s.rgba = rgba.data();
  s.width = width;
  s.height = height;
  s.level = level;
  if (icc != nullptr) {
    s.icc = icc->data();
    s.icc_size = static_cast<png_uint_32>(icc->size());
  }
  s.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning, &budget,
                                    budget_malloc, budget_free);
  if (s.png == nullptr) return tl::unexpected(Kind::TooLarge);
  s.info = png_create_info_struct(s.png);
  bool ok = s.info != nullptr && write_png(&s);
  png_destroy_write_struct(&s.png, s.info != nullptr ? &s.info : nullptr);
  if (!ok) return tl::unexpected((budget.exceeded || s.sink.failed) ? Kind::TooLarge : Kind::InvalidImage);
  return out;
}

}  // namespace

ImageResult<PngSize> is_png_within_limits(std::span<const std::uint8_t> b) {
  if (b.size() < 24 || std::memcmp(b.data(), kSignatureAndIhdr, 16) != 0) return tl::unexpected(Kind::InvalidImage);
  const std::uint64_t w = be32(b.data() + 16);
  const std::uint64_t h = be32(b.data() + 20);
  if (w == 0 || h == 0) return tl::unexpected(Kind::InvalidImage);
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels) return tl::unexpected(Kind::TooLarge);
  return PngSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

ImageResult<DecodedImage> decode_png_rgba(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxPngBytes) return tl::unexpected(Kind::TooLarge);
  return decode_png(bytes, true);
}

ImageResult<DecodedImage> decode_png_plain(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxPngBytes) return tl::unexpected(Kind::TooLarge);
  return decode_png(bytes, false);
}

ImageResult<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                  std::uint32_t height,
                                                  const std::optional<std::vector<std::uint8_t>>& icc, int level) {
  if (width == 0 || height == 0) return tl::unexpected(Kind::InvalidImage);
  if (width > kMaxImageSide || height > kMaxImageSide || std::uint64_t{width} * height > kMaxImagePixels) {
    return tl::unexpected(Kind::TooLarge);
  }
  if (rgba.size() != std::size_t{width} * height * 4) return tl::unexpected(Kind::InvalidImage);
  if (icc && !icc->empty() && icc->size() <= kMaxIccProfileBytes) {
    if (auto with_profile = encode_once(rgba, width, height, &*icc, level)) return with_profile;
    // libpng refuses profiles it finds inconsistent; the picture is kept without it.
  }
  return encode_once(rgba, width, height, nullptr, level);
}

}  // namespace zorvane::media
