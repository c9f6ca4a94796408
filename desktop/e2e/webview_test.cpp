// The page bridge in real WebKitGTK windows (run under Xvfb and a private session bus by
// webview_e2e.sh): the panel and settings windows load the test page of the test bundle, which
// calls commands, listens for an event, loads an image item's thumbnail through the media
// scheme, and tries an inline script, a new window and a navigation off the app origin. This
// program emits the event, reads each page's report, checks it, and keeps a screenshot. Then it
// closes the settings window: the window gives up its view at once (its web process goes with
// it), rather than when the label's next window replaces it, and a later event reaches no page.
// With --unanswered, the page's thumbnail request is still unanswered when the loop ends and is
// answered from another thread afterwards: what WebKit handed over for it must not outlive the
// loop (the sanitizer build reports it at exit).
// With ZORVANE_WEBVIEW_ACCELERATION=never, as the program does, this process keeps the GL driver
// out: once the pages have drawn, none of it is mapped here, and the environment is as it was.
// The web processes run with the engine settings the program gives them (their scripts
// interpreted), as the program's do.
//
//   zorvane-webview-test DATA_DIR SCREENSHOT.png     (exit 0: every check passed)
//   zorvane-webview-test --unanswered DATA_DIR
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/e2e/webview_fixture.hpp"
#include "desktop/bridge/events.hpp"
#include "desktop/bridge/paste_records.hpp"
#include "desktop/shell/gtk/gtk_webview.hpp"

namespace {

namespace zd = zorvane::desktop;
namespace zj = zorvane::json;

constexpr const char* kImageId = "01J00000000000000000000PNG";
constexpr int kGiveUpMs = 45000;

// A 4x4 PNG of four coloured squares.
const std::vector<std::uint8_t> kPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x02, 0x00, 0x00, 0x00, 0x26, 0x93, 0x09, 0x29, 0x00, 0x00, 0x00,
    0x20, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xb8, 0xa3, 0xa1, 0x01, 0x44, 0x1a, 0x5b, 0x6c, 0x80, 0x88,
    0x01, 0x85, 0xa3, 0x11, 0x70, 0x07, 0x88, 0x7e, 0x9d, 0x90, 0x03, 0x22, 0x14, 0x0e, 0x00, 0x05, 0xd2, 0x15,
    0xe1, 0xbc, 0x5a, 0xe4, 0x89, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

int g_failures = 0;
void check(bool ok, const std::string& what) {
  if (!ok) {
    ++g_failures;
    std::fprintf(stderr, "webview_test: FAILED: %s\n", what.c_str());
  }
}

struct Run {
  zd::shell::AppHandle app;
  std::string expected_locale;
  std::string screenshot;
  std::map<std::string, zj::Value> reports;  // by window label
  bool emitted = false;
  int settle_ticks = -1;  // counts down once both pages are done
  int elapsed_ms = 0;
  bool settings_view_freed = false;
  int freed_wait_ms = 0;
};

const zj::Value* at(const zj::Value& v, std::initializer_list<std::string_view> path) {
  const zj::Value* cur = &v;
  for (auto key : path) {
    cur = cur ? cur->find(key) : nullptr;
  }
  return cur;
}
std::string text_at(const zj::Value& v, std::initializer_list<std::string_view> path) {
  const zj::Value* p = at(v, path);
  const std::string* s = p ? p->as_string() : nullptr;
  return s ? *s : std::string("<none>");
}
std::string json_at(const zj::Value& v, std::initializer_list<std::string_view> path) {
  const zj::Value* p = at(v, path);
  return p ? zj::to_json(*p).value_or("?") : std::string("<none>");
}

void read_report(Run* run, const std::string& label) {
  zd::testing::read_page_report(*run->app, label, [run, label](zj::Value v) { run->reports[label] = std::move(v); });
}

void verify(Run& run) {
  for (const std::string label : {"panel", "settings"}) {
    const zj::Value& r = run.reports[label];
    auto where = [&](const std::string& what) { return label + ": " + what; };
    check(text_at(r, {"label"}) == label, where("window label " + text_at(r, {"label"})));
    check(text_at(r, {"locale"}) == run.expected_locale, where("__ZORVANE_LOCALE__ " + text_at(r, {"locale"})));
    check(text_at(r, {"lang"}) == run.expected_locale, where("document language " + text_at(r, {"lang"})));
    check(json_at(r, {"inlineRan"}) == "false", where("an inline script ran"));
    check(json_at(r, {"opened"}) == "false", where("a new window opened"));
    check(text_at(r, {"calls", "version", "ok"}) == run.app->context().version, where("app_version " + json_at(r, {"calls", "version"})));
    check(text_at(r, {"calls", "locale", "ok"}) == run.expected_locale, where("get_locale " + json_at(r, {"calls", "locale"})));
    const std::string phase = text_at(r, {"calls", "phase", "err"});
    check(phase == "only the onboarding window can set the onboarding phase" ||
              phase == "set_onboarding_phase is not available in this build",
          where("set_onboarding_phase failure " + json_at(r, {"calls", "phase"})));
    check(text_at(r, {"calls", "unknown", "err"}) == "Command Get_locale not found",
          where("unknown name " + json_at(r, {"calls", "unknown"})));
    check(text_at(r, {"calls", "refused", "err"}) ==
              "invalid args `delayMs` for command `schedule_delete`: invalid value: integer `-1`, expected u64",
          where("refusal " + json_at(r, {"calls", "refused"})));
    check(text_at(r, {"calls", "huge", "err"}) == "the call is too large", where("huge call " + json_at(r, {"calls", "huge"})));
    check(json_at(r, {"exists"}) == R"({"panel":true,"onboarding":false})", where("windowExists " + json_at(r, {"exists"})));
    check(json_at(r, {"events"}) == std::string(R"([{"topId":")") + kImageId + "\"}]",
          where("items_changed " + json_at(r, {"events"})));
    check(json_at(r, {"navigationTried"}) == "true", where("the page left or never tried to"));
    const std::string image = json_at(r, {"image"});
    check(label == "panel" ? image == R"({"loaded":true,"width":4})" : image == R"({"loaded":false})",
          where("media image " + image));
    auto window = run.app->window(label);
    WebKitWebView* view = window ? zd::shell::gtk_page_web_view(*window) : nullptr;
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    check(uri != nullptr && std::string_view(uri).starts_with("zorvane-app://localhost/webview-test.html"),
          where(std::string("page address ") + (uri ? uri : "<none>")));
  }
}

gboolean wait_view_freed(gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->freed_wait_ms += 100;
  if (!run->settings_view_freed && run->freed_wait_ms < 10000) return G_SOURCE_CONTINUE;
  check(run->settings_view_freed, "the closed settings window's view was not freed");
  run->app->exit(g_failures == 0 ? 0 : 1);
  return G_SOURCE_REMOVE;
}

void close_settings(Run* run) {
  auto window = run->app->window("settings");
  WebKitWebView* view = window ? zd::shell::gtk_page_web_view(*window) : nullptr;
  check(view != nullptr, "the settings window shows no view");
  if (view == nullptr) return run->app->exit(1);
  g_object_weak_ref(
      G_OBJECT(view), [](gpointer data, GObject*) { static_cast<Run*>(data)->settings_view_freed = true; }, run);
  window->close();
  check(zd::shell::gtk_page_web_view(*window) == nullptr, "the closed settings window still holds its view");
  check(!run->app->window_exists("settings"), "the closed settings window still exists");
  // Calls the view made still answer on the main loop; until then they hold it.
  (void)zd::ipc::emit_event(*run->app, "items_changed", zd::ipc::ItemsChangedPayload{std::string(kImageId), std::nullopt, std::nullopt});
  g_timeout_add(100, wait_view_freed, run);
}

// The pages drawn without GL: no GL driver of the system's (Mesa's EGL, a DRI driver, the LLVM
// the software one links) is mapped in this process.
void check_no_gl_driver() {
  const char* policy = std::getenv("ZORVANE_WEBVIEW_ACCELERATION");
  if (policy == nullptr || std::string_view(policy) != "never") return;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    for (const char* driver : {"libEGL_mesa", "_dri.so", "libLLVM"}) {
      check(line.find(driver) == std::string::npos, "a GL driver is mapped in the program: " + line);
    }
  }
  check(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") == nullptr, "the EGL loader's setting was left in the environment");
}

// The web processes run with the engine settings this process set for them.
void check_web_process_environment() {
  const std::string self = std::to_string(::getpid());
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != self) continue;
    ++seen;
    std::ifstream environ_file(entry.path() / "environ");
    std::string vars((std::istreambuf_iterator<char>(environ_file)), {});
    check(vars.find(std::string("JSC_useJIT=false") + '\0') != std::string::npos,
          "web process " + pid + " runs with the script engine's compilers");
    check(vars.find(std::string("JSC_numberOfGCMarkers=1") + '\0') != std::string::npos,
          "web process " + pid + " marks its heap with helper threads");
  }
  check(seen > 0, "no web process of this program was found");
}

void finish(Run* run) {
  verify(*run);
  auto window = run->app->window("panel");
  WebKitWebView* view = window ? zd::shell::gtk_page_web_view(*window) : nullptr;
  if (view == nullptr) {
    run->app->exit(1);
    return;
  }
  // The panel hidden since start draws its page once before its first show: nothing shows.
  window->hide();
  window->prepare_first_show();
  check(!window->is_visible(), "the panel's drawing before its first show put it on the screen");
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Run*>(data);
        cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        check(shot != nullptr && cairo_surface_write_to_png(shot, r->screenshot.c_str()) == CAIRO_STATUS_SUCCESS,
              "screenshot " + r->screenshot);
        if (shot != nullptr) cairo_surface_destroy(shot);
        check_no_gl_driver();
        check_web_process_environment();
        close_settings(r);
      },
      run);
}

gboolean tick(gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->elapsed_ms += 100;
  for (const std::string label : {"panel", "settings"}) read_report(run, label);
  auto flag = [&](const std::string& label, std::string_view key) { return json_at(run->reports[label], {key}) == "true"; };
  if (!run->emitted && flag("panel", "listening") && flag("settings", "listening")) {
    run->emitted = true;
    (void)zd::ipc::emit_event(*run->app, "items_changed",
                              zd::ipc::ItemsChangedPayload{std::string(kImageId), std::nullopt, std::nullopt});
  }
  if (run->settle_ticks < 0 && flag("panel", "navigationTried") && flag("settings", "navigationTried") &&
      json_at(run->reports["panel"], {"events"}) != "[]" && json_at(run->reports["settings"], {"events"}) != "[]") {
    run->settle_ticks = 5;  // half a second for a navigation that would wrongly go ahead
  }
  if (run->settle_ticks > 0 && --run->settle_ticks == 0) {
    finish(run);
    return G_SOURCE_REMOVE;
  }
  if (run->elapsed_ms >= kGiveUpMs) {
    check(false, "the pages did not finish in time");
    for (auto& [label, r] : run->reports) std::fprintf(stderr, "%s: %s\n", label.c_str(), zj::to_json(r).value_or("?").c_str());
    run->app->exit(1);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The loop ends as soon as the page asks for its thumbnail; the answer comes afterwards.
int run_unanswered(const char* dir) {
  auto store = zd::testing::open_image_fixture(dir, {kImageId}, kPng);
  if (!store) return 1;
  std::vector<zd::shell::SchemeResponder> unanswered;  // main thread
  auto media = [&unanswered](const zd::shell::AppHandle& app, zd::shell::SchemeRequest,
                             zd::shell::SchemeResponder respond) {
    unanswered.push_back(std::move(respond));
    app->exit(0);
  };
  auto give_up = [](gpointer data) -> gboolean {
    check(false, "the page asked for no thumbnail");
    (*static_cast<zd::shell::AppHandle*>(data))->exit(1);
    return G_SOURCE_REMOVE;
  };
  zd::shell::AppHandle app;
  const std::string page = std::string("webview-test.html?image=") + kImageId;
  auto built = zd::testing::build_page_app(
      store, {zd::shell::WindowConfig{"panel", page, "Zorvane", 440, 560, 0, 0}},
      [&app, give_up](const zd::shell::AppHandle&) { g_timeout_add(kGiveUpMs, give_up, &app); }, media);
  if (!built) return 1;
  app = std::move(built->app);
  const int code = zd::testing::run_page_app(app, built->services);
  std::thread late([&unanswered] {
    for (auto& respond : unanswered) respond(zd::shell::SchemeResponse{});
  });
  late.join();
  check(!unanswered.empty(), "no thumbnail request was left unanswered");
  if (g_failures == 0 && code == 0) std::puts("webview_test: unanswered: ok");
  return g_failures == 0 ? code : 1;
}

}  // namespace

int main(int argc, char** argv) {
  zd::shell::prepare_web_engine_environment();
  zd::shell::keep_gl_driver_out_of_this_process();
  if (argc == 3 && std::string_view(argv[1]) == "--unanswered") return run_unanswered(argv[2]);
  if (argc != 3) {
    std::fputs("usage: zorvane-webview-test DATA_DIR SCREENSHOT.png | --unanswered DATA_DIR\n", stderr);
    return 2;
  }
  auto store = zd::testing::open_image_fixture(argv[1], {kImageId}, kPng);
  if (!store) return 1;
  Run run;
  run.expected_locale = zd::ui_locale_is_english(zd::ProcessEnvironment()) ? "en" : "zh-CN";
  run.screenshot = argv[2];
  const std::string page = std::string("webview-test.html?image=") + kImageId;
  auto built = zd::testing::build_page_app(store,
                                           {zd::shell::WindowConfig{"panel", page, "Zorvane", 440, 560, 0, 0},
                                            zd::shell::WindowConfig{"settings", page, "Zorvane", 440, 560, 0, 0}},
                                           [&run](const zd::shell::AppHandle&) { g_timeout_add(100, tick, &run); });
  if (!built) return 1;
  run.app = built->app;
  const int code = zd::testing::run_page_app(run.app, built->services);
  if (g_failures == 0 && code == 0) std::puts("webview_test: ok");
  return g_failures == 0 ? code : 1;
}
