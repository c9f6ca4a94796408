// A copy on device A until device B has committed it to its history, two whole engines (main
// loop, catch-up, live stream, session keeper) on the test sync server on loopback, median and
// p95 over 200 captures:
// - HeadNotice: B's catch-up is woken by the head notice on its live stream;
// - StreamOff: B runs without a live stream, so its catch-up runs only on its idle timer (set to
//   500 ms here; 60 s by default); each capture waits a random 0-500 ms first, so that captures
//   fall anywhere in B's timer period.
// Each capture waits until B's history holds it (B's change listener, called after each page's
// commit) before the next.
//
// Run: build/bench/bench/bench_cloud_delivery (the server program is found beside it, or through
// ZORVANE_TEST_SYNC_SERVER).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "bench/cloud_bench_support.hpp"
#include "core/cloud/catch_up.hpp"
#include "core/store/history/capture.hpp"
#include "base/ids.hpp"

namespace {

namespace zb = zorvane::bench;
namespace zc = zorvane::cloud;
namespace zst = zorvane::store;
namespace zu = zorvane::base;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCaptures = 200;

void deliver(benchmark::State& state, bool stream) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zorvane-bench-delivery-" + std::to_string(::getpid()) + (stream ? "-s" : "-p"));
  std::filesystem::remove_all(dir);
  {
    zu::Runtime rt{2, 2};
    zb::CloudAccount account(dir, rt);
    zb::SignedInDevice a(dir / "a", account.info, true);
    zb::SignedInDevice b(dir / "b", account.info, false);
    zc::SyncConfig config;
    config.backoff_base = 50ms;
    config.backoff_cap = 1s;
    if (!stream) config.idle_interval = 500ms;
    auto tasks_a = zc::default_engine_tasks();
    tasks_a.catch_up = zc::catch_up_task;
    auto tasks_b = tasks_a;
    if (!stream) tasks_b.stream = zc::wait_for_stop_task;
    auto engine_a = a.start_engine(rt, config, tasks_a);
    auto engine_b = b.start_engine(rt, config, tasks_b);

    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t commits = 0;
    const auto listener = b.store->add_settings_listener([&](const zst::StoreEvent& event) {
      if (!std::holds_alternative<zst::RemoteItemsChanged>(event)) return;
      {
        std::lock_guard lock(mu);
        ++commits;
      }
      cv.notify_all();
    });
    if (stream) {
      for (int i = 0; i < 500 && engine_b->stats()[zc::SyncCounters::StreamConnects] == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitter_ms(0, 500);
    for (auto _ : state) {
      std::vector<double> ms;
      for (int i = 0; i < kCaptures; ++i) {
        if (!stream) std::this_thread::sleep_for(std::chrono::milliseconds(jitter_ms(random)));
        zst::ClipCapture c;
        c.captured_at = zu::now_ms();
        const std::string text = "capture number " + std::to_string(i) + " on device A";
        c.text.assign(text.begin(), text.end());
        const std::string sql = "SELECT COUNT(*) FROM items WHERE preview = '" + text + "'";
        const auto start = Clock::now();
        (void)a.store->ingest_clip(c, 0, true);
        std::unique_lock lock(mu);
        const bool arrived = cv.wait_for(lock, 15s, [&] {
          lock.unlock();
          const bool there = zb::count_of(*b.store, sql) == 1;
          lock.lock();
          return there;
        });
        if (!arrived) {
          state.SkipWithError("a capture did not reach B within 15 s");
          break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::sort(ms.begin(), ms.end());
      if (ms.empty()) continue;
      state.SetIterationTime(ms[ms.size() / 2] / 1000.0);
      state.counters["median_ms"] = ms[ms.size() / 2];
      state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
      state.counters["max_ms"] = ms.back();
    }
    b.store->remove_listener(listener);
    zb::await(rt, zc::stop_engine(engine_a));
    zb::await(rt, zc::stop_engine(engine_b));
    rt.shutdown();
  }
  std::filesystem::remove_all(dir);
}

void HeadNotice(benchmark::State& state) { deliver(state, true); }
void StreamOff(benchmark::State& state) { deliver(state, false); }
BENCHMARK(HeadNotice)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamOff)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
