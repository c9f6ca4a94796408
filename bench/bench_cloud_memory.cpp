// Resident memory of a device's store and sync engine with a history of 100,000 synced items,
// each figure taken in a fresh child process (this program run again), in KiB:
// - CatchUp: a device signed in to an account whose log holds 100,000 text adds from the other
//   device pulls and applies them all (catch-up in pages of 500, the live stream and the session
//   keeper running): the peak resident memory of the process (VmHWM) and the time taken;
// - IdleSynced: that history opened again with the engine started (nothing left to pull), resident
//   memory (VmRSS) after 3 s idle;
// - IdleUnsynced: a copy of the same history with the account's row removed (no engine), VmRSS
//   after 3 s; `ratio` is IdleSynced over it.
// The test server runs as its own process; the adds are pushed by this process before the
// children run.
//
// Run: build/bench/bench/bench_cloud_memory (the server program is found beside it, or through
// ZORVANE_TEST_SYNC_SERVER).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "bench/cloud_bench_support.hpp"
#include "core/cloud/catch_up.hpp"

namespace {

namespace zb = zorvane::bench;
namespace zc = zorvane::cloud;
namespace zu = zorvane::base;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kItems = 100'000;
std::string g_self;

zc::EngineTaskSet full_tasks() {
  auto tasks = zc::default_engine_tasks();
  tasks.catch_up = zc::catch_up_task;
  return tasks;
}

// ---- the children: each prints one line "KEY VALUE ..." ----

int child(const std::string& mode, const std::filesystem::path& dir) {
  const auto info = zb::AccountInfo::load(dir / "account.txt");
  zu::Runtime rt{2, 4};
  if (mode == "catch-up" || mode == "idle-synced") {
    zb::SignedInDevice b(dir / "b", info, false);
    const auto start = Clock::now();
    auto engine = b.start_engine(rt, zc::SyncConfig{}, full_tasks());
    if (mode == "catch-up") {
      while (zb::count_of(*b.store, "SELECT COUNT(*) FROM items") < kItems) {
        if (Clock::now() - start > 10min) {
          std::printf("error catch-up did not finish\n");
          return 1;
        }
        std::this_thread::sleep_for(50ms);
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("hwm %ld rss %ld seconds %.2f\n", zb::status_kib("VmHWM"), zb::status_kib("VmRSS"), seconds);
    } else {
      std::this_thread::sleep_for(3s);
      std::printf("rss %ld hwm %ld\n", zb::status_kib("VmRSS"), zb::status_kib("VmHWM"));
    }
    zb::await(rt, zc::stop_engine(engine));
  } else if (mode == "idle-unsynced") {
    auto opened = zorvane::store::open_store(dir / "u", zorvane::store::LocalDevice{info.device_b, "b", "linux"},
                                             [](const std::filesystem::path& p) { return zorvane::store::dir_probe(p); });
    if (!opened) {
      std::printf("error %s\n", opened.error().message().c_str());
      return 1;
    }
    std::this_thread::sleep_for(3s);
    std::printf("rss %ld hwm %ld\n", zb::status_kib("VmRSS"), zb::status_kib("VmHWM"));
  } else {
    std::printf("error unknown mode\n");
    return 2;
  }
  rt.shutdown();
  return 0;
}

// Runs a child and reads its numbers ("KEY VALUE" pairs).
std::map<std::string, double> run_child(const std::string& mode, const std::filesystem::path& dir) {
  const std::string command = "'" + g_self + "' --child " + mode + " '" + dir.string() + "'";
  std::map<std::string, double> out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char key[64];
  char value[256];
  while (std::fscanf(p, "%63s %255s", key, value) == 2) {
    if (std::strcmp(key, "error") == 0) {
      out["error"] = 1;
      continue;
    }
    out[key] = std::atof(value);
  }
  if (::pclose(p) != 0) out["error"] = 1;
  return out;
}

struct World {
  std::filesystem::path dir;
  zu::Runtime rt{2, 2};
  std::optional<zb::CloudAccount> account;

  World() {
    dir = std::filesystem::temp_directory_path() / ("zorvane-bench-memory-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    account.emplace(dir, rt);
    account->info.save(dir / "account.txt");
    for (int first = 1; first <= kItems; first += 1000) {
      for (auto& batch : zb::sealed_adds(account->info, static_cast<std::uint64_t>(first), 1000)) {
        auto pushed = zb::await(rt, zorvane::sync::push_ops(*account->client, account->info.token_a, std::move(batch)));
        if (!pushed) throw std::runtime_error("push: " + pushed.error().message());
      }
    }
  }
  ~World() {
    account.reset();
    rt.shutdown();
    std::filesystem::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

void report(benchmark::State& state, const std::map<std::string, double>& got, const char* key) {
  if (got.count("error") || !got.count(key)) {
    state.SkipWithError("the child failed");
    return;
  }
  for (const auto& [k, v] : got) state.counters[k] = v;
}

std::map<std::string, double> g_synced;

void CatchUp(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) report(state, run_child("catch-up", w.dir), "hwm");
}
BENCHMARK(CatchUp)->Iterations(1)->Unit(benchmark::kMillisecond);

void IdleSynced(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    g_synced = run_child("idle-synced", w.dir);
    report(state, g_synced, "rss");
  }
}
BENCHMARK(IdleSynced)->Iterations(1)->Unit(benchmark::kMillisecond);

void IdleUnsynced(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // The same history without the account: a copy of B's folder with its sync row removed.
    std::filesystem::remove_all(w.dir / "u");
    std::filesystem::copy(w.dir / "b", w.dir / "u", std::filesystem::copy_options::recursive);
    {
      auto opened = zorvane::store::open_store(w.dir / "u",
                                               zorvane::store::LocalDevice{w.account->info.device_b, "b", "linux"},
                                               [](const std::filesystem::path& p) { return zorvane::store::dir_probe(p); });
      if (!opened) {
        state.SkipWithError("copy unreadable");
        continue;
      }
      auto writer = zorvane::store::StoreAccess::writer(*(*opened));
      (void)writer->exec("DELETE FROM sync_state");
    }
    auto got = run_child("idle-unsynced", w.dir);
    report(state, got, "rss");
    if (g_synced.count("rss") && got.count("rss") && got["rss"] > 0) state.counters["ratio"] = g_synced["rss"] / got["rss"];
  }
}
BENCHMARK(IdleUnsynced)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    try {
      return child(argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::printf("error %s\n", e.what());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
