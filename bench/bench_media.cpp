// Images and file sets entering the history.
//
// Capture: a 3840 x 2160 screenshot-like PNG stored through Store::ingest_clip into a history of
// 10,000 items (each sample a picture with other pixels, so each is a new item), with its parts
// apart (decode, digest, thumbnail, stored-PNG writes and the transaction), against a plain libpng
// decode of the same bytes in the same run.
//
// File status: capture_file_status of 999 copied files with and without the sync walk, and the
// refusal of a copied folder of 10,000 files, against a bare lstat of the same paths and a bare
// readdir + lstat walk of the folder; and walk_file_set_for_sync of a folder of 999 files of
// 64 KiB against a plain read + SHA-256 of the same files.
//
// Each benchmark takes its own samples and reports their median and 95th percentile (in
// milliseconds) as counters; the timing loop of the library runs once.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/media/image.hpp"
#include "core/store/media/file_sets.hpp"
#include "core/store/media/file_status.hpp"
#include "base/hash.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/history/capture.hpp"

namespace zs = zorvane::store;
namespace zm = zorvane::media;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kW = 3840;
constexpr std::uint32_t kH = 2160;
// The count also decides what the 95th percentile means in stats(): 15 samples give index 15 * 95
// / 100 = 14, the slowest one, while 30 give index 28, the second slowest.
constexpr int kCaptureSamples = 15;
constexpr int kStatusSamples = 30;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Stats {
  double p50 = 0;
  double p95 = 0;
};
// Takes its own copy because it sorts, so callers keep their samples in the order taken. There
// must be at least one sample, as the middle element is read without a check. An even count yields
// the upper of the two middle values: with 30 samples, index 15.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}
// The name becomes the prefix of both counters, so it has to differ between the calls made for one
// benchmark or the later call overwrites the earlier.
void report(benchmark::State& state, const std::string& name, const std::vector<double>& samples) {
  const Stats s = stats(samples);
  state.counters[name + "_p50_ms"] = s.p50;
  state.counters[name + "_p95_ms"] = s.p95;
}

// The process id keeps two concurrent runs apart. Whatever an earlier process with the same id
// left behind is deleted first, so the caller gets an empty directory, which it removes itself
// when done.
fs::path bench_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("zorvane-bench-media-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Window-like areas of flat colour, a gradient bar and lines of "text" noise: compresses roughly
// as a screenshot does.
std::vector<std::uint8_t> screenshot(std::uint32_t variant) {
  std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
  // The variant shifts the noise seed, which is what sets the pictures apart: the flat colour
  // below repeats every ten variants, so 0 and 10 differ only in their text pixels.
  std::uint32_t seed = 12345 + variant;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * kW + x) * 4;
      // Rows 18 to 35, 72 to 89 and so on, in columns 0 to 399, 800 to 1199 and so on. This test
      // comes before the one for the bar, so the first text row cuts into the gradient of rows 0
      // to 39.
      const bool text_line = (y / 18) % 3 == 1 && (x / 400) % 2 == 0;
      if (text_line) {
        seed = seed * 1103515245 + 12345;
        // The top byte exceeds 170 for 85 of its 256 values, so about a third of the text pixels
        // are dark. The multiplication above wraps, which is well defined for an unsigned seed.
        const std::uint8_t v = (seed >> 24) > 170 ? 30 : 245;
        p[0] = p[1] = p[2] = v;
      } else if (y < 40) {
        p[0] = static_cast<std::uint8_t>(x * 255 / kW);
        p[1] = 60;
        p[2] = static_cast<std::uint8_t>(200 - y);
      } else {
        // Four vertical bands 960 pixels wide, with red at 240, 220, 200 and 180.
        p[0] = static_cast<std::uint8_t>(240 - (x / 960) * 20);
        p[1] = 240;
        p[2] = static_cast<std::uint8_t>(235 + variant % 10);
      }
      p[3] = 255;
    }
  }
  return px;
}

// The format must be set between the two read calls, because both PNG_IMAGE_SIZE and the finishing
// read depend on it. A row stride of 0 means tightly packed rows, which matches the size given to
// out.
bool plain_libpng_decode(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  out.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

void BM_CaptureScreenshot(benchmark::State& state) {
  const fs::path dir = bench_dir("capture");
  auto store = zs::open_store(dir, zs::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Bench", "linux"},
                              [](const fs::path& p) { return zs::dir_probe(p); });
  if (!store) {
    state.SkipWithError("store did not open");
    return;
  }
  zs::SettingsPatch patch;
  // Leaves room for the 10,000 text items and the image samples on top, 10,015 in all, so that the
  // limit is not reached while sampling.
  patch.max_items = 20'000;
  (void)(*store)->update_settings(patch);
  for (int i = 0; i < 10'000; ++i) {
    zs::ClipCapture c;
    const std::string text = "history item number " + std::to_string(i) + " with a few words";
    c.text.assign(text.begin(), text.end());
    // Texts get times 1,000 to 10,999 and the images below start at 100,000, so each sample is
    // newer than the whole prepared history.
    c.captured_at = 1'000 + i;
    (void)(*store)->ingest_clip(c, 0, true);
  }
  // Drawn and encoded ahead of the loop, so that neither cost enters a sample.
  std::vector<std::vector<std::uint8_t>> pngs;
  for (int i = 0; i < kCaptureSamples; ++i) {
    const auto px = screenshot(static_cast<std::uint32_t>(i));
    pngs.push_back(zm::encode_png(px, kW, kH, std::nullopt, 6).value());
  }
  std::vector<double> capture, plain, decode, digest, thumb, rest;
  for (auto _ : state) {
    for (int i = 0; i < kCaptureSamples; ++i) {
      // New for each sample, so the plain figure includes allocating and filling the 33,177,600
      // bytes of output, not just the decoding.
      std::vector<std::uint8_t> raw;
      auto t = Clock::now();
      if (!plain_libpng_decode(pngs[i], raw)) state.SkipWithError("plain decode failed");
      plain.push_back(ms_since(t));

      t = Clock::now();
      auto img = zm::decode_png_rgba(pngs[i]);
      decode.push_back(ms_since(t));
      t = Clock::now();
      benchmark::DoNotOptimize(zm::image_pixel_digest(*img));
      digest.push_back(ms_since(t));
      t = Clock::now();
      benchmark::DoNotOptimize(zm::make_thumbnail_png(*img));
      thumb.push_back(ms_since(t));

      zs::ClipCapture c;
      c.kind = 2;
      c.text = pngs[i];
      c.captured_at = 100'000 + i;
      t = Clock::now();
      auto got = (*store)->ingest_clip(c, 0, true);
      const double total = ms_since(t);
      // Only a real insert is a valid sample; a deduplicated capture would not have stored a new
      // item. The check follows the clock reading and so adds nothing to the total.
      if (!got || got->status != zs::IngestStatus::Inserted) {
        const std::string why = !got ? got.error().message() : got->reason.value_or("deduplicated");
        state.SkipWithError(("capture did not insert: " + why).c_str());
        break;
      }
      capture.push_back(total);
      // Not measured but derived: the whole capture less the three parts timed just before on the
      // same PNG. It therefore carries the noise of all four timings.
      rest.push_back(total - decode.back() - digest.back() - thumb.back());
    }
  }
  report(state, "capture", capture);
  report(state, "plain_decode", plain);
  report(state, "decode", decode);
  report(state, "digest", digest);
  report(state, "thumbnail", thumb);
  report(state, "writes", rest);
  state.counters["capture_over_plain"] = stats(capture).p50 / stats(plain).p50;
  state.counters["thumbnail_share"] = stats(thumb).p50 / stats(capture).p50;
  // The store is released before the directory it was opened on is deleted.
  store->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_CaptureScreenshot)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FileStatus(benchmark::State& state) {
  const fs::path dir = bench_dir("files");
  std::vector<std::string> paths;
  for (int i = 0; i < 999; ++i) {
    const fs::path p = dir / "set" / ("file-" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "content " << i;
    paths.push_back(p.string());
  }
  const fs::path big = dir / "big";
  fs::create_directories(big);
  // The temporary stream creates an empty file and closes it at the end of the statement, so no
  // descriptors pile up.
  for (int i = 0; i < 10'000; ++i) std::ofstream(big / ("f" + std::to_string(i)));

  zs::FileChecks checks;
  std::vector<double> stamps, walked, refusal, bare_stat, bare_walk;
  for (auto _ : state) {
    for (int s = 0; s < kStatusSamples; ++s) {
      auto t = Clock::now();
      benchmark::DoNotOptimize(zs::capture_file_status(checks, paths, false));
      stamps.push_back(ms_since(t));
      t = Clock::now();
      auto w = zs::capture_file_status(checks, paths, true);
      walked.push_back(ms_since(t));
      // The result is a variant: entries when the set was accepted, a rejection when not. This
      // check and the one for the big folder make sure that each timing belongs to the outcome it
      // is reported under.
      if (!std::holds_alternative<std::vector<zs::FileEntry>>(w.second)) state.SkipWithError("walk refused");
      t = Clock::now();
      auto r = zs::capture_file_status(checks, {big.string()}, true);
      refusal.push_back(ms_since(t));
      if (!std::holds_alternative<zs::FileSyncRejection>(r.second)) state.SkipWithError("no refusal");

      t = Clock::now();
      for (const auto& p : paths) {
        struct stat st {};
        benchmark::DoNotOptimize(::lstat(p.c_str(), &st));
      }
      bare_stat.push_back(ms_since(t));
      t = Clock::now();
      DIR* d = ::opendir(big.c_str());
      std::size_t n = 0;
      // The walk also returns "." and "..", so it makes 10,002 lstat calls for 10,000 files.
      // Joining each path is part of the timed cost.
      while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        benchmark::DoNotOptimize(::lstat((big / e->d_name).c_str(), &st));
        ++n;
      }
      ::closedir(d);
      benchmark::DoNotOptimize(n);
      bare_walk.push_back(ms_since(t));
    }
  }
  report(state, "stamps_999", stamps);
  report(state, "walked_999", walked);
  report(state, "refuse_10000", refusal);
  report(state, "bare_lstat_999", bare_stat);
  report(state, "bare_walk_10000", bare_walk);
  state.counters["stamps_over_lstat"] = stats(stamps).p50 / stats(bare_stat).p50;
  fs::remove_all(dir);
}
BENCHMARK(BM_FileStatus)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SyncWalk(benchmark::State& state) {
  const fs::path dir = bench_dir("walk");
  const fs::path set = dir / "set";
  fs::create_directories(set);
  std::string block(65'536, 'x');
  std::vector<fs::path> files;
  for (int i = 0; i < 999; ++i) {
    // Changing the first byte gives 26 different contents; files 0 and 26 are equal.
    block[0] = static_cast<char>('a' + i % 26);
    files.push_back(set / ("f" + std::to_string(i)));
    std::ofstream(files.back(), std::ios::binary) << block;
  }
  std::vector<double> walked, plain, plain_chunked;
  for (auto _ : state) {
    for (int s = 0; s < 10; ++s) {
      auto t = Clock::now();
      // Built anew for every sample because finish() below consumes the hasher. The construction,
      // with its 64 KiB buffer, lies inside the timed span.
      zs::FileSyncWalk w{{}, zs::ChunkedHasher(4'194'304), std::vector<std::uint8_t>(1 << 16), zs::Settings{}, {}, {}, 0,
                         UINT64_MAX};
      if (!zs::walk_file_set_for_sync(w, set, "set", 0)) state.SkipWithError("walk refused");
      benchmark::DoNotOptimize(std::move(w.hasher).finish(16));
      walked.push_back(ms_since(t));

      t = Clock::now();
      zorvane::base::Sha256 sha;
      std::vector<char> buf(1 << 16);
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        // A short read sets the stream's fail state yet may have delivered bytes, hence the test
        // of gcount(). Here a file fills the buffer exactly: the first read gets 65,536 bytes, the
        // second gets 0 and ends the loop.
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
          sha.update(zorvane::base::Bytes(reinterpret_cast<const std::uint8_t*>(buf.data()),
                                          static_cast<std::size_t>(in.gcount())));
        }
      }
      benchmark::DoNotOptimize(sha.finish());
      plain.push_back(ms_since(t));

      // The same with the chunk digests the walk also takes (a second SHA-256 of every byte).
      t = Clock::now();
      zorvane::base::Sha256 whole;
      // One hasher takes all files in turn, as a single run of 999 * 65,536 = 65,470,464 bytes.
      // The read buffer is the one allocated in the previous measurement, so its allocation is
      // counted only there.
      zs::ChunkedHasher chunks(4'194'304);
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
          chunks.update(zorvane::base::Bytes(reinterpret_cast<const std::uint8_t*>(buf.data()),
                                             static_cast<std::size_t>(in.gcount())));
        }
      }
      benchmark::DoNotOptimize(std::move(chunks).finish(16));
      plain_chunked.push_back(ms_since(t));
    }
  }
  report(state, "walk_999x64KiB", walked);
  report(state, "plain_read_sha256", plain);
  report(state, "plain_read_chunked_sha256", plain_chunked);
  // Two ratios of medians: the first is against one hash of the bytes, the second against the
  // reading that also takes chunk digests, which is closer to the work of the walk itself.
  state.counters["walk_over_plain"] = stats(walked).p50 / stats(plain).p50;
  state.counters["walk_over_plain_chunked"] = stats(walked).p50 / stats(plain_chunked).p50;
  fs::remove_all(dir);
}
BENCHMARK(BM_SyncWalk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
