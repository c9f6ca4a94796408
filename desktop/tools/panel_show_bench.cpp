// The time from a summon hotkey press to the panel mapped with `panel_shown` sent, beside the
// time from the press to the hotkey's callback having run, in one run of the real program on the
// GTK shell (an X server must be running; bench/panel_show.sh starts a private one). The press is
// simulated: the hotkey backend in memory runs the registered callback on the hotkey's own thread,
// as the X11 one would. Prints the median and the 95th percentile of each, in milliseconds.
//
// With --rows it also measures, on the panel's own page, `panel_shown` to the first page of the
// history drawn (50 rows loaded, the rows in view in the DOM, and the next animation frame begun),
// and beside it the `query` command for that page alone through the command frame, called on the
// main thread as the page's call is. The first summon after start (as soon as the hotkey is
// registered, or --settle MS after) is reported apart (cold); with --record FILE its figures are
// appended to FILE as "press_ms shown_to_dom_ms shown_to_drawn_ms" (the warm ones to FILE.warm,
// the command's to FILE.query), so that a script running the program several times can gather
// them.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "desktop/common/env.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/app/lib.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/gtk/gtk_backend.hpp"
#include "desktop/shell/gtk/gtk_webview.hpp"
#include "platform/memory/memory_hotkeys.hpp"
#include "platform/x11/x11_clipboard.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace zd = zorvane::desktop;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  const double median = v[v.size() / 2];
  const double p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  std::printf("%-50s median %7.2f ms   p95 %7.2f ms   (n=%zu)\n", what, median, p95, v.size());
}

// What the page sends for its first page of the plain listing.
constexpr const char* kFirstPageArgs = R"({"text":"","category":null,"offset":0,"limit":50})";

// Resolves once the list holds at least 50 rows (its height) and the rows in view are in the DOM,
// at the animation frame after that, with the milliseconds from that moment to the frame (the
// page's clock); with -1 after 10 s. Watches the DOM rather than polling so that the moment the
// rows arrive is not rounded to a frame.
constexpr const char* kRowsDrawn = R"JS(
return await new Promise((resolve) => {
  const rowHeight = 44, firstPage = 50;
  const drawn = () => {
    const inner = document.querySelector(".list-inner");
    if (!inner || parseFloat(inner.style.height || "0") < firstPage * rowHeight) return 0;
    const rows = inner.querySelectorAll(".row[data-id]").length;
    const list = inner.parentElement;
    const inView = list ? Math.max(1, Math.floor(list.clientHeight / rowHeight) - 1) : firstPage;
    return rows >= Math.min(firstPage, inView) ? rows : 0;
  };
  let done = false, observer = null;
  const finish = (n) => {
    if (done) return;
    done = true;
    if (observer) observer.disconnect();
    clearTimeout(timer);
    const inDom = performance.now();
    if (n < 0) resolve(n); else requestAnimationFrame(() => resolve(performance.now() - inDom));
  };
  const timer = setTimeout(() => finish(-1), 10000);
  const check = () => { const n = drawn(); if (n > 0) finish(n); };
  observer = new MutationObserver(check);
  observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true,
                                               attributeFilter: ["style"] });
  check();
});
)JS";

// A result handed from the main thread (or the command run-time) to the driver.
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
  double value = 0;  // negative on failure

  void put(double v) {
    std::lock_guard g(m);
    value = v;
    at = Clock::now();
    cv.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return at.has_value(); });
  }
};

// Main thread: runs kRowsDrawn in the panel's page; `slot` gets the row count (or -1 on failure).
// A page that is still loading drops the call, which is then made again on the loaded page.
struct RowsWatch {
  std::shared_ptr<zd::shell::Window> window;
  std::shared_ptr<Slot> slot;
  Clock::time_point give_up;
};

void watch_rows(std::unique_ptr<RowsWatch> watch) {
  WebKitWebView* view = zd::shell::gtk_page_web_view(*watch->window);
  if (view == nullptr) {
    watch->slot->put(-1);
    return;
  }
  webkit_web_view_call_async_javascript_function(
      view, kRowsDrawn, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<RowsWatch> w(static_cast<RowsWatch*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          g_clear_error(&error);
          if (Clock::now() < w->give_up) {
            g_timeout_add(5, [](gpointer again) {
              watch_rows(std::unique_ptr<RowsWatch>(static_cast<RowsWatch*>(again)));
              return G_SOURCE_REMOVE;
            }, w.release());
          } else {
            w->slot->put(-1);
          }
          return;
        }
        const double n = jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;  // to the frame
        g_object_unref(value);
        w->slot->put(n);
      },
      watch.release());
}

// The first page through the program's command handler (as the page sends it), called on the
// main thread; milliseconds to the reply.
std::optional<double> time_query(const zd::shell::AppHandle& app) {
  auto slot = std::make_shared<Slot>();
  Clock::time_point t0;
  auto call = [&app, &t0, slot] {
    t0 = Clock::now();
    app->command_handler()(app, zd::shell::PageCall{"panel", "query", kFirstPageArgs,
                                                    [slot](bool ok, std::string) { slot->put(ok ? 1 : -1); }});
  };
  if (!zd::run_on_main_thread_wait(*app, call)) return std::nullopt;
  if (!slot->wait(10s) || slot->value < 0) return std::nullopt;
  return ms(*slot->at - t0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  bool rows = false;
  const char* record = nullptr;
  int settle_ms = 0;  // a wait between the hotkey's registration and the first summon
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) {
      rows = true;
    } else if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
      record = argv[++i];
    } else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
      settle_ms = std::max(0, std::atoi(argv[++i]));
    } else if (const int n = std::atoi(argv[i]); n > 0) {
      rounds = n;
    } else {
      std::fprintf(stderr, "usage: %s [ROUNDS] [--rows] [--record FILE] [--settle MS]\n", argv[0]);
      return 2;
    }
  }
  auto hotkeys = std::make_shared<zorvane::platform::MemoryHotkeys>();
  std::mutex m;
  std::condition_variable cv;
  zd::shell::AppHandle app;
  std::atomic<int> shown{0}, hidden{0};
  Clock::time_point shown_at;
  std::shared_ptr<Slot> rows_slot;  // set by the driver before each press when measuring rows

  zd::EntryOptions options;
  options.args = {"zorvane", "--autostart"};
  options.env = std::make_shared<zd::ProcessEnvironment>();
  options.make_backend = [] { return zd::shell::make_gtk_backend(); };
  options.open_clipboard = [] { return zorvane::platform::x11::open_x11_clipboard(); };
  options.open_hotkeys = [hotkeys] { return hotkeys; };
  options.on_built = [&](const zd::shell::AppHandle& a, const std::shared_ptr<const zd::ipc::Services>&) {
    std::lock_guard g(m);
    app = a;
    cv.notify_all();
  };

  int code = 0;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    auto window = zd::run_on_main_thread_wait(*app, [&] { return app->window("panel"); }).value();
    window->add_page_listener([&](std::string_view event, std::string_view) {
      // On the main thread, right after the show: a round trip to the server proves the map.
      if (event == "panel_shown" && window->is_visible() && window->outer_rect()) {
        std::shared_ptr<Slot> watch;
        {
          std::lock_guard g(m);
          shown_at = Clock::now();
          ++shown;
          watch = std::exchange(rows_slot, nullptr);
          cv.notify_all();
        }
        if (watch) watch_rows(std::make_unique<RowsWatch>(RowsWatch{window, std::move(watch), Clock::now() + 10s}));
      } else if (event == "panel_hidden") {
        std::lock_guard g(m);
        ++hidden;
        cv.notify_all();
      }
    });
    std::vector<double> to_callback, to_shown, to_rows, to_dom, query;
    std::optional<double> cold_shown, cold_rows, cold_dom;
    for (int i = 0; i < rounds; ++i) {
      const int before = shown.load();
      auto slot = rows ? std::make_shared<Slot>() : nullptr;
      {
        std::lock_guard g(m);
        rows_slot = slot;
      }
      const auto t0 = Clock::now();
      if (!hotkeys->press(spec)) break;
      const auto t1 = Clock::now();
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, 5s, [&] { return shown.load() > before; })) {
        std::fputs("panel_show_bench: no panel_shown within 5 s\n", stderr);
        code = 1;
        break;
      }
      const auto this_shown = shown_at;
      lock.unlock();
      std::optional<double> drawn, in_dom;
      if (slot) {
        if (!slot->wait(15s) || slot->value < 0) {
          std::fprintf(stderr, "panel_show_bench: summon %d: the first rows were not drawn within 10 s\n", i + 1);
          code = 1;
          break;
        }
        drawn = ms(*slot->at - this_shown);
        in_dom = std::max(0.0, *drawn - slot->value);
      }
      if (i == 0 && rows) {
        cold_shown = ms(this_shown - t0);
        cold_rows = drawn;
        cold_dom = in_dom;
      } else {
        to_callback.push_back(ms(t1 - t0));
        to_shown.push_back(ms(this_shown - t0));
        if (drawn) to_rows.push_back(*drawn);
        if (in_dom) to_dom.push_back(*in_dom);
      }
      lock.lock();
      const int hid = hidden.load();
      lock.unlock();
      (void)hotkeys->press(spec);  // the hotkey again hides it (with its fade)
      lock.lock();
      (void)cv.wait_for(lock, 5s, [&] { return hidden.load() > hid; });
      lock.unlock();
      if (rows) {
        // Let the hide's reload of the list settle, then the command alone, as the page calls it.
        std::this_thread::sleep_for(150ms);
        for (int q = 0; q < 5; ++q) {
          if (auto t = time_query(app)) query.push_back(*t);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    if (cold_shown) {
      std::printf("%-50s %7.2f ms\n", "cold: press -> panel_shown (first summon)", *cold_shown);
      std::printf("%-50s %7.2f ms\n", "cold: panel_shown -> first rows in the DOM", *cold_dom);
      std::printf("%-50s %7.2f ms\n", "cold: panel_shown -> first rows drawn", *cold_rows);
      if (record != nullptr) {
        if (std::FILE* f = std::fopen(record, "a")) {
          std::fprintf(f, "%.3f %.3f %.3f\n", *cold_shown, *cold_dom, *cold_rows);
          std::fclose(f);
        }
      }
    }
    report(rows ? "warm: press -> callback returned" : "press -> callback returned", to_callback);
    report(rows ? "warm: press -> panel mapped and panel_shown sent" : "press -> panel mapped and panel_shown sent",
           to_shown);
    report("warm: panel_shown -> first rows in the DOM", to_dom);
    report("warm: panel_shown -> first rows drawn", to_rows);
    report("query (first page of 50) through the frame alone", query);
    if (record != nullptr && !query.empty()) {
      if (std::FILE* f = std::fopen((std::string(record) + ".query").c_str(), "a")) {
        for (double q : query) std::fprintf(f, "%.3f\n", q);
        std::fclose(f);
      }
      if (std::FILE* f = std::fopen((std::string(record) + ".warm").c_str(), "a")) {
        for (std::size_t k = 0; k < to_rows.size(); ++k) std::fprintf(f, "%.3f %.3f %.3f\n", to_shown[k], to_dom[k], to_rows[k]);
        std::fclose(f);
      }
    }
    app->exit(code);
  });
  const int ran = zd::run(std::move(options));
  driver.join();
  return ran != 0 ? ran : code;
}
