/*
 * Exercises image decoding, digests, thumbnails and encoding on small pictures built in memory.
 * Most tests build bytes with the fixture helpers, run them through one public function and
 * compare exact RGBA values or the error kind. Several go through two paths, such as DIB against
 * PNG or encode then decode, and require equal results. Where an input breaks more than one rule,
 * the expected kind also fixes which check comes first. Pseudo-random pixels come from a fixed
 * seed, so runs repeat exactly.
 */
#include "core/media/image.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <cstring>
#include <string>
#include <string_view>

#include "core/media/image_test_support.hpp"
#include "base/hash.hpp"

namespace zorvane::media {
namespace {

using namespace zorvane::media::testing;
using Kind = ImageError::Kind;

// The parentheses of this call shield the commas of a braced list from the preprocessor, which
// would otherwise split the list into several arguments of EXPECT_EQ.
std::vector<std::uint8_t> pixels_of(std::initializer_list<std::uint8_t> v) { return std::vector<std::uint8_t>(v); }

// Holds a builder rather than the bytes, so a bitmap exists only while its own case runs.
struct DibErrorCase {
  const char* name;
  std::function<Bytes()> make;
  Kind expected;
};

TEST(DibToImage, RefusesMalformedAndUnsupportedBitmaps) {
  // Apart from the field under test, a case tries to stay valid, so that the expected kind has one
  // cause. The pixel count case keeps both sides under 16,384 yet reaches 6,400 * 6,251 =
  // 40,006,400, above 40,000,000; its height is negative, so the limit has to use the magnitude.
  const DibErrorCase cases[] = {
      {"three bytes", [] { return Bytes{40, 0, 0}; }, Kind::InvalidImage},
      {"core header", [] { return dib_header(12, 1, 1, 24); }, Kind::InvalidImage},
      {"52-byte header", [] { return dib_header(52, 1, 1, 24); }, Kind::InvalidImage},
      {"header longer than the bytes", [] { Bytes b = dib_header(124, 1, 1, 24); b.resize(100); return b; },
       Kind::InvalidImage},
      {"negative width", [] { return dib_header(40, -1, 1, 24); }, Kind::InvalidImage},
      {"zero height", [] { return dib_header(40, 1, 0, 24); }, Kind::InvalidImage},
      {"side above the limit", [] { return dib_header(40, 16'385, 1, 24); }, Kind::TooLarge},
      {"pixel count above the limit", [] { return dib_header(40, 6'400, -6'251, 24); }, Kind::TooLarge},
      {"two planes", [] { Bytes b = dib_header(40, 1, 1, 24); le16(b, 12, 2); return b; }, Kind::InvalidImage},
      {"jpeg", [] { return dib_header(124, 1, 1, 24, 4); }, Kind::UnsupportedFormat},
      {"two bits a pixel", [] { return dib_header(40, 1, 1, 2); }, Kind::UnsupportedFormat},
      {"pixels past the end", [] { Bytes b = dib_header(40, 2, 2, 24); b.resize(40 + 8 + 7); return b; },
       Kind::InvalidImage},
      {"more than 256 colours", [] { Bytes b = dib_header(40, 1, 1, 24); le32(b, 32, 257); return b; },
       Kind::InvalidImage},
      {"more colours than 8 bits hold", [] { Bytes b = dib_header(40, 1, 1, 1); le32(b, 32, 3); return b; },
       Kind::InvalidImage},
      {"bit fields with 24 bits",
       [] { Bytes b = dib_header(40, 1, 1, 24, 3); b.resize(40 + 12 + 4); return b; }, Kind::UnsupportedFormat},
      {"overlapping masks",
       [] {
         // Bits 16 to 23 belong to both the red and the green mask. The masks fill bytes 40 to 51
         // behind the header, and the resize to 56 adds the one pixel, so missing data cannot be
         // the cause.
         Bytes b = dib_header(40, 1, 1, 32, 3);
         le32(b, 40, 0x00FF0000);
         le32(b, 44, 0x00FFFF00);
         le32(b, 48, 0x000000FF);
         b.resize(56);
         return b;
       },
       Kind::InvalidImage},
      {"a zero colour mask",
       [] {
         // The green mask at 44 is skipped on purpose: le32 at 48 grows the buffer with zeros,
         // which leaves green without a single bit.
         Bytes b = dib_header(40, 1, 1, 32, 3);
         le32(b, 40, 0x00FF0000);
         le32(b, 48, 0x000000FF);
         b.resize(56);
         return b;
       },
       Kind::InvalidImage},
      {"run-length coding with 4-bit compression and 8 bits",
       [] { Bytes b = dib_header(40, 1, 1, 8, 2); b.resize(40 + 1024 + 4); return b; }, Kind::UnsupportedFormat},
      {"profile offset before the pixel data",
       [] {
         // Offset 10, counted from the start of the header, points inside the 124-byte header
         // itself. The buffer still has room for one pixel and four profile bytes, so only the
         // offset is wrong.
         Bytes b = dib_header(124, 1, 1, 32);
         le32(b, 56, 0x4D424544);
         le32(b, 112, 10);
         le32(b, 116, 4);
         b.resize(124 + 4 + 4);
         return b;
       },
       Kind::InvalidImage},
      {"profile above 4 MiB",
       [] {
         // The profile would start at 128, behind the single pixel, and its length is one byte
         // over the limit. It also runs far past the 132 bytes present, so TooLarge shows that the
         // limit is tested before the range.
         Bytes b = dib_header(124, 1, 1, 32);
         le32(b, 56, 0x4D424544);
         le32(b, 112, 128);
         le32(b, 116, 4'194'305);
         b.resize(132);
         return b;
       },
       Kind::TooLarge},
      {"png inside with the wrong height",
       [] {
         // The length at offset 20 matches the embedded PNG, so the only disagreement is the
         // height: 11 in the header against 10 in the PNG.
         const Bytes png = encode(solid(10, 10, 1, 2, 3, 255), 10, 10);
         Bytes b = dib_header(40, 10, 11, 0, 5);
         le32(b, 20, static_cast<std::uint32_t>(png.size()));
         b.insert(b.end(), png.begin(), png.end());
         return b;
       },
       Kind::InvalidImage},
      {"png inside longer than the bytes",
       [] { Bytes b = dib_header(40, 1, 1, 0, 5); le32(b, 20, 1000); return b; }, Kind::InvalidImage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = dib_to_image(c.make());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.expected);
  }
  // All-zero bytes have no valid header either; TooLarge rather than InvalidImage shows that the
  // total length is checked before the header is read.
  EXPECT_EQ(dib_to_image(Bytes(kMaxDibBytes + 1, 0)).error(), Kind::TooLarge);
}

struct DibPixelCase {
  const char* name;
  std::function<Bytes()> make;
  std::vector<std::uint8_t> expected;  // RGBA, top row first
};

// Compares whole pixel buffers, so channel order, row order, padding and alpha are all checked at
// once.
TEST(DibToImage, ConvertsPixels) {
  // In the premultiplied case colours are divided by alpha: 64 * 255 / 128 = 127.5 gives 128, and
  // 32 gives 63.75, so 64. The case after it adds a pixel with red 200 over alpha 100, which
  // premultiplied data cannot hold, so the whole bitmap is taken as straight and the first pixel
  // keeps its 64.
  const DibPixelCase cases[] = {
      {"24 bits, bottom-up rows padded to four bytes",
       [] {
         Bytes b = dib_header(40, 1, 2, 24);
         b.insert(b.end(), {1, 2, 3, 0, 4, 5, 6, 0});  // bottom row, then top row
         return b;
       },
       pixels_of({6, 5, 4, 255, 3, 2, 1, 255})},
      {"24 bits, a negative height stores the top row first",
       [] {
         // The same eight bytes as in the case before; only the sign of the height differs, and
         // the expected rows swap.
         Bytes b = dib_header(40, 1, -2, 24);
         b.insert(b.end(), {1, 2, 3, 0, 4, 5, 6, 0});
         return b;
       },
       pixels_of({3, 2, 1, 255, 6, 5, 4, 255})},
      {"32 bits with every fourth byte zero is opaque",
       [] {
         // Taken as alpha, the zero bytes would make the whole picture invisible, so a bitmap
         // whose fourth bytes are all zero counts as having no alpha.
         Bytes b = dib_header(40, 2, 1, 32);
         b.insert(b.end(), {10, 20, 30, 0, 40, 50, 60, 0});
         return b;
       },
       pixels_of({30, 20, 10, 255, 60, 50, 40, 255})},
      {"32 bits premultiplied",
       [] { return dib32(2, 1, pixels_of({64, 32, 0, 128, 255, 255, 255, 255})); },
       pixels_of({128, 64, 0, 128, 255, 255, 255, 255})},
      {"32 bits with a colour above its alpha is straight",
       [] { return dib32(3, 1, pixels_of({64, 32, 0, 128, 255, 255, 255, 255, 200, 0, 0, 100})); },
       pixels_of({64, 32, 0, 128, 255, 255, 255, 255, 200, 0, 0, 100})},
      {"16 bits 5-5-5",
       [] {
         // The first pixel is 0x7FFF, so each 5-bit channel is 31 and scales to 255. The second is
         // 0x0001: blue 1 of 31 scales to 8. Two pixels fill four bytes, so the row needs no
         // padding.
         Bytes b = dib_header(40, 2, 1, 16);
         b.insert(b.end(), {0xFF, 0x7F, 0x01, 0x00});
         return b;
       },
       pixels_of({255, 255, 255, 255, 0, 0, 8, 255})},
      {"16 bits 5-6-5 bit fields",
       [] {
         // With a 40-byte header the three masks follow it, at 40, 44 and 48, and the pixels start
         // at 52. Green has six bits here, and its full value of 63 must still reach 255.
         Bytes b = dib_header(40, 1, 1, 16, 3);
         le32(b, 40, 0xF800);
         le32(b, 44, 0x07E0);
         le32(b, 48, 0x001F);
         b.insert(b.end(), {0xE0, 0x07, 0, 0});  // pure green
         return b;
       },
       pixels_of({0, 255, 0, 255})},
      {"1 bit with a two-colour table",
       [] {
         // The colour count stays zero, which for one bit means the full table of two entries.
         // Pixels are read from the highest bit down: 1, 0, 1 gives white, black, white, and the
         // row is padded to four bytes.
         Bytes b = dib_header(40, 3, 1, 1);
         b.insert(b.end(), {0, 0, 0, 0, 255, 255, 255, 0});  // black, white
         b.insert(b.end(), {0b10100000, 0, 0, 0});
         return b;
       },
       pixels_of({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255})},
      {"8-bit run-length coding",
       [] {
         // A colour count of 2 makes the table 8 bytes long instead of 1,024, so the coded data
         // starts at 48. The pair 2, 1 writes two pixels of colour 1, then 0, 1 ends the bitmap.
         // The third pixel is never written and stays fully transparent, while written ones get
         // alpha 255.
         Bytes b = dib_header(40, 3, 1, 8, 1);
         le32(b, 32, 2);
         b.insert(b.end(), {0, 0, 255, 0, 255, 0, 0, 0});  // red, blue
         b.insert(b.end(), {2, 1, 0, 1, 0, 1});          // two blue, then a stray pixel left unset
         return b;
       },
       pixels_of({0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = dib_to_image(c.make());
    ASSERT_TRUE(got.has_value()) << got.error().code();
    EXPECT_EQ(got->pixels, c.expected);
  }
}

TEST(DibToImage, KeepsAnEmbeddedProfileAndStartsPixelsAfterIt) {
  Bytes b = dib_header(124, 1, 1, 24);
  le32(b, 56, 0x4D424544);
  // The profile takes bytes 124 to 127, just where pixels would otherwise begin. A decoder that
  // did not step over it would return the letters of the profile as colours.
  le32(b, 112, 124);
  le32(b, 116, 4);
  b.insert(b.end(), {'i', 'c', 'c', '!'});
  b.insert(b.end(), {1, 2, 3, 0});
  const auto got = dib_to_image(b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->pixels, pixels_of({3, 2, 1, 255}));
  ASSERT_TRUE(got->icc_profile.has_value());
  EXPECT_EQ(*got->icc_profile, pixels_of({'i', 'c', 'c', '!'}));
}

TEST(DecodePng, ChecksTheHeaderBeforeDecoding) {
  struct Case {
    std::uint32_t w, h;
    std::optional<Kind> expected;
  };
  // An empty expected kind means the size is accepted. 6,400 x 6,250 is exactly 40,000,000 and
  // passes; one more row does not. 16,384 x 2,441 is 39,993,344, so the longest side is allowed
  // too.
  const Case cases[] = {{16'384, 2'441, std::nullopt},
                        {6'400, 6'250, std::nullopt},
                        {6'400, 6'251, Kind::TooLarge},
                        {16'385, 1, Kind::TooLarge},
                        {0, 5, Kind::InvalidImage}};
  Bytes header = encode(solid(1, 1, 0, 0, 0, 255), 1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Bytes b = header;
    // Width and height are big-endian at 16 and 20, after the 8-byte signature and the chunk's
    // 4-byte length and 4-byte type. The chunk's checksum is not renewed, so accepted sizes go
    // through the header check alone and only refused ones are also given to the decoder.
    for (int i = 0; i < 4; ++i) {
      b[16 + i] = static_cast<std::uint8_t>(c.w >> (24 - 8 * i));
      b[20 + i] = static_cast<std::uint8_t>(c.h >> (24 - 8 * i));
    }
    const auto size = is_png_within_limits(b);
    if (c.expected) {
      ASSERT_FALSE(size.has_value());
      EXPECT_EQ(size.error(), *c.expected);
      EXPECT_EQ(decode_png_rgba(b).error(), *c.expected);
    } else {
      ASSERT_TRUE(size.has_value());
      EXPECT_EQ(size->width, c.w);
    }
  }
}

TEST(DecodePng, RefusesBrokenStreams) {
  const Bytes good = encode(solid(20, 20, 9, 8, 7, 255), 20, 20);
  // IEND takes only 12 bytes, so cutting 30 also damages the chunk before it.
  Bytes truncated(good.begin(), good.end() - 30);
  Bytes bad_signature = good;
  bad_signature[1] = 'X';
  // A tiny file whose header claims 20,000 x 20,000.
  Bytes huge = good;
  for (int i = 0; i < 4; ++i) huge[16 + i] = huge[20 + i] = static_cast<std::uint8_t>(20'000U >> (24 - 8 * i));
  // An ICC profile that claims 253 MiB on a 1000 x 1000 canvas: libpng would allocate it beyond
  // the decoder's budget.
  auto chunks = chunks_of(encode(solid(1000, 1000, 1, 1, 1, 255), 1000, 1000));
  // The chunk begins with the profile name, its terminating zero and the compression method, 0 for
  // deflate.
  Bytes iccp = {'p', 0, 0};
  {
    // zlib stream (stored block) of a 132-byte profile header whose length field says 300 MiB.
    Bytes header(132, 0);
    // The claimed length is 265,289,728 bytes, which alone stays below the budget of 268,435,456.
    // The canvas adds 1000 * 1000 * 4 = 4,000,000, and the sum of 269,289,728 goes over it, so the
    // case depends on both being counted together.
    const std::uint32_t len = 253U * 1024 * 1024;
    for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    const auto put = [&](std::size_t at, std::string_view v) { std::memcpy(header.data() + at, v.data(), v.size()); };
    // These fields let the header pass libpng's own profile checks; a profile refused there would
    // never get as far as asking for the claimed memory.
    put(12, "mntr");
    put(16, "RGB ");
    put(20, "XYZ ");
    put(36, "acsp");
    put(68, std::string_view("\x00\x00\xF6\xD6\x00\x01\x00\x00\x00\x00\xD3\x2D", 12));  // D50
    // A final stored block gives its length and then the complement, both as little-endian 16-bit
    // values: 132, 0 and 123, 255.
    iccp.insert(iccp.end(), {0x78, 0x01, 0x01, 132, 0, static_cast<std::uint8_t>(~132), 0xFF});
    iccp.insert(iccp.end(), header.begin(), header.end());
  }
  // Index 1 is right behind IHDR; PNG requires iCCP to come before the palette and the image data.
  chunks.insert(chunks.begin() + 1, {"iCCP", iccp});
  const Bytes over_budget = png_of(chunks);

  struct Case {
    const char* name;
    const Bytes* bytes;
    Kind expected;
  };
  const Case cases[] = {{"truncated", &truncated, Kind::InvalidImage},
                        {"bad signature", &bad_signature, Kind::InvalidImage},
                        {"header claims 20,000 x 20,000", &huge, Kind::TooLarge},
                        {"inflates past the budget", &over_budget, Kind::TooLarge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_png_rgba(*c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.expected);
  }
  // The byte limit comes before the signature test.
  EXPECT_EQ(decode_png_rgba(Bytes(kMaxPngBytes + 1, 0)).error(), Kind::TooLarge);
}

// The RGBA half has partly transparent pixels, which must come back unchanged, not premultiplied.
// The greyscale half reuses the IHDR of an encoded 1 x 1 picture and replaces its depth, colour
// type and image data.
TEST(DecodePng, ExpandsEveryColourTypeToRgba) {
  const Bytes rgba = pixels_of({10, 20, 30, 40, 50, 60, 70, 80});
  const auto got = decode_png_rgba(encode(rgba, 2, 1));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->pixels, rgba);
  EXPECT_FALSE(got->animated);

  // A 1-bit greyscale picture: IHDR colour type 0, bit depth 1, from a hand-made IDAT.
  auto chunks = chunks_of(encode(solid(1, 1, 0, 0, 0, 255), 1, 1));
  chunks[0].data[8] = 1;   // bit depth
  chunks[0].data[9] = 0;   // greyscale
  // One row: filter 0, one byte 0b10000000 → pixel white; zlib stored block.
  Bytes idat = {0x78, 0x01, 0x01, 2, 0, static_cast<std::uint8_t>(~2), 0xFF, 0, 0x80};
  // The Adler-32 checksum that ends a zlib stream, taken over the uncompressed bytes 0 and 0x80.
  // From 1 and 0 the sums go to 1 and 1, then to 129 and 130, so the trailer is 0x00820081, stored
  // big-endian.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : {std::uint8_t{0}, std::uint8_t{0x80}}) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  be32(idat, (b << 16) | a);
  std::vector<PngChunk> grey = {chunks[0], {"IDAT", idat}, {"IEND", {}}};
  const auto decoded = decode_png_rgba(png_of(grey));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().code();
  EXPECT_EQ(decoded->pixels, pixels_of({255, 255, 255, 255}));
}

// The grey default image must not show anywhere: outside the frame the canvas is transparent. The
// last check moves the 2-pixel frame to x = 3, where it would end at 5 on a canvas 4 wide.
TEST(DecodePng, PlacesTheFirstAnimationFrameWhenTheDefaultImageIsNotPartOfIt) {
  const Bytes canvas = solid(4, 3, 200, 200, 200, 255);
  const Bytes frame = solid(2, 1, 1, 2, 3, 255);
  const Bytes apng = apng_with_separate_default(canvas, 4, 3, frame, 2, 1, 1, 2);
  const auto got = decode_png_rgba(apng);
  ASSERT_TRUE(got.has_value()) << got.error().code();
  EXPECT_TRUE(got->animated);
  ASSERT_EQ(got->width, 4U);
  Bytes expected(4 * 3 * 4, 0);
  for (int x = 1; x <= 2; ++x) {
    // The frame covers x = 1 and 2 of the bottom row, y = 2, so its pixels start at bytes 36 and
    // 40.
    const std::size_t at = (2 * 4 + x) * 4;
    expected[at] = 1;
    expected[at + 1] = 2;
    expected[at + 2] = 3;
    expected[at + 3] = 255;
  }
  EXPECT_EQ(got->pixels, expected);

  // The digest function refuses an animated PNG, while capture accepts it and stores the one
  // decoded frame as a still picture.
  EXPECT_EQ(png_pixel_digest(apng).error(), Kind::InvalidImage);
  const auto prepared = prepare_captured_image(false, apng);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_NE(prepared->png, apng);  // stored re-encoded, as its single frame
  EXPECT_EQ(decode_png_rgba(prepared->png)->pixels, expected);

  // A frame that does not lie inside the canvas.
  EXPECT_EQ(decode_png_rgba(apng_with_separate_default(canvas, 4, 3, frame, 2, 1, 3, 2)).error(),
            Kind::InvalidImage);
}

TEST(PixelDigest, IsTheHashOfSizeAndPixels) {
  const auto d = png_pixel_digest(encode(pixels_of({1, 2, 3, 4}), 1, 1));
  ASSERT_TRUE(d.has_value());
  const std::uint8_t input[] = {'d', 'i', 'm', 'g', 1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(d->digest, base::sha256({base::Bytes(input, sizeof input)}));

  // Width before height; the hash begun from the header alone ends the same way.
  const auto wide = png_pixel_digest(encode(pixels_of({1, 2, 3, 4, 5, 6, 7, 8}), 2, 1));
  ASSERT_TRUE(wide.has_value());
  const std::uint8_t wide_input[] = {'d', 'i', 'm', 'g', 2, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(wide->digest, base::sha256({base::Bytes(wide_input, sizeof wide_input)}));
  // Feeds only the pixels, skipping the 12 bytes of tag, width and height that the head has
  // already hashed.
  base::Sha256 begun = pixel_digest_head(2, 1);
  begun.update(base::Bytes(wide_input + 12, 8));
  EXPECT_EQ(begun.finish(), wide->digest);
}

// All pixels are opaque, so premultiplied and straight alpha mean the same here and the two
// formats must agree byte for byte. Otherwise the same picture copied in another format would
// count as a new one.
TEST(PixelDigest, IsTheSameForADibAndAPngOfTheSamePixels) {
  const Bytes rgba = pixels_of({1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255});
  const auto from_dib = prepare_captured_image(true, dib32(2, 2, rgba));
  const auto from_png = prepare_captured_image(false, encode(rgba, 2, 2));
  ASSERT_TRUE(from_dib.has_value());
  ASSERT_TRUE(from_png.has_value());
  EXPECT_EQ(from_dib->pixel_digest, from_png->pixel_digest);
  EXPECT_EQ(decode_png_rgba(from_dib->png)->pixels, rgba);
}

TEST(Thumbnail, SizeFollowsTheLongerSide) {
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  // 1000 x 10 scales to a height of 1.6, rounded to 2; 3000 x 1 would round to 0 and is held at 1.
  // 100 x 50 is already within 160 and is not enlarged.
  for (const Case c : {Case{1000, 10, 160, 2}, Case{3000, 1, 160, 1}, Case{100, 50, 100, 50}, Case{161, 161, 160, 160}}) {
    const PngSize t = thumbnail_size(c.w, c.h);
    EXPECT_EQ(t.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(t.height, c.th) << c.w << "x" << c.h;
  }
}

TEST(Thumbnail, AveragesAreas) {
  DecodedImage img;
  img.width = 320;
  img.height = 1;
  // Red alternates between 0 and 255, and each target pixel covers two source pixels, so the mean
  // is 127.5 and rounds up to 128.
  for (std::uint32_t x = 0; x < 320; ++x) img.pixels.insert(img.pixels.end(), {std::uint8_t(x % 2 ? 255 : 0), 0, 0, 255});
  const auto px = resample_box(img, 160, 1);
  ASSERT_EQ(px.size(), 160U * 4);
  EXPECT_EQ(px[0], 128);
  EXPECT_EQ(px[3], 255);
  const auto thumb = make_thumbnail_png(img);
  ASSERT_TRUE(thumb.has_value());
  EXPECT_EQ(is_png_within_limits(*thumb)->width, 160U);
}

// Each target pixel is the rounded mean of the source area it covers, weighted by overlap: worked
// out here directly in two dimensions.
TEST(Thumbnail, BoxResamplingIsTheOverlapWeightedMean) {
  // The sizes cover uneven ratios on both axes, one-pixel sides and a target equal to the source,
  // which must come back unchanged.
  const struct {
    std::uint32_t w, h, tw, th;
  } cases[] = {{7, 5, 3, 2}, {300, 200, 160, 107}, {5, 1, 5, 1}, {1, 9, 1, 4}, {19, 23, 4, 17}};
  for (const auto& c : cases) {
    DecodedImage img;
    img.width = c.w;
    img.height = c.h;
    std::uint32_t s = c.w * 31 + c.h;
    img.pixels.resize(std::size_t{c.w} * c.h * 4);
    for (auto& v : img.pixels) v = static_cast<std::uint8_t>((s = s * 1103515245 + 12345) >> 16);
    const auto got = resample_box(img, c.tw, c.th);
    ASSERT_EQ(got.size(), std::size_t{c.tw} * c.th * 4);
    // Scaling both grids by the other's length keeps the overlaps whole numbers. For 7 to 3,
    // source cell 2 spans 6 to 9 and target cell 0 ends at 7, so the cell gives weight 1 to target
    // 0 and weight 2 to target 1.
    const auto overlap = [](std::uint64_t i, std::uint64_t src_len, std::uint64_t j, std::uint64_t dst_len) {
      // Source cell i spans [i * dst_len, (i + 1) * dst_len), target cell j [j * src_len, (j + 1) * src_len).
      const std::uint64_t a = std::max(i * dst_len, j * src_len);
      const std::uint64_t b = std::min((i + 1) * dst_len, (j + 1) * src_len);
      return b > a ? b - a : 0;
    };
    for (std::uint32_t ty = 0; ty < c.th; ++ty) {
      for (std::uint32_t tx = 0; tx < c.tw; ++tx) {
        for (int ch = 0; ch < 4; ++ch) {
          std::uint64_t sum = 0;
          for (std::uint32_t y = 0; y < c.h; ++y) {
            const std::uint64_t wy = overlap(y, c.h, ty, c.th);
            if (wy == 0) continue;
            for (std::uint32_t x = 0; x < c.w; ++x) {
              sum += img.pixels[(std::size_t{y} * c.w + x) * 4 + ch] * overlap(x, c.w, tx, c.tw) * wy;
            }
          }
          // The weights of one target pixel add up to the source width times its height, 35 for 7
          // x 5. Adding half of that before dividing rounds to nearest, so an implementation that
          // rounds after each axis could fail here.
          const std::uint64_t total = std::uint64_t{c.w} * c.h;
          ASSERT_EQ(got[(std::size_t{ty} * c.tw + tx) * 4 + ch], (sum + total / 2) / total)
              << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th << " at " << tx << "," << ty;
        }
      }
    }
  }
}

TEST(Thumbnail, SuppliedOrRebuiltWithinTheSyncBound) {
  const Bytes image = encode(solid(300, 200, 5, 6, 7, 255), 300, 200);
  // Exactly at the bound and not a PNG at all: a supplied thumbnail is kept for its length alone
  // and returned unchanged.
  const Bytes fits(kMaxSyncThumbnailBytes, 1);
  EXPECT_EQ(thumbnail_or_rebuild(image, fits).value(), fits);
  // The two ways into a rebuild: one byte over the bound, and nothing supplied.
  for (const Bytes& supplied : {Bytes(kMaxSyncThumbnailBytes + 1, 1), Bytes{}}) {
    const auto rebuilt = thumbnail_or_rebuild(image, supplied);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_LE(rebuilt->size(), kMaxSyncThumbnailBytes);
    EXPECT_EQ(is_png_within_limits(*rebuilt)->width, 160U);
  }
  // Noise does not compress: the rebuild halves until it fits.
  Bytes noise(800 * 800 * 4);
  // At 160 x 160 the raw pixels take 102,400 bytes, far above 45,052, and noise hardly shrinks. At
  // 80 x 80 they take 25,600, which is under the bound even before compression.
  std::uint32_t s = 1;
  for (auto& v : noise) v = static_cast<std::uint8_t>((s = s * 1103515245 + 12345) >> 16);
  const auto halved = thumbnail_or_rebuild(encode(noise, 800, 800), {});
  ASSERT_TRUE(halved.has_value());
  EXPECT_LE(halved->size(), kMaxSyncThumbnailBytes);
  EXPECT_LT(is_png_within_limits(*halved)->width, 160U);
}

// Both entry points must give identical bytes, so a caller that already holds the decoded picture
// can skip a second decode without changing the result.
TEST(Thumbnail, TheDecodedPathGivesWhatThePngPathGives) {
  Bytes noise(800 * 800 * 4);
  std::uint32_t s = 7;
  for (auto& v : noise) v = static_cast<std::uint8_t>((s = s * 1103515245 + 12345) >> 16);
  const Bytes plain = encode(solid(300, 200, 5, 6, 7, 255), 300, 200);
  const Bytes noisy = encode(noise, 800, 800);
  const struct {
    const Bytes* image;
    Bytes supplied;
  } cases[] = {
      {&plain, Bytes(kMaxSyncThumbnailBytes, 1)},      // supplied and within the bound: kept
      {&plain, Bytes(kMaxSyncThumbnailBytes + 1, 1)},  // too large: rebuilt
      {&plain, Bytes{}},                               // none: rebuilt
      {&noisy, Bytes{}},                               // rebuilt, halved until it fits
  };
  for (const auto& c : cases) {
    const auto decoded = decode_png_rgba(*c.image);
    ASSERT_TRUE(decoded.has_value());
    const auto want = thumbnail_or_rebuild(*c.image, c.supplied);
    const auto got = thumbnail_or_rebuild_decoded(*decoded, c.supplied);
    ASSERT_TRUE(want.has_value() && got.has_value());
    EXPECT_EQ(*got, *want);
  }
  // A picture with zero sides has nothing to build from, so it is refused instead of giving an
  // empty thumbnail.
  EXPECT_EQ(thumbnail_or_rebuild_decoded(DecodedImage{}, {}).error(), Kind::InvalidImage);
}

TEST(PrepareCapturedImage, KeepsACapturedPngAndReportsDecodeErrors) {
  const Bytes png = encode(solid(3, 2, 1, 1, 1, 255), 3, 2);
  const auto p = prepare_captured_image(false, png);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->png, png);
  EXPECT_EQ(p->width, 3U);
  EXPECT_EQ(p->height, 2U);
  EXPECT_TRUE(is_png_within_limits(p->thumbnail_png).has_value());
  // The signature and IHDR take 33 bytes, so 40 bytes leave a valid header and cut the next chunk
  // short. The size check would pass; the error has to come from decoding.
  EXPECT_EQ(prepare_captured_image(false, Bytes(png.begin(), png.begin() + 40)).error(), Kind::InvalidImage);
  EXPECT_EQ(prepare_captured_image(true, dib_header(12, 1, 1, 24)).error(), Kind::InvalidImage);
}

TEST(EncodePng, DropsAProfileLibpngRefuses) {
  const Bytes rgba = solid(2, 2, 1, 2, 3, 255);
  // In 200 bytes of value 7 the profile's own length field reads 0x07070707, not 200, so libpng
  // turns it down. The encode must still succeed with the pixels intact.
  const auto png = encode_png(rgba, 2, 2, Bytes(200, 7), 6);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(decode_png_rgba(*png)->pixels, rgba);
}

TEST(EncodeDib, WritesBothForms) {
  DecodedImage img;
  img.width = 3;
  img.height = 1;
  img.pixels = pixels_of({0, 0, 0, 0, 255, 0, 0, 128, 1, 2, 3, 255});
  const auto rgb = encode_dib(img, DibForm::Rgb24);
  ASSERT_TRUE(rgb.has_value());
  ASSERT_EQ(rgb->size(), 40U + 12);
  // Over white, the transparent pixel becomes 255, 255, 255. Red at alpha 128 keeps red 255, and
  // its other channels become 255 * 127 / 255 = 127, stored as blue, green, red. Nine bytes of
  // pixels are padded to 12.
  EXPECT_EQ(Bytes(rgb->begin() + 40, rgb->end()), pixels_of({255, 255, 255, 127, 127, 255, 3, 2, 1, 0, 0, 0}));

  const auto v5 = encode_dib(img, DibForm::V5);
  ASSERT_TRUE(v5.has_value());
  // Four bytes a pixel need no row padding, and the masks lie inside the 124-byte header, so the
  // pixels follow it directly.
  ASSERT_EQ(v5->size(), 124U + 12);
  EXPECT_EQ((*v5)[0], 124);
  EXPECT_EQ((*v5)[14], 32);
  EXPECT_EQ((*v5)[16], 3);
  const auto back = dib_to_image(*v5);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pixels, img.pixels);

  DecodedImage empty;
  EXPECT_EQ(encode_dib(empty, DibForm::V5).error(), Kind::InvalidImage);
  DecodedImage wide;
  // The picture has no pixels at all, yet the answer is TooLarge: the side limit is checked before
  // the buffer is held against the size.
  wide.width = 16'385;
  wide.height = 1;
  EXPECT_EQ(encode_dib(wide, DibForm::V5).error(), Kind::TooLarge);
}

}  // namespace
}  // namespace zorvane::media
