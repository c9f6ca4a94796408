// The page bridge in real WebKitGTK windows (run under Xvfb and a private session bus by
// webview_e2e.sh): the panel and settings windows load the test page of the test bundle, which
// calls commands, listens for an event, loads an image item's thumbnail through the media
// scheme, and tries an inline script, a new window and a navigation off the app origin. This
// program emits the event, reads each page's report, checks it, and keeps a screenshot.
//
//   zorvane-webview-test DATA_DIR SCREENSHOT.png     (exit 0: every check passed)
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/store/sqlite.hpp"
#include "core/store/fs_checks.hpp"
#include "core/util/json.hpp"
#include "desktop/env.hpp"
#include "desktop/ipc/events.hpp"
#include "desktop/ipc/paste_records.hpp"
#include "desktop/locale.hpp"
#include "desktop/seams.hpp"
#include "desktop/shell/gtk/gtk_backend.hpp"
#include "desktop/shell/gtk/gtk_webview.hpp"
#include "desktop/state.hpp"

extern "C" void zorvane_test_pages_register_resource(void);

namespace {

namespace zd = zorvane::desktop;
namespace zj = zorvane::json;
namespace zs = zorvane::store;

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

bool write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The fixture: one image item with its blob and thumbnail files.
std::shared_ptr<zs::Store> open_fixture(const std::filesystem::path& dir) {
  auto store = zs::open_store(dir, zs::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Test Device", "linux"},
                              [](const std::filesystem::path& p) { return zs::dir_probe(p); });
  if (!store) {
    std::fprintf(stderr, "webview_test: cannot open the store: %s\n", store.error().message().c_str());
    return nullptr;
  }
  auto conn = zs::sql::Connection::open(dir / zs::kDatabaseFileName, zs::sql::OpenMode::ReadWriteCreate);
  const std::string blob = std::string("blobs/") + kImageId + ".png";
  if (!conn ||
      !(*conn)->execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, "
                        "hash, device_id, blob_path, preview) VALUES (?1, 1, 1, 2, 4, ?2, 0, 0, ?1, 'DEV', ?3, 'p')",
                        kImageId, static_cast<std::int64_t>(kPng.size()), blob) ||
      !write_file(dir / blob, kPng) || !write_file(dir / "thumbs" / (std::string(kImageId) + ".png"), kPng)) {
    std::fprintf(stderr, "webview_test: cannot write the fixture\n");
    return nullptr;
  }
  return std::move(*store);
}

struct Run {
  zd::shell::AppHandle app;
  std::string expected_locale;
  std::string screenshot;
  std::map<std::string, zj::Value> reports;  // by window label
  bool emitted = false;
  int settle_ticks = -1;  // counts down once both pages are done
  int elapsed_ms = 0;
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
  auto window = run->app->window(label);
  WebKitWebView* view = window ? zd::shell::gtk_page_web_view(*window) : nullptr;
  if (view == nullptr) return;
  struct Ask {
    Run* run;
    std::string label;
  };
  webkit_web_view_evaluate_javascript(
      view, "JSON.stringify(window.__zorvaneTestReport ?? null)", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value == nullptr) return;
        gchar* text = jsc_value_to_string(value);
        if (auto parsed = zj::parse(text != nullptr ? text : "null")) ask->run->reports[ask->label] = std::move(*parsed);
        g_free(text);
        g_object_unref(value);
      },
      new Ask{run, label});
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

void finish(Run* run) {
  verify(*run);
  auto window = run->app->window("panel");
  WebKitWebView* view = window ? zd::shell::gtk_page_web_view(*window) : nullptr;
  if (view == nullptr) {
    run->app->exit(1);
    return;
  }
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Run*>(data);
        cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        check(shot != nullptr && cairo_surface_write_to_png(shot, r->screenshot.c_str()) == CAIRO_STATUS_SUCCESS,
              "screenshot " + r->screenshot);
        if (shot != nullptr) cairo_surface_destroy(shot);
        r->app->exit(g_failures == 0 ? 0 : 1);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zorvane-webview-test DATA_DIR SCREENSHOT.png\n", stderr);
    return 2;
  }
  zorvane_test_pages_register_resource();
  auto store = open_fixture(argv[1]);
  if (!store) return 1;
  zd::ProcessEnvironment env;
  Run run;
  run.expected_locale = zd::ui_locale_is_english(env) ? "en" : "zh-CN";
  run.screenshot = argv[2];

  const std::string page = std::string("webview-test.html?image=") + kImageId;
  zd::shell::Builder builder(zd::shell::make_gtk_backend());
  zd::register_media_scheme(builder);
  zd::install_command_handler(builder);
  builder.append_init_script(zd::locale_init_script(zd::ui_locale_is_english(env)));
  builder.setup([&](const zd::shell::AppHandle& app) -> tl::expected<void, std::string> {
    auto state = zd::AppState::create(store, "Ctrl+Shift+V", [](const std::string&) { return tl::expected<void, std::string>(); });
    if (!state) return tl::unexpected(state.error());
    app->manage(*state);
    for (const std::string label : {"panel", "settings"}) {
      auto w = app->window(label);
      if (!w) return tl::unexpected("no window " + label);
      if (auto shown = w->show(false); !shown) return tl::unexpected(shown.error());
    }
    g_timeout_add(100, tick, &run);
    return {};
  });
  auto built = builder.build(zd::shell::AppContext{
      "com.vantero.zorvane.webviewtest", "Zorvane", "0.0.1-test",
      {zd::shell::WindowConfig{"panel", page, "Zorvane", 440, 560, 0, 0},
       zd::shell::WindowConfig{"settings", page, "Zorvane", 440, 560, 0, 0}}});
  if (!built) return 1;
  run.app = *built;
  const int code = run.app->run([](const zd::shell::AppHandle& app, zd::shell::RunEvent& event) {
    if (event.kind() == zd::shell::RunEventKind::Exit) {
      if (auto state = app->try_state<zd::AppState>()) state->shut_down();
    }
  });
  run.app.reset();
  if (g_failures == 0 && code == 0) std::puts("webview_test: ok");
  return g_failures == 0 ? code : 1;
}
