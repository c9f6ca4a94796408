// What the page bridge's real-window test and benchmark share: a data directory with image items,
// the program's page plumbing on the GTK backend (media scheme, command channel, page language,
// AppState over the fixture's store), and a reader of a page's report object. Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/testing/raw_db.hpp"
#include "base/json.hpp"
#include "desktop/common/env.hpp"
#include "desktop/common/locale.hpp"
#include "desktop/hotkeys/summon_hotkey.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/gtk/gtk_backend.hpp"
#include "desktop/shell/gtk/gtk_webview.hpp"
#include "desktop/state/state.hpp"
#include "desktop/windows/window_requests.hpp"

extern "C" void zorvane_test_pages_register_resource(void);

namespace zorvane::desktop::testing {

inline bool write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A store in `dir` holding one image item per id, each with `png` as its image and thumbnail.
inline std::shared_ptr<store::Store> open_image_fixture(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& ids,
                                                        const std::vector<std::uint8_t>& png) {
  auto opened = store::open_store(dir, store::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Test Device", "linux"},
                                  [](const std::filesystem::path& p) { return store::dir_probe(p); });
  if (!opened) {
    std::fprintf(stderr, "cannot open the store: %s\n", opened.error().message().c_str());
    return nullptr;
  }
  auto conn = store::sql::Connection::open(dir / store::kDatabaseFileName, store::sql::OpenMode::ReadWriteCreate);
  if (!conn) return nullptr;
  for (const auto& id : ids) {
    const std::string blob = "blobs/" + id + ".png";
    if (!(*conn)->execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, "
                          "hash, device_id, blob_path, preview) VALUES (?1, 1, 1, 2, 4, ?2, 0, 0, ?1, 'DEV', ?3, 'p')",
                          id, static_cast<std::int64_t>(png.size()), blob) ||
        !write_bytes(dir / blob, png) || !write_bytes(dir / "thumbs" / (id + ".png"), png)) {
      std::fprintf(stderr, "cannot write the fixture\n");
      return nullptr;
    }
  }
  return std::move(*opened);
}

// The application of the test pages and its commands' handles (held weakly: the application
// owns them).
struct PageApp {
  shell::AppHandle app;
  std::weak_ptr<const ipc::Services> services;
};

// The application of the test pages: `windows` (made and shown at setup), then `then` on the
// main thread. The media scheme is the program's own unless `media` answers it instead.
inline tl::expected<PageApp, std::string> build_page_app(std::shared_ptr<store::Store> store,
                                                                 std::vector<shell::WindowConfig> windows,
                                                                 std::function<void(const shell::AppHandle&)> then,
                                                                 shell::SchemeHandlerFn media = nullptr) {
  zorvane_test_pages_register_resource();
  ProcessEnvironment env;
  shell::Builder builder(shell::make_gtk_backend());
  auto services = std::make_shared<ipc::Services>();
  std::weak_ptr<ipc::Services> weak_services = services;
  if (media) {
    builder.uri_scheme("zorvane-media", std::move(media));
  } else {
    register_media_scheme(builder, [weak_services]() -> std::shared_ptr<store::Store> {
      auto services = weak_services.lock();
      auto state = services ? services->state.get() : nullptr;
      return state ? state->core() : nullptr;
    });
  }
  install_command_handler(builder, std::move(services));
  builder.append_init_script(locale_init_script(ui_locale_is_english(env)));
  builder.setup([store, windows, then, weak_services](const shell::AppHandle& app) -> tl::expected<void, std::string> {
    ZV_ASSIGN_OR_RETURN(auto state,
        AppState::create(store, [](const std::string&) { return tl::expected<void, std::string>(); }));
    if (auto services = weak_services.lock()) {
      services->summon_hotkey.set(std::make_shared<SummonHotkey>(state->hotkey_backend(), "Ctrl+Shift+V"));
      services->settings_pages.set(std::make_shared<SettingsPageRequests>());
      services->onboarding_phase.set(std::make_shared<OnboardingPhase>());
      services->state.set(state);
    }
    for (const auto& w : windows) {
      auto window = app->window(w.label);
      if (!window) return tl::unexpected("no window " + w.label);
      ZV_TRY(window->show(false));
    }
    then(app);
    return {};
  });
  ZV_ASSIGN_OR_RETURN(auto app, builder.build(shell::AppContext{"com.vantero.zorvane.pagetest", "Zorvane", "0.0.1-test",
                                                                 std::move(windows)}));
  return PageApp{std::move(app), weak_services};
}

// Runs the application; its AppState is shut down at the end.
inline int run_page_app(shell::AppHandle& app, const std::weak_ptr<const ipc::Services>& services) {
  const int code = app->run([services](const shell::AppHandle&, shell::RunEvent& event) {
    if (event.kind() == shell::RunEventKind::Exit) {
      auto held = services.lock();
      if (auto state = held ? held->state.get() : nullptr) state->shut_down();
    }
  });
  app.reset();
  return code;
}

// Reads window.__zorvaneTestReport of the window's page (null until the page set it).
inline void read_page_report(shell::App& app, const std::string& label, std::function<void(json::Value)> got) {
  auto window = app.window(label);
  WebKitWebView* view = window ? shell::gtk_page_web_view(*window) : nullptr;
  if (view == nullptr) return;
  using Got = std::function<void(json::Value)>;
  webkit_web_view_evaluate_javascript(
      view, "JSON.stringify(window.__zorvaneTestReport ?? null)", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Got> on(static_cast<Got*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value == nullptr) return;
        gchar* text = jsc_value_to_string(value);
        if (auto parsed = json::parse(text != nullptr ? text : "null")) (*on)(std::move(*parsed));
        g_free(text);
        g_object_unref(value);
      },
      new Got(std::move(got)));
}

}  // namespace zorvane::desktop::testing
