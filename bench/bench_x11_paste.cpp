// Paste latency on an Xvfb server of the benchmark's own with openbox: from the start of the
// paste (the clipboard write, then the keystroke steps) to the target window having received the
// text, against the same window fetching the same bytes from a plain owner client after a bare
// keystroke, measured in the same run. Each iteration times one of each. Reported: the medians of
// both and their difference (target: 1 KiB within 10 ms of the plain owner, 1 MiB within 1.5x).
//
// The target window and the plain owner are the X11 test clients, so this program exists only in
// a build with the tests.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/paste.hpp"
#include "platform/x11/testing/x_test_support.hpp"
#include "platform/x11/x11_clipboard_owner.hpp"
#include "platform/x11/x11_paste_input.hpp"

namespace {

namespace zp = zorvane::platform;
namespace zx = zorvane::platform::x11;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_x11_paste: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_PasteToWindow(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string text(size, 'x');
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('a' + i % 26);

  zx::Xvfb xvfb;
  if (xvfb.display().empty()) die("Xvfb did not start");
  zx::Child wm({"openbox", "--sm-disable"}, xvfb.display());
  auto owner = zx::open_x11_clipboard_owner({xvfb.display()});
  if (!owner) die(owner.error().message());
  auto input = zx::open_x11_paste_input(xvfb.display());
  if (!input) die(input.error().message());

  zx::Child target({ZORVANE_X11_CLIENT, "paste-target", "gedit"}, xvfb.display(), true);
  std::string ready;
  if (!target.wait_output("\n", &ready)) die("the target window did not start");
  const auto id = std::stoull(ready.substr(ready.find(' ') + 1));
  std::optional<zp::PasteTarget> captured;
  for (int i = 0; i < 1'000 && !captured; ++i) {
    if (auto t = zp::capture_paste_target(**input); t && t->window == id) captured = t;
    if (!captured && i % 50 == 49) (*input)->request_activation(id);
    if (!captured) usleep(10'000);
  }
  if (!captured) die("the target window did not get the focus");

  const std::string file = "/tmp/bench_x11_paste." + std::to_string(getpid());
  std::ofstream(file, std::ios::binary) << text;
  const auto keys = zp::keystroke_events(zp::KeystrokeKind::CtrlV);

  std::vector<double> ours;
  std::vector<double> plain;
  std::vector<double> returned;
  for (auto _ : state) {
    {
      // Parts of the core request size, as our owner sends to requestors without BIG-REQUESTS.
      zx::Child offer({ZORVANE_X11_OFFER, "--target-file", "UTF8_STRING=" + file, "--incr-chunk", "262076"},
                      xvfb.display(), true);
      if (!offer.wait_output("\n")) die("the plain owner did not start");
      const auto start = Clock::now();
      if (auto sent = (*input)->send_keys(keys); !sent) die(sent.error());
      std::string got;
      if (!target.wait_output("\n", &got)) die("the target got nothing from the plain owner");
      plain.push_back(ms_since(start));
      if (got.find(" " + std::to_string(size) + " ") == std::string::npos) die("plain owner: " + got);
    }
    const auto start = Clock::now();
    const zp::PasteOutcome out = zp::paste_to_target(captured, zp::TextPayload{text}, {}, **owner, **input);
    returned.push_back(ms_since(start));
    if (out.kind != zp::PasteOutcome::Kind::Pasted) die("paste: " + out.message);
    std::string got;
    if (!target.wait_output("\n", &got)) die("the target got nothing from the paste");
    ours.push_back(ms_since(start));
    if (got.find(" " + std::to_string(size) + " ") == std::string::npos) die("paste: " + got);
  }
  ::unlink(file.c_str());
  state.counters["paste_median_ms"] = median(ours);
  state.counters["plain_owner_median_ms"] = median(plain);
  state.counters["paste_returned_median_ms"] = median(returned);
  state.counters["difference_ms"] = median(ours) - median(plain);
  state.counters["ratio"] = median(plain) > 0 ? median(ours) / median(plain) : 0;
}
BENCHMARK(BM_PasteToWindow)->Arg(1024)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteToWindow)->Arg(1 << 20)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
