// The history export beside what it is made of. Texts: 100,000 text items exported (items/s and
// MB/s of "history.json") against the JSON core writing the same rows and zlib deflating the
// result in the same run; target within 1.5x. Images: 1,000 image items of about 100 KiB against
// adding the same stored files to a ZIP archive directly with minizip; target within 1.2x.
//
// The histories are built through the store's capture path into a temporary folder at each run.
// Run from the release build (the bench preset leaves the desktop out).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/media/image.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/history/tools.hpp"
#include "base/json.hpp"
#include "desktop/export/history_export.hpp"

namespace zs = zorvane::store;
namespace zd = zorvane::desktop;
namespace fs = std::filesystem;

namespace {

// Times the history export against a hand-written baseline over the same data and reports the
// ratio of the two as a counter. Each case fills its own store once, from a fixed random seed, in
// a folder private to the process. Every pass then empties a stage folder, runs the export, and
// runs the baseline right after it with a second clock reading, so both sums cover the same number
// of passes. Setup and export failures end the process, and main removes the folder when the cases
// are done.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_desktop_export: %s\n", what.c_str());
  std::exit(1);
}

// The static makes the folder once per process; later calls return the same path without wiping
// it. A leftover from an earlier process with the same id is removed first.
fs::path work_dir() {
  static const fs::path d = [] {
    auto p = fs::temp_directory_path() / ("zorvane-bench-export-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// The limit is lifted before the caller adds anything, because the cases later insist on a full
// count of 100,000 or 1,000 items.
std::shared_ptr<zs::Store> open_history(const std::string& name) {
  auto store = zs::open_store(work_dir() / name, zs::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Bench", "linux"},
                              [](const fs::path& p) { return zs::dir_probe(p); });
  if (!store) die("open_store: " + store.error().message());
  zs::SettingsPatch unlimited;
  unlimited.max_items = 0;
  if (auto r = (*store)->update_settings(unlimited); !r) die("update_settings: " + r.error().message());
  return *store;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Clears what the pass before has written, so that each export starts with an empty folder.
// Callers do this before they start the clock.
zd::HistoryExportInput export_input(const std::shared_ptr<zs::Store>& store, const fs::path& stage) {
  fs::remove_all(stage);
  fs::create_directories(stage);
  zd::HistoryExportInput in;
  in.store = store;
  in.local = store->local_device();
  in.archive = stage / "export.zip";
  in.json = stage / "history.json";
  in.exported_at = 1;
  return in;
}

void BM_ExportTexts(benchmark::State& state) {
  // Static, so the 100,000 items are added once even if the library enters this function again,
  // and always outside the timed loop.
  static const auto store = [] {
    auto s = open_history("texts");
    std::mt19937 rng(7);
    const char* words[] = {"clip", "board", "history", "paste", "window", "export", "archive", "device"};
    for (int i = 0; i < 100'000; ++i) {
      std::string text;
      // The bound is drawn again at each check, so the word count varies from 5 to 44 and leans
      // towards short texts.
      for (int w = 0; w < 5 + static_cast<int>(rng() % 40); ++w) text.append(words[rng() % 8]).append(" ");
      // The index at the end keeps two texts with the same words from being equal.
      text += std::to_string(i);
      zs::ClipCapture c;
      c.captured_at = 1'700'000'000'000 + i;
      c.text.assign(text.begin(), text.end());
      if (auto out = s->ingest_clip(c, 0, true); !out) die("ingest_clip: " + out.error().message());
    }
    return s;
  }();
  double export_s = 0, base_s = 0, json_bytes = 0;
  for (auto _ : state) {
    auto in = export_input(store, work_dir() / "stage-texts");
    // Copied out because in is moved into the export on the next lines, and the path is needed
    // afterwards for the file size.
    const fs::path json_path = in.json;
    auto t = std::chrono::steady_clock::now();
    auto n = zd::write_history_export(std::move(in));
    export_s += seconds_since(t);
    if (!n || n->items != 100'000) die("export failed");
    json_bytes = static_cast<double>(fs::file_size(json_path));

    // The same rows through the JSON core, then deflated in one stream.
    t = std::chrono::steady_clock::now();
    std::string out;
    // Pages by row id: each request asks for up to 200 rows after the last one seen, and an empty
    // page ends the loop. 100,000 rows in full pages take 500 requests and one more that comes
    // back empty.
    for (std::int64_t after = 0;;) {
      auto page = store->export_page(after, 200);
      if (!page || page->empty()) break;
      for (const auto& row : *page) {
        // Writes three fields per row with a comma after each object. The result serves as a
        // volume of JSON to write and deflate, not as a document to be parsed.
        zorvane::json::Value::Object o;
        o.emplace_back("id", row.id);
        o.emplace_back("createdAt", row.created_at);
        o.emplace_back("text", row.text.value_or(""));
        if (!zorvane::json::write_json(out, zorvane::json::Value(std::move(o)))) die("write_json");
        out.push_back(',');
      }
      after = page->back().rowid;
    }
    // compressBound gives the worst-case size, so a single compress2 call has enough room.
    // packed_size goes in as the capacity and comes out as the compressed length.
    std::vector<Bytef> packed(compressBound(out.size()));
    uLongf packed_size = packed.size();
    if (compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(out.data()), out.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
      die("compress2");
    }
    base_s += seconds_since(t);
  }
  // export_s adds up all passes, so the amounts of one pass are multiplied by their number: 3
  // passes in 6 seconds give 50,000 items per second. The ratio needs no such factor, as both sums
  // cover the same passes.
  const double runs = static_cast<double>(state.iterations());
  state.counters["items_per_s"] = 100'000 * runs / export_s;
  state.counters["json_MB_per_s"] = json_bytes * runs / export_s / 1e6;
  state.counters["vs_json_and_zlib"] = export_s / base_s;
}
BENCHMARK(BM_ExportTexts)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ExportImages(benchmark::State& state) {
  static const auto store = [] {
    auto s = open_history("images");
    std::mt19937 rng(9);
    // The raw pixels are 160 * 160 * 4 = 102,400 bytes, and random bytes hardly compress, so the
    // PNG stays near that size.
    constexpr std::uint32_t kSide = 160;  // noise of 160 x 160 RGBA encodes to about 100 KiB
    for (int i = 0; i < 1'000; ++i) {
      std::vector<std::uint8_t> rgba(kSide * kSide * 4);
      for (auto& b : rgba) b = static_cast<std::uint8_t>(rng());
      auto png = zorvane::media::encode_png(rgba, kSide, kSide, std::nullopt, 6);
      if (!png) die("encode_png");
      zs::ClipCapture c;
      c.kind = 2;
      c.captured_at = 1'700'000'000'000 + i;
      // For an image the text field carries the encoded PNG bytes.
      c.text = std::move(*png);
      if (auto out = s->ingest_clip(c, 0, true); !out) die("ingest_clip: " + out.error().message());
    }
    return s;
  }();
  // The stored image files, for the direct archive.
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(work_dir() / "images")) {
    // Skips every path with "thumb" in it, folder names included, so that previews do not add to
    // the direct archive's work.
    if (e.is_regular_file() && e.path().extension() == ".png" && e.path().string().find("thumb") == std::string::npos) {
      files.push_back(e.path());
    }
  }
  double export_s = 0, base_s = 0;
  for (auto _ : state) {
    auto in = export_input(store, work_dir() / "stage-images");
    auto t = std::chrono::steady_clock::now();
    if (auto n = zd::write_history_export(std::move(in)); !n || n->items != 1'000) die("export failed");
    export_s += seconds_since(t);

    t = std::chrono::steady_clock::now();
    // Create mode replaces the archive of the pass before, so direct.zip does not grow.
    zipFile z = zipOpen64((work_dir() / "direct.zip").c_str(), APPEND_STATUS_CREATE);
    std::vector<char> buf(65536);
    for (const auto& f : files) {
      zip_fileinfo info{};
      if (zipOpenNewFileInZip64(z, f.filename().c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 0) != ZIP_OK) {
        die("zipOpenNewFileInZip64");
      }
      std::ifstream src(f, std::ios::binary);
      // The last read of a file comes up short and fails, yet gcount() still holds the tail to be
      // written. A file of 100,000 bytes is copied as 65,536 and then 34,464; the next read gets
      // nothing and ends the loop.
      while (src.read(buf.data(), static_cast<std::streamsize>(buf.size())) || src.gcount() > 0) {
        zipWriteInFileInZip(z, buf.data(), static_cast<unsigned>(src.gcount()));
      }
      zipCloseFileInZip(z);
    }
    // Writes the archive's central directory, so it belongs inside the timed part.
    zipClose(z, nullptr);
    base_s += seconds_since(t);
  }
  // Shows how many files the direct archive held. The ratio compares like with like only if this
  // equals the 1,000 exported items.
  state.counters["images"] = static_cast<double>(files.size());
  state.counters["vs_direct_zip"] = export_s / base_s;
}
BENCHMARK(BM_ExportImages)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN because the work folder has to be removed after the last
// case.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(work_dir());
  return 0;
}
