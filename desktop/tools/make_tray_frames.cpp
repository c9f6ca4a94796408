// Build tool: draws the seven 64 x 64 tray pictures, encodes each as PNG with libpng and writes a
// C++ source file that embeds the PNG bytes (desktop/tray/tray_frames.cpp decodes them at run time).
// Usage: make_tray_frames OUTPUT.cpp
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kSide = 64;
constexpr int kSubsamples = 4;

struct Rgba {
  std::uint8_t r, g, b, a;
};

constexpr Rgba kDark{0x26, 0x32, 0x38, 0xff};
constexpr Rgba kLightGreen{0xa5, 0xd6, 0xa7, 0xff};
constexpr Rgba kGreen{0x2e, 0x9d, 0x3a, 0xff};
constexpr Rgba kBrightGreen{0x66, 0xdd, 0x6a, 0xff};
constexpr Rgba kGrey{0xb0, 0xb0, 0xb0, 0xff};
constexpr Rgba kOrange{0xfb, 0x8c, 0x00, 0xff};
constexpr Rgba kWhite{0xff, 0xff, 0xff, 0xff};

// In the order of the frames: Rest, Paused, Offline, Attention, ReceiveCalm, SendCalm, SyncCalm.
enum Frame { Rest, Paused, Offline, Attention, ReceiveCalm, SendCalm, SyncCalm, kFrames };

bool in_rounded_square(double x, double y, double lo, double hi, double radius) {
  const double cx = std::fmin(std::fmax(x, lo + radius), hi - radius);
  const double cy = std::fmin(std::fmax(y, lo + radius), hi - radius);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius && x >= lo && x <= hi && y >= lo && y <= hi;
}
bool in_box(double x, double y, double x0, double y0, double x1, double y1) {
  return x >= x0 && x <= x1 && y >= y0 && y <= y1;
}
bool in_circle(double x, double y, double cx, double cy, double r) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}
// The clipboard glyph: an outlined board with a clip on top.
bool in_glyph(double x, double y) {
  const bool board = in_box(x, y, 17, 15, 47, 53) && !in_box(x, y, 21, 19, 43, 49);
  const bool clip = in_box(x, y, 25, 10, 39, 19);
  return board || clip;
}

std::optional<Rgba> paint(Frame f, double x, double y) {
  if (!in_rounded_square(x, y, 1, 63, 12)) return std::nullopt;
  Rgba tile = kLightGreen, glyph = kDark, dots = kGreen;
  switch (f) {
    case Rest: break;
    case Paused: tile = kGrey; break;
    case Offline: tile = kGrey; dots = kDark; break;
    case Attention: tile = kOrange; dots = kDark; break;
    case ReceiveCalm:
    case SendCalm: tile = kDark; glyph = kBrightGreen; dots = kBrightGreen; break;
    case SyncCalm: tile = kGreen; dots = kWhite; break;
    case kFrames: break;
  }
  if (f == Paused) {
    // A slash from the lower left to the upper right, over the glyph.
    const double d = std::fabs((x - 8) + (y - 56)) / std::sqrt(2.0);
    if (d <= 3.5 && in_box(x, y, 8, 8, 56, 56)) return kDark;
  }
  if (in_glyph(x, y)) return glyph;
  switch (f) {
    case Rest:
    case SyncCalm:
      if (in_circle(x, y, 27, 38, 4) || in_circle(x, y, 37, 38, 4)) return dots;
      break;
    case Offline:
      if (in_circle(x, y, 27, 38, 4)) return dots;
      if (in_circle(x, y, 37, 38, 4) && !in_circle(x, y, 37, 38, 2.2)) return dots;
      break;
    case Attention:
      if (in_circle(x, y, 27, 38, 4)) return dots;
      if (in_box(x, y, 35.5, 27, 38.5, 39) || in_circle(x, y, 37, 44, 1.8)) return dots;
      break;
    case ReceiveCalm:
      if (in_circle(x, y, 27, 36, 6) || in_circle(x, y, 38, 38, 3)) return dots;
      break;
    case SendCalm:
      if (in_circle(x, y, 26, 38, 3) || in_circle(x, y, 37, 36, 6)) return dots;
      break;
    case Paused:
    case kFrames: break;
  }
  return tile;
}

std::vector<std::uint8_t> draw(Frame f) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kSide * kSide * 4));
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSubsamples; ++sy) {
        for (int sx = 0; sx < kSubsamples; ++sx) {
          auto c = paint(f, x + (sx + 0.5) / kSubsamples, y + (sy + 0.5) / kSubsamples);
          if (!c) continue;
          r += c->r; g += c->g; b += c->b; a += 255;
        }
      }
      auto* p = &px[static_cast<std::size_t>((y * kSide + x) * 4)];
      if (a > 0) {
        // Straight (not premultiplied) alpha: the colour is the mean over the covered samples.
        const double covered = a / 255;
        p[0] = static_cast<std::uint8_t>(std::lround(r / covered));
        p[1] = static_cast<std::uint8_t>(std::lround(g / covered));
        p[2] = static_cast<std::uint8_t>(std::lround(b / covered));
        p[3] = static_cast<std::uint8_t>(std::lround(a / (kSubsamples * kSubsamples)));
      }
    }
  }
  return px;
}

std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kSide;
  image.height = kSide;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_tray_frames OUTPUT.cpp\n", stderr);
    return 2;
  }
  std::string src = "// Generated by desktop/tools/make_tray_frames.cpp; do not edit.\n#include <cstddef>\n\n"
                    "namespace zorvane::desktop::tray_frames_data {\n";
  std::string table = "extern const unsigned char* const kPngs[] = {";
  std::string sizes = "extern const std::size_t kPngSizes[] = {";
  for (int f = 0; f < kFrames; ++f) {
    auto png = encode(draw(static_cast<Frame>(f)));
    if (png.empty()) {
      std::fprintf(stderr, "make_tray_frames: encoding frame %d failed\n", f);
      return 1;
    }
    src += "static const unsigned char kPng" + std::to_string(f) + "[] = {";
    for (std::size_t i = 0; i < png.size(); ++i) {
      if (i % 20 == 0) src += "\n ";
      src += " " + std::to_string(png[i]) + ",";
    }
    src += "\n};\n";
    table += " kPng" + std::to_string(f) + ",";
    sizes += " " + std::to_string(png.size()) + ",";
  }
  src += table + " };\n" + sizes + " };\n}  // namespace zorvane::desktop::tray_frames_data\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << src;
  return out.good() ? 0 : 1;
}
