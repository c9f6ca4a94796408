// The text history's main road on large histories: capturing a new text, and the first page of
// every search shape the panel uses.
//
// Histories of 100,000 and 1,000,000 varied text items (words, links, code, CJK text; 5 to 60
// words each) are built through the store's own capture path, once, into cached databases under
// "bench-data" beside this program; later runs reuse them. The capture benchmark works on a fresh
// copy of the 100,000-item history, so that the cached file stays as built.
//
// Each benchmark takes its own samples and reports their median and 95th percentile (in
// microseconds) as counters; the timing loop of the library runs once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/store/classify.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/history/search.hpp"
#include "base/utf8.hpp"

namespace zs = zorvane::store;
namespace fs = std::filesystem;

namespace {

// Appears in one item of 10,000: the rare term.
constexpr std::string_view kRareWord = "quixotic";
constexpr int kSamples = 200;
constexpr int kCaptureSamples = 400;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_history: %s\n", what.c_str());
  std::exit(1);
}

zs::LocalDevice device() { return {"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Bench", "linux"}; }
zs::DirProbe probe() {
  return [](const fs::path& p) { return zs::dir_probe(p); };
}

fs::path data_root() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : exe.parent_path()) / "bench-data";
}

// A deterministic mix of texts. Vocabulary words follow a Zipf-like law, so that the first words
// are in a large share of the items and the last ones in few.
class TextMaker {
 public:
  TextMaker() : rng_(20240611) {
    static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "xe", "zo",
                                             "bra", "cle", "dri", "fla", "gro", "pli", "str", "tha"};
    for (int i = 0; i < 4000; ++i) {
      std::string w;
      int n = i;
      do {
        w += kSyllables[n % 18];
        n /= 18;
      } while (n > 0);
      words_.push_back(w + (i % 3 == 0 ? "er" : i % 3 == 1 ? "ing" : "ed"));
    }
    words_[0] = "the";
    words_[1] = "and";
    words_[2] = "data";
    // Zipf-like: rank r with weight 1 / (r + 1).
    double sum = 0;
    for (std::size_t r = 0; r < words_.size(); ++r) cdf_.push_back(sum += 1.0 / static_cast<double>(r + 1));
    for (auto& v : cdf_) v /= sum;
  }

  // The vocabulary word of a frequency rank (0 is the most frequent).
  [[nodiscard]] const std::string& word_at(std::size_t rank) const { return words_.at(rank); }

  const std::string& word() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    const auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
    return words_[static_cast<std::size_t>(std::min<std::ptrdiff_t>(it - cdf_.begin(), 3999))];
  }

  std::string cjk_word() {
    std::string s;
    const int n = 2 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < n; ++i) zorvane::base::append_utf8(s, static_cast<char32_t>(0x4E00 + rng_() % 0x1000));
    return s;
  }

  // The text of item i and its source application.
  std::pair<std::string, std::string> item(int i) {
    const int words = 5 + static_cast<int>(rng_() % 56);
    std::string s;
    std::string app;
    switch (rng_() % 10) {
      case 0:  // a link
        s = "https://www." + word() + ".com/" + word() + "/" + word() + "?id=" + std::to_string(i);
        app = "firefox";
        break;
      case 1:
      case 2:  // code
        app = "code";
        for (int w = 0; w < words; w += 6) {
          s += "let " + word() + "_" + std::to_string(w) + " = " + word() + "(" + word() + ", " +
               std::to_string(rng_() % 1000) + ");\n";
        }
        break;
      case 3:  // CJK
        app = "wechat";
        for (int w = 0; w < words; ++w) {
          if (w > 0 && rng_() % 4 == 0) s += "，";
          s += cjk_word();
        }
        break;
      default:  // words
        app = (i % 8 == 0) ? "slack" : (i % 2 == 0) ? "thunderbird" : "libreoffice";
        for (int w = 0; w < words; ++w) {
          if (w > 0) s += ' ';
          s += word();
        }
    }
    if (i % 10'000 == 5'000) s += std::string(" ") + std::string(kRareWord);
    if (app != "firefox") s += " #" + std::to_string(i);  // every text distinct (a link by its id)
    return {s, app};
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

std::shared_ptr<zs::Store> open_history(const fs::path& dir) {
  auto store = zs::start_store(dir, device(), probe());
  if (!store) die("start_store: " + store.error().message());
  (*store)->set_platform(zs::build_platform_index());
  return std::move(*store);
}

// The cached history of `items` items, built through ingest_clip when missing.
// It is built in a folder of its own and renamed into place when complete, so that an interrupted
// or concurrent run never leaves a partial history that looks finished.
fs::path history(int items) {
  const fs::path dir = data_root() / ("history-" + std::to_string(items));
  if (fs::exists(dir / "complete")) return dir;
  const fs::path building = data_root() / ("history-" + std::to_string(items) + ".building-" + std::to_string(::getpid()));
  fs::remove_all(building);
  std::fprintf(stderr, "bench_history: building a history of %d items in %s (once)\n", items, building.c_str());
  const auto started = std::chrono::steady_clock::now();
  {
    auto store = open_history(building);
    zs::SettingsPatch unlimited;
    unlimited.max_items = 0;
    if (auto r = store->update_settings(unlimited); !r) die("update_settings: " + r.error().message());
    TextMaker maker;
    const std::int64_t base = 1'700'000'000'000;
    for (int i = 0; i < items; ++i) {
      auto [text, app] = maker.item(i);
      zs::ClipCapture c;
      c.captured_at = base + static_cast<std::int64_t>(i) * 1000;
      c.text.assign(text.begin(), text.end());
      c.source_app = app;
      auto out = store->ingest_clip(c, 0, true);
      if (!out) die("ingest_clip: " + out.error().message());
      if (out->status != zs::IngestStatus::Inserted) die("item " + std::to_string(i) + " was not inserted");
      if (i % 100'000 == 99'999) std::fprintf(stderr, "bench_history: %d items\n", i + 1);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "bench_history: built %d items in %.1f s\n", items, secs);
  std::FILE* f = std::fopen((building / "complete").c_str(), "w");
  if (f != nullptr) std::fclose(f);
  if (fs::exists(dir / "complete")) {  // another run finished first
    fs::remove_all(building);
    return dir;
  }
  fs::remove_all(dir);
  fs::rename(building, dir);
  return dir;
}

struct Percentiles {
  double p50 = 0;
  double p95 = 0;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.5), at(0.95)};
}

void report(benchmark::State& state, const Percentiles& p) {
  state.counters["p50_us"] = p.p50;
  state.counters["p95_us"] = p.p95;
}

// At most `n` samples, fewer (but at least 20) when they take more than 15 seconds in all.
template <class F>
std::vector<double> sample(int n, F&& f) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (int i = 0; i < n && (i < 20 || std::chrono::steady_clock::now() < budget_end); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f(i);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return us;
}

// ---- capture ----

void BM_Capture1KiB(benchmark::State& state) {
  const fs::path cached = history(static_cast<int>(state.range(0)));
  const fs::path work = fs::temp_directory_path() / ("zorvane-bench-capture-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  fs::copy_file(cached / "zorvane.db", work / "zorvane.db");
  auto store = open_history(work);
  TextMaker maker;
  std::vector<std::string> texts;
  for (int i = 0; i < kCaptureSamples; ++i) {
    std::string t;
    while (t.size() < 1024) t += maker.word() + " ";
    t.resize(1024);
    t += "#capture" + std::to_string(i);
    texts.push_back(std::move(t));
  }
  for (auto _ : state) {
    const auto us = sample(kCaptureSamples, [&](int i) {
      zs::ClipCapture c;
      c.text.assign(texts[static_cast<std::size_t>(i)].begin(), texts[static_cast<std::size_t>(i)].end());
      c.source_app = "bench";
      auto out = store->ingest_clip(c, 0, true);
      if (!out || out->status != zs::IngestStatus::Inserted) die("capture failed");
    });
    report(state, percentiles(us));
  }
  store.reset();
  fs::remove_all(work);
}
BENCHMARK(BM_Capture1KiB)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- search, first page of 50 ----

// MidTerm is not one of the panel's shapes to meet a target: a word of rank 60, in a few percent of
// the items, shows how the full-text shapes grow with the number of matches.
enum Shape : int { RareTerm, CommonTerm, ShortTerm, TwoTerms, FilteredListing, PlainListing, MidTerm };

zs::SearchQuery shape_query(int shape) {
  zs::SearchQuery q;
  q.limit = 50;
  switch (shape) {
    case RareTerm: q.text = std::string(kRareWord); break;
    case CommonTerm: q.text = "the"; break;
    case ShortTerm: q.text = "ka"; break;
    case TwoTerms: q.text = "and data"; break;
    case MidTerm: q.text = TextMaker().word_at(60); break;
    case FilteredListing: q.source_app = "slack"; break;
    default: break;
  }
  return q;
}

const char* shape_name(int shape) {
  static const char* const kNames[] = {"rare_term", "common_term", "short_term", "two_terms", "filtered_listing",
                                       "plain_listing", "mid_term"};
  return kNames[shape];
}

std::map<int, std::shared_ptr<zs::Store>>& open_stores() {
  static std::map<int, std::shared_ptr<zs::Store>> stores;
  return stores;
}

void BM_Search(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const int shape = static_cast<int>(state.range(1));
  auto& store = open_stores()[items];
  if (!store) store = open_history(history(items));
  const zs::SearchQuery q = shape_query(shape);
  std::uint64_t total = 0;
  std::size_t samples = 0;
  // One warm-up run, so that every sample sees a warm page cache and prepared statements.
  if (auto page = store->search(q); !page) die("search: " + page.error().message());
  for (auto _ : state) {
    const auto us = sample(kSamples, [&](int) {
      auto page = store->search(q);
      if (!page) die("search: " + page.error().message());
      total = page->total;
      benchmark::DoNotOptimize(page->items.data());
    });
    samples = us.size();
    report(state, percentiles(us));
  }
  state.counters["total"] = static_cast<double>(total);
  state.counters["samples"] = static_cast<double>(samples);
  state.SetLabel(shape_name(shape));
}
BENCHMARK(BM_Search)
    ->ArgsProduct({{100'000, 1'000'000}, {RareTerm, CommonTerm, ShortTerm, TwoTerms, FilteredListing, PlainListing, MidTerm}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  open_stores().clear();
  return 0;
}
