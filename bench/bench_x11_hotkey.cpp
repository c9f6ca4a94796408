// Time from an XTest key press to the hotkey's callback on its own thread, on an Xvfb server of
// the benchmark's own, against an X round trip (XSync) measured in the same run: every iteration
// times one round trip and then one press. The press is timed from just before the fake key event
// is flushed to the callback's first instruction. Reported: median and 95th percentile of both,
// and the press median in round trips (target: within 5).
//
// Run from the release build (the bench preset leaves the desktop and X11 out).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/x11/testing/x_test_support.hpp"
#include "platform/x11/x11_hotkeys.hpp"

namespace {

namespace zp = zorvane::platform;
namespace zx = zorvane::platform::x11;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_x11_hotkey: %s\n", what.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_XTestPressToCallback(benchmark::State& state) {
  zx::Xvfb xvfb;
  if (xvfb.display().empty()) die("Xvfb did not start");
  zx::X11Hotkeys backend(xvfb.display());

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t fired = 0;
  Clock::time_point fired_at;
  auto hotkey = zp::register_hotkey(backend, "F9", std::make_shared<const std::function<void(std::uint32_t)>>([&](std::uint32_t) {
                                      const auto now = Clock::now();
                                      std::lock_guard lock(mu);
                                      fired_at = now;
                                      ++fired;
                                      cv.notify_all();
                                    }));
  if (!hotkey) die(hotkey.error().message());

  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  if (dpy == nullptr) die("XOpenDisplay failed");
  const KeyCode f9 = XKeysymToKeycode(dpy, XK_F9);
  std::vector<double> press_us, sync_us;
  for (auto _ : state) {
    const auto sync_start = Clock::now();
    XSync(dpy, False);
    sync_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sync_start).count());

    std::unique_lock lock(mu);
    const std::uint64_t before = fired;
    lock.unlock();
    const auto start = Clock::now();
    XTestFakeKeyEvent(dpy, f9, True, 0);
    XFlush(dpy);
    lock.lock();
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return fired > before; })) die("the hotkey did not fire");
    const double us = std::chrono::duration<double, std::micro>(fired_at - start).count();
    lock.unlock();
    press_us.push_back(us);
    state.SetIterationTime(us / 1e6);
    XTestFakeKeyEvent(dpy, f9, False, 0);
    XSync(dpy, False);
  }
  hotkey->stop();
  XCloseDisplay(dpy);

  const double sync_median = percentile(sync_us, 0.5);
  state.counters["press_median_us"] = percentile(press_us, 0.5);
  state.counters["press_p95_us"] = percentile(press_us, 0.95);
  state.counters["xsync_median_us"] = sync_median;
  state.counters["xsync_p95_us"] = percentile(sync_us, 0.95);
  state.counters["press_median_in_round_trips"] = sync_median > 0 ? percentile(press_us, 0.5) / sync_median : 0;
}
BENCHMARK(BM_XTestPressToCallback)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
