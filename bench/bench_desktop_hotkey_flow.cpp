// Time from the summon hotkey's callback (its first instruction, on the hotkey's own thread) to the
// main thread's toggle carrying out its decision: the hotkey flow's log lines and paste-target
// capture, the trigger worker with its clipboard-watcher flush (the watcher idle), the post to the
// main thread and the decision under the panel status lock. The program runs as in production
// (setup, store, watcher) on the in-memory shell, clipboard, hotkeys and window system; the
// panel's window is stood in for and hides at once, so presses alternate show and close.
// Reported: median and 95th percentile (target: median under 5 ms).
//
// Run from the release build (the bench preset leaves the desktop out).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "base/expected_macros.hpp"
#include "desktop/app/lib.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "platform/memory/memory_clipboard.hpp"
#include "platform/memory/memory_hotkeys.hpp"
#include "platform/memory/memory_windows.hpp"

namespace {

namespace zd = zorvane::desktop;
namespace zp = zorvane::platform;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_desktop_hotkey_flow: %s\n", what.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The memory hotkeys, with the time each press reaches its callback.
class TimedHotkeys final : public zp::HotkeyBackend {
 public:
  class Grab final : public zp::HotkeyGrab {
   public:
    Grab(std::unique_ptr<zp::HotkeyGrab> inner, Clock::time_point* at) : inner_(std::move(inner)), at_(at) {}
    tl::expected<void, std::string> run(const std::function<void()>& on_press) override {
      return inner_->run([&] {
        *at_ = Clock::now();
        on_press();
      });
    }
    void wake_for_stop() noexcept override { inner_->wake_for_stop(); }

   private:
    std::unique_ptr<zp::HotkeyGrab> inner_;
    Clock::time_point* at_;
  };
  explicit TimedHotkeys(std::shared_ptr<zp::MemoryHotkeys> inner) : inner_(std::move(inner)) {}
  tl::expected<std::unique_ptr<zp::HotkeyGrab>, std::string> grab(std::uint32_t id, zp::HotkeySpec spec) override {
    ZV_ASSIGN_OR_RETURN(auto g, inner_->grab(id, spec));
    return std::make_unique<Grab>(std::move(g), &pressed_at);
  }
  Clock::time_point pressed_at;  // written on the hotkey thread before the press returns

 private:
  std::shared_ptr<zp::MemoryHotkeys> inner_;
};

void BM_HotkeyCallbackToToggle(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("zorvane-bench-flow-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto hotkeys = std::make_shared<zp::MemoryHotkeys>();
  auto timed = std::make_shared<TimedHotkeys>(hotkeys);
  auto clipboard = std::make_shared<zp::MemoryClipboard>();
  auto windows = std::make_shared<zp::MemoryWindows>();
  windows->add_window(50, zp::WindowFacts{777, 5, true, false});
  windows->set_active(50);

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t toggles = 0;
  Clock::time_point toggled_at;
  auto toggled = [&](Clock::time_point now) {
    std::lock_guard g(mu);
    toggled_at = now;
    ++toggles;
    cv.notify_all();
  };

  zd::EntryOptions options;
  options.args = {"zorvane", "--autostart"};
  options.env = std::make_shared<zd::MapEnvironment>(zd::MapEnvironment{
      {"ZORVANE_DATA_DIR", (dir / "data").string()}, {"ZORVANE_LOG_DIR", (dir / "logs").string()}, {"HOME", dir.string()}});
  auto backend = std::make_unique<zd::shell::MemoryBackend>();
  auto probe = backend->probe();
  options.make_backend = [&backend]() -> std::unique_ptr<zd::shell::Backend> { return std::move(backend); };
  options.open_clipboard = [clipboard]() -> tl::expected<std::shared_ptr<zp::Clipboard>, zp::PlatformError> {
    return clipboard;
  };
  options.open_hotkeys = [timed]() -> std::shared_ptr<zp::HotkeyBackend> { return timed; };
  options.open_windows = [windows]() -> tl::expected<std::shared_ptr<zp::WindowSystem>, zp::PlatformError> {
    return windows;
  };
  zd::shell::AppHandle app;
  options.on_built = [&](const zd::shell::AppHandle& a, const std::shared_ptr<const zd::ipc::Services>& services) {
    app = a;
    const auto panel = services->panel.get();
    auto o = std::make_shared<zd::SeamOverrides>();
    o->place_and_show_panel = [&](std::uint64_t, const zd::PanelAnchor&, zd::PanelShowSource,
                                  bool) -> tl::expected<void, std::string> {
      toggled(Clock::now());
      return {};
    };
    // The hide happens at once: the next press shows again.
    // The panel held weakly: it keeps these stand-ins.
    o->spawn_panel_hide = [&, weak_panel = std::weak_ptr<zd::Panel>(panel)](zd::PanelHideReason, std::uint64_t epoch) {
      const auto now = Clock::now();
      const auto shown = weak_panel.lock();
      if (const auto& status = shown ? shown->status() : nullptr) {
        status->update([&](zd::PanelStatusRecord& r) {
          if (r.epoch != epoch || !r.visible) return;
          r.visible = false;
          r.epoch = epoch + 1;
        });
      }
      toggled(now);
    };
    panel->set_overrides(o);
  };
  auto running = std::async(std::launch::async, [&] { return zd::run(options); });
  if (!probe->wait_running()) die("start-up failed");
  if (hotkeys->registered() != std::vector<std::string>{"Ctrl+`"}) die("the summon hotkey is not registered");

  std::vector<double> us;
  for (auto _ : state) {
    std::unique_lock lock(mu);
    const std::uint64_t before = toggles;
    lock.unlock();
    if (!hotkeys->press("Ctrl+`")) die("the hotkey did not fire");
    lock.lock();
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return toggles > before; })) die("the toggle did not run");
    const double d = std::chrono::duration<double, std::micro>(toggled_at - timed->pressed_at).count();
    lock.unlock();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  probe->request_exit_from_system();
  (void)running.get();  // the run's own result does not matter once it has ended
  app.reset();
  std::filesystem::remove_all(dir);

  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p95_us"] = percentile(us, 0.95);
  state.counters["max_us"] = percentile(us, 1.0);
}
BENCHMARK(BM_HotkeyCallbackToToggle)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
