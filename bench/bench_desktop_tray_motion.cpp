// The tray motion worker: how often it wakes while nothing moves (target: never in 10 s) and
// around one pulse, over a manual clock so that ten seconds pass at once; and the cost of one
// decision of its state machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "desktop/tray/tray_motion.hpp"

namespace {

using zorvane::desktop::TrayFrame;
using zorvane::desktop::TrayMotionQueue;
using zorvane::desktop::TrayMotionState;
using std::chrono::milliseconds;

void wait_asleep(zorvane::desktop::shell::ManualWaitClock& clock) {
  while (clock.waiters() != 1) std::this_thread::yield();
}

// Ten seconds in 100 ms steps with `events` remote changes at the start; reports the wake-ups.
void run_ten_seconds(benchmark::State& state, int events) {
  double wakeups = 0;
  for (auto _ : state) {
    zorvane::desktop::shell::ManualWaitClock clock;
    TrayMotionQueue queue;
    std::thread worker([&] {
      queue.run(clock, TrayMotionState(false, zorvane::desktop::kPeerHealthOk), TrayFrame::Rest, [](TrayFrame) {});
    });
    wait_asleep(clock);
    for (int i = 0; i < events; ++i) (void)queue.send(zorvane::desktop::RemoteChange{});  // the worker runs: every send is taken
    while (queue.wakeups() < static_cast<std::uint64_t>(events)) std::this_thread::yield();
    for (int step = 0; step < 100; ++step) {
      wait_asleep(clock);
      clock.advance(milliseconds(100));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    wait_asleep(clock);
    wakeups = static_cast<double>(queue.wakeups());
    queue.close();
    worker.join();
  }
  state.counters["wakeups_in_10s"] = wakeups;
}

void BM_TrayMotionIdleTenSeconds(benchmark::State& state) { run_ten_seconds(state, 0); }
BENCHMARK(BM_TrayMotionIdleTenSeconds)->Iterations(3)->Unit(benchmark::kMillisecond);

// One remote change, then a second within 3 s: the event wake-ups, the first pulse's end, the
// deferred pulse's start and its end.
void BM_TrayMotionTwoRemoteChangesTenSeconds(benchmark::State& state) { run_ten_seconds(state, 2); }
BENCHMARK(BM_TrayMotionTwoRemoteChangesTenSeconds)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TrayMotionDecision(benchmark::State& state) {
  TrayMotionState s(false, zorvane::desktop::kPeerHealthOk);
  auto now = zorvane::desktop::shell::WaitClock::time_point(std::chrono::hours(1));
  for (auto _ : state) {
    now += milliseconds(700);
    s.apply(zorvane::desktop::RemoteChange{}, now);
    benchmark::DoNotOptimize(s.choose(now));
    benchmark::DoNotOptimize(s.next_wake(now));
  }
}
BENCHMARK(BM_TrayMotionDecision);

}  // namespace

BENCHMARK_MAIN();
