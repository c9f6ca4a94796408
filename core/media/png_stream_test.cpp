/*
 * Checks that feeding a PNG in pieces gives the same digest or error as png_pixel_digest, which
 * takes the whole file at once. make_png builds inputs through libpng from a Shape and a seed, so
 * a failing case can be repeated exactly. streamed cuts a file up, feeds it to a new
 * PngDigestStream and calls finish after the last piece. The last two tests drive a stream by hand
 * to pin down what follows an error and what happens past the size limit.
 */
#include "core/media/png_stream.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <string>

#include "base/expected_macros.hpp"
#include "core/media/image_test_support.hpp"

namespace zorvane::media {
namespace {

using namespace zorvane::media::testing;
using Kind = ImageError::Kind;

// ---- fixtures: PNGs of every colour type and depth, written through libpng ----

struct Sink {
  Bytes out;
};
void to_sink(png_structp png, png_bytep data, size_t n) {
  auto* s = static_cast<Sink*>(png_get_io_ptr(png));
  s->out.insert(s->out.end(), data, data + n);
}
// Must be a real function: given a null flush callback, libpng installs its own, which treats the
// io pointer as a FILE, and here it is a Sink.
void no_flush(png_structp) {}

struct Shape {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  int colour = PNG_COLOR_TYPE_RGB_ALPHA;
  int depth = 8;
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk
};

// Plain data for the setjmp frame below.
struct WriteJob {
  png_structp png;
  png_infop info;
  Sink* sink;
  const Shape* shape;
  png_bytepp rows;
  png_colorp palette;
  png_bytep alphas;
};

// A libpng error jumps back to the setjmp and makes this return false. The jump runs no
// destructors, so this frame holds just plain values and references, and noinline keeps it apart
// from make_png's vectors.
[[gnu::noinline]] bool write_job(WriteJob* j) {
  if (setjmp(png_jmpbuf(j->png))) return false;
  const Shape& s = *j->shape;
  png_set_write_fn(j->png, j->sink, to_sink, no_flush);
  png_set_IHDR(j->png, j->info, s.w, s.h, s.depth, s.colour, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  // A palette may hold no more than 2^depth colours, and this fills it: 2 at depth 1, 16 at depth
  // 4, 256 at depth 8. Random pixel bits therefore never name a missing entry.
  const int entries = 1 << std::min(s.depth, 8);
  if (s.colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(j->png, j->info, j->palette, entries);
  if (s.transparency) {
    // For a palette image tRNS lists one alpha per entry; for grey and RGB it names a single
    // transparent colour, hence the count of 0 below. A grey key of 1 still fits a 1-bit sample.
    png_color_16 key{};
    key.gray = 1;
    key.red = 2;
    key.green = 3;
    key.blue = 4;
    png_set_tRNS(j->png, j->info, j->alphas, s.colour == PNG_COLOR_TYPE_PALETTE ? entries : 0, &key);
  }
  png_write_info(j->png, j->info);
  png_write_image(j->png, j->rows);
  png_write_end(j->png, j->info);
  return true;
}

Bytes make_png(const Shape& s, std::uint32_t seed) {
  const int channels = s.colour == PNG_COLOR_TYPE_GRAY || s.colour == PNG_COLOR_TYPE_PALETTE ? 1
                       : s.colour == PNG_COLOR_TYPE_GRAY_ALPHA                             ? 2
                       : s.colour == PNG_COLOR_TYPE_RGB                                    ? 3
                                                                                           : 4;
  // Samples are packed and each row is rounded up to whole bytes: 13 grey pixels at depth 1 give
  // (13 + 7) / 8 = 2 bytes.
  const std::size_t row_bytes = (std::size_t{s.w} * channels * s.depth + 7) / 8;
  Bytes pixels(row_bytes * s.h);
  std::uint32_t x = seed;
  for (auto& b : pixels) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  std::vector<png_bytep> rows;
  // libpng gets pointers into pixels, so that buffer must not be resized from here on. The same
  // full rows serve interlaced images, as png_write_image makes the Adam7 passes itself.
  for (std::uint32_t r = 0; r < s.h; ++r) rows.push_back(pixels.data() + r * row_bytes);
  std::vector<png_color> palette(256);
  Bytes alphas(256);
  for (int i = 0; i < 256; ++i) {
    palette[i] = png_color{static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 7)};
    alphas[i] = static_cast<std::uint8_t>(i * 3);
  }
  Sink sink;
  WriteJob j{png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr), nullptr, &sink, &s,
             rows.data(), palette.data(), alphas.data()};
  j.info = png_create_info_struct(j.png);
  const bool ok = write_job(&j);
  png_destroy_write_struct(&j.png, &j.info);
  return ok ? sink.out : Bytes{};
}

// Feeds `png` in pieces of the given sizes, in turn (the last size repeats).
ImageResult<DigestedPng> streamed(const Bytes& png, const std::vector<std::size_t>& pieces) {
  // pieces needs at least one entry, and the last must not be 0 or the loop would never advance.
  // {25, 13} cuts at 25, 38, 51 and so on. An empty file skips the loop, so finish alone judges
  // it.
  PngDigestStream stream;
  std::size_t at = 0;
  for (std::size_t i = 0; at < png.size(); ++i) {
    const std::size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], png.size() - at);
    ZV_TRY(stream.feed(std::span(png).subspan(at, n)));
    at += n;
  }
  return stream.finish();
}

// The cuts fall in awkward places: 7 ends inside the 8-byte signature and 10 inside the first
// chunk's length; 25 ends within the IHDR data, between bit depth and colour type, and 38 within
// the next chunk's type. The last entry hands over the whole file in one call.
const std::vector<std::vector<std::size_t>> kPieces = {{1}, {7, 3, 1000}, {25, 13}, {100'000'000}};

TEST(PngDigestStream, MatchesTheOneShotDigestForEveryKindFedInPieces) {
  struct Kind_ {
    int colour;
    std::vector<int> depths;
  };
  const Kind_ kinds[] = {{PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
                         {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
                         {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
                         {PNG_COLOR_TYPE_RGB, {8, 16}},
                         {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}}};
  // At 1x1, six of the seven Adam7 passes are empty. A width of 13 leaves unused bits at the end
  // of single-channel rows below depth 8, while 64 fills its bytes exactly.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {13, 7}, {64, 33}};
  for (const auto& k : kinds) {
    for (int depth : k.depths) {
      for (bool interlaced : {false, true}) {
        for (bool transparency : {false, true}) {
          if (transparency && (k.colour & PNG_COLOR_MASK_ALPHA)) continue;
          for (const auto& [w, h] : sizes) {
            const Shape shape{w, h, k.colour, depth, interlaced, transparency};
            const Bytes png = make_png(shape, w * 31 + static_cast<std::uint32_t>(depth));
            SCOPED_TRACE("colour " + std::to_string(k.colour) + " depth " + std::to_string(depth) +
                         (interlaced ? " interlaced" : "") + (transparency ? " tRNS" : "") + " " +
                         std::to_string(w) + "x" + std::to_string(h));
            ASSERT_FALSE(png.empty());
            const auto whole = png_pixel_digest(png);
            ASSERT_TRUE(whole.has_value()) << whole.error().code();
            for (const auto& pieces : kPieces) {
              const auto got = streamed(png, pieces);
              ASSERT_TRUE(got.has_value()) << got.error().code() << " in pieces of " << pieces.front();
              EXPECT_EQ(got->digest, whole->digest);
              EXPECT_EQ(got->width, w);
              EXPECT_EQ(got->height, h);
            }
          }
        }
      }
    }
  }
}

// No outcome is written per case: png_pixel_digest decides and the stream has to agree. The table
// can therefore also hold files that are accepted, such as the intact interlaced one.
TEST(PngDigestStream, RefusesWhatTheOneShotDigestRefuses) {
  const Bytes good = noise_png(40, 30, 5);
  const Bytes interlaced = make_png(Shape{40, 30, PNG_COLOR_TYPE_RGB, 8, true, false}, 9);
  auto chunks = chunks_of(good);
  // The edits below count on IEND being last: pop_back must remove it, and end() - 1 must be the
  // place just before it.
  ASSERT_EQ(chunks.back().type, "IEND");

  Bytes bad_signature = good;
  bad_signature[1] = 'X';
  Bytes huge = good;  // a small file whose header claims 20,000 x 20,000
  for (int i = 0; i < 4; ++i) huge[16 + i] = huge[20 + i] = static_cast<std::uint8_t>(20'000U >> (24 - 8 * i));
  Bytes bad_crc = good;
  // IEND takes the last 12 bytes and the preceding chunk's CRC the 4 before those, so 20 from the
  // end is chunk data, which then no longer matches its CRC.
  bad_crc[good.size() - 20] ^= 0x55;  // inside the last IDAT
  auto no_iend_chunks = chunks;
  no_iend_chunks.pop_back();
  Bytes trailing = good;  // bytes after IEND are not read by either
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  // An animation whose default image is its first frame: the fcTL comes before the image data.
  std::vector<PngChunk> animated = {chunks[0], {"acTL", {0, 0, 0, 1, 0, 0, 0, 0}}, {"fcTL", fctl(0, 40, 30, 0, 0)}};
  animated.insert(animated.end(), chunks.begin() + 1, chunks.end());
  // A chunk length with the top bit set.
  auto long_chunks = chunks;
  Bytes long_length = png_of(long_chunks);
  // The signature takes 8 bytes and IHDR 25 (length 4, type 4, data 13, CRC 4), so the next chunk
  // starts at 33.
  long_length[33] = 0x80;  // the length of the chunk after IHDR

  // Image data again after another chunk that follows it: a warning to both readers, the first
  // run holding the whole image.
  auto second_run = [](const Bytes& png) {
    auto c = chunks_of(png);
    c.insert(c.end() - 1, {PngChunk{"tEXt", {'a', 0, 'b'}}, PngChunk{"IDAT", {1, 2, 3}}});
    return png_of(c);
  };

  // After the image data, a chunk whose type is not four letters.
  auto odd_type_chunks = chunks;
  odd_type_chunks.insert(odd_type_chunks.end() - 1, PngChunk{"ab1c", {1, 2, 3}});

  struct Case {
    std::string name;
    Bytes png;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"signature only", Bytes(good.begin(), good.begin() + 8)},
      {"cut inside the header", Bytes(good.begin(), good.begin() + 20)},
      {"cut inside the image data", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"cut interlaced", Bytes(interlaced.begin(), interlaced.end() - 40)},
      {"no IEND", png_of(no_iend_chunks)},
      {"bad signature", bad_signature},
      {"header claims 20,000 x 20,000", huge},
      {"damaged image data", bad_crc},
      {"animated, default image separate",
       apng_with_separate_default(solid(4, 3, 9, 9, 9, 255), 4, 3, solid(2, 1, 1, 2, 3, 255), 2, 1, 1, 2)},
      {"animated, default image is a frame", png_of(animated)},
      {"chunk length out of range", long_length},
      {"bytes after IEND", trailing},
      {"a chunk type that is not letters", png_of(odd_type_chunks)},
      {"interlaced", interlaced},
      {"image data again after another chunk", second_run(good)},
      {"interlaced, image data again after another chunk", second_run(interlaced)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = png_pixel_digest(c.png);
    for (const auto& pieces : kPieces) {
      const auto got = streamed(c.png, pieces);
      // The branches below read the value or the error of both results, so a disagreement has to
      // stop the test here.
      ASSERT_EQ(got.has_value(), whole.has_value()) << (got ? "streamed accepted" : got.error().code());
      if (whole) {
        EXPECT_EQ(got->digest, whole->digest);
      } else {
        EXPECT_EQ(got.error(), whole.error());
      }
    }
  }
}

TEST(PngDigestStream, AFailureIsFinal) {
  PngDigestStream stream;
  const Bytes rubbish(64, 'x');
  EXPECT_EQ(stream.feed(rubbish).error(), Kind::InvalidImage);
  const Bytes good = noise_png(4, 4, 1);
  EXPECT_EQ(stream.feed(good).error(), Kind::InvalidImage);
  EXPECT_EQ(stream.finish().error(), Kind::InvalidImage);
}

TEST(PngDigestStream, RefusesMoreThanThePngLimit) {
  PngDigestStream stream;
  const Bytes good = noise_png(8, 8, 3);
  ASSERT_TRUE(stream.feed(good).has_value());
  // After the end nothing more is decoded, but the file's size still counts.
  const Bytes filler(1 << 20, 0);
  ImageResult<void> fed;
  // n is what the stream was given before each feed. The loop runs while that is within the limit,
  // so if no feed fails, the last one has taken the total past it.
  for (std::size_t n = good.size(); fed && n <= kMaxPngBytes; n += filler.size()) fed = stream.feed(filler);
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), Kind::TooLarge);
}

}  // namespace
}  // namespace zorvane::media
