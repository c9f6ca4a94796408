// The time from a summon hotkey press to the panel mapped with `panel_shown` sent, beside the
// time from the press to the hotkey's callback having run, in one run of the real program on the
// GTK shell (an X server must be running; bench/panel_show.sh starts a private one). The press is
// simulated: the hotkey backend in memory runs the registered callback on the hotkey's own thread,
// as the X11 one would. Prints the median and the 95th percentile of each, in milliseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/env.hpp"
#include "desktop/lib.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/shell/gtk/gtk_backend.hpp"
#include "platform/memory/memory_hotkeys.hpp"
#include "platform/x11/x11_clipboard.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace zd = zorvane::desktop;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double median = v[v.size() / 2];
  const double p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  std::printf("%-44s median %7.2f ms   p95 %7.2f ms   (n=%zu)\n", what, median, p95, v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  auto hotkeys = std::make_shared<zorvane::platform::MemoryHotkeys>();
  std::mutex m;
  std::condition_variable cv;
  zd::shell::AppHandle app;
  std::atomic<int> shown{0}, hidden{0};
  Clock::time_point shown_at;

  zd::EntryOptions options;
  options.args = {"zorvane", "--autostart"};
  options.env = std::make_shared<zd::ProcessEnvironment>();
  options.make_backend = [] { return zd::shell::make_gtk_backend(); };
  options.open_clipboard = [] { return zorvane::platform::x11::open_x11_clipboard(); };
  options.open_hotkeys = [hotkeys] { return hotkeys; };
  options.on_built = [&](const zd::shell::AppHandle& a) {
    std::lock_guard g(m);
    app = a;
    cv.notify_all();
  };

  std::thread driver([&] {
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return app != nullptr; });
    }
    const auto give_up = Clock::now() + 30s;
    while (hotkeys->registered().empty()) {
      if (Clock::now() > give_up) {
        std::fputs("panel_show_bench: the summon hotkey was never registered\n", stderr);
        app->exit(1);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    const std::string spec = hotkeys->registered().front();
    auto window = zd::run_on_main_thread_wait(*app, [&] { return app->window("panel"); }).value();
    window->add_page_listener([&](std::string_view event, std::string_view) {
      // On the main thread, right after the show: a round trip to the server proves the map.
      if (event == "panel_shown" && window->is_visible() && window->outer_rect()) {
        std::lock_guard g(m);
        shown_at = Clock::now();
        ++shown;
        cv.notify_all();
      } else if (event == "panel_hidden") {
        std::lock_guard g(m);
        ++hidden;
        cv.notify_all();
      }
    });
    std::vector<double> to_callback, to_shown;
    for (int i = 0; i < rounds; ++i) {
      const int before = shown.load();
      const auto t0 = Clock::now();
      if (!hotkeys->press(spec)) break;
      const auto t1 = Clock::now();
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, 5s, [&] { return shown.load() > before; })) {
        std::fputs("panel_show_bench: no panel_shown within 5 s\n", stderr);
        break;
      }
      to_callback.push_back(ms(t1 - t0));
      to_shown.push_back(ms(shown_at - t0));
      const int hid = hidden.load();
      lock.unlock();
      (void)hotkeys->press(spec);  // the hotkey again hides it (with its fade)
      lock.lock();
      (void)cv.wait_for(lock, 5s, [&] { return hidden.load() > hid; });
      lock.unlock();
      std::this_thread::sleep_for(20ms);
    }
    if (!to_shown.empty()) {
      report("press -> callback returned", to_callback);
      report("press -> panel mapped and panel_shown sent", to_shown);
    }
    app->exit(0);
  });
  const int code = zd::run(std::move(options));
  driver.join();
  return code;
}
