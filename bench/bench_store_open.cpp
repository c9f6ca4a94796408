// Opening the history database: open_store (connections, schema check, device row, keys, item
// count, read pool) and start_store (also the settings, the first clean-up and the background
// threads) on a history of 100,000 text items; and the memory a started store holds once its
// start-up work (the first clean-up, the integrity check) is done, empty and with that history.
//
// The history is built once per run in a temporary directory. Its rows are written directly with
// SQL in one transaction (items with their bodies, which the triggers put into the full-text
// index), not through the capture path, so that building it takes seconds; the open does not care
// how the rows got there. "maxItems" is 0 so that the first clean-up keeps them all, and the norm
// backfill is marked done, as on a history captured by this build.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/expected_macros.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/testing/raw_db.hpp"

namespace zs = zorvane::store;

namespace {

constexpr int kItems = 100'000;

zs::LocalDevice device() { return {"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Bench", "linux"}; }
zs::DirProbe probe() {
  return [](const std::filesystem::path& p) { return zs::dir_probe(p); };
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_store_open: %s\n", what.c_str());
  std::exit(1);
}

// Words, links, code and CJK text, 5 to 60 words per item.
std::string item_text(int i) {
  static const char* const kWords[] = {"clipboard", "history", "alpha", "beta", "gamma", "delta", "query",
                                       "https://example.com/a?b=1", "fn main() {}", "int x = 42;", "数据", "剪贴板"};
  std::string s = "item " + std::to_string(i);
  const int words = 5 + (i * 7919) % 56;
  for (int w = 0; w < words; ++w) {
    s += ' ';
    s += kWords[(i + w * 31) % 12];
  }
  return s;
}

class History {
 public:
  History() {
    dir_ = std::filesystem::temp_directory_path() / ("zorvane-bench-open-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    auto store = zs::open_store(dir_, device(), probe());
    if (!store) die(store.error().message());
    auto built = zorvane::store::StoreAccess::write(*(*store), [](zorvane::store::sql::Transaction& tx) -> zs::StoreResult<void> {
      auto& c = tx.conn();
      ZV_TRY(zs::kv_set(c, "settings", std::string_view(R"({"maxItems":0})")));
      ZV_TRY(zs::kv_set_flag(c, "norm_backfill_done"));
      for (int i = 0; i < kItems; ++i) {
        const std::string text = item_text(i);
        char id_buf[27];
        std::snprintf(id_buf, sizeof id_buf, "01HB%022d", i);
        const std::string id(id_buf);
        ZV_TRY(c.execute(
            "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, "
            "source_app, preview, norm_hash) VALUES (?1, ?2, ?2, 1, 1, ?3, ?3, ?4, ?5, ?6, ?7, ?4)",
            id, std::int64_t{1'700'000'000'000} + i, static_cast<std::int64_t>(text.size()),
            zs::sql::Blob(std::string_view(id)), device().id, (i % 3) ? "editor" : "browser",
            text.substr(0, 200)));
        ZV_TRY(c.execute("INSERT INTO item_bodies (item_rowid, text) VALUES (?1, ?2)", c.last_insert_rowid(), text));
      }
      return {};
    });
    if (!built) die(built.error().message());
  }
  ~History() { std::filesystem::remove_all(dir_); }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

const History& history() {
  static const History h;
  return h;
}

// Times `open` (open_store or start_store) on the history; closing is not part of the figure.
template <class Open>
void time_open(benchmark::State& state, Open open) {
  const auto& dir = history().dir();
  for (auto _ : state) {
    auto store = open(dir, device(), probe());
    if (!store) die(store.error().message());
    if ((*store)->cached_item_count() != kItems) die("unexpected item count");
    state.PauseTiming();
    store->reset();  // start_store's clean-up thread is stopped and joined here
    state.ResumeTiming();
  }
}

// Resident and proportional memory of the whole process and of its mappings of the database file,
// in bytes, from /proc/self/smaps.
struct Memory {
  double rss = 0, pss = 0, db_rss = 0, db_pss = 0;
};
Memory memory_now() {
  Memory m;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool db = false;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      db = line.size() >= 11 && line.compare(line.size() - 11, 11, "/zorvane.db") == 0;
      continue;
    }
    std::istringstream in(line);
    std::string key;
    double kb = 0;
    in >> key >> kb;
    if (key == "Rss:") {
      m.rss += kb * 1024;
      if (db) m.db_rss += kb * 1024;
    } else if (key == "Pss:") {
      m.pss += kb * 1024;
      if (db) m.db_pss += kb * 1024;
    }
  }
  return m;
}

// Arg 0: an empty history, 1: the 100,000 items. The figures are what start_store added to the
// process, read after its background start-up work has had time to finish.
void BM_StartedStoreMemory(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const std::filesystem::path empty_dir =
      std::filesystem::temp_directory_path() / ("zorvane-bench-empty-" + std::to_string(::getpid()));
  const auto& dir = full ? history().dir() : empty_dir;
  Memory before, after;
  for (auto _ : state) {
    malloc_trim(0);
    before = memory_now();
    auto store = zs::start_store(dir, device(), probe());
    if (!store) die(store.error().message());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    after = memory_now();
    state.PauseTiming();
    store->reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(empty_dir);
  state.counters["rss_added_MB"] = (after.rss - before.rss) / 1e6;
  state.counters["pss_added_MB"] = (after.pss - before.pss) / 1e6;
  state.counters["db_map_rss_MB"] = after.db_rss / 1e6;
  state.counters["db_map_pss_MB"] = after.db_pss / 1e6;
  state.SetLabel(full ? "100k items" : "empty");
}
BENCHMARK(BM_StartedStoreMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OpenStore(benchmark::State& state) { time_open(state, zs::open_store); }
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_StartStore(benchmark::State& state) { time_open(state, zs::start_store); }
BENCHMARK(BM_StartStore)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
