// A running application on the in-memory shell for the panel's tests: a store in a temporary
// folder, the shell's state objects, the "panel" window and a table of monitors, with a manual
// wait clock. The test thread is a worker: it reaches the main thread through on_main().
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "core/store/fs_checks.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/panel/panel_handle.hpp"
#include "desktop/panel/panel_state.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/state/state.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::testing {

// One monitor of a table: name, scale, bounds; the work area is the bounds less `taskbar` pixels
// at the bottom.
inline shell::Monitor monitor(std::string name, double scale, shell::RectF bounds, double taskbar = 0) {
  // With bounds {0, 0, 1920, 1080} and a taskbar of 40 the work area is {0, 0, 1920, 1040}; x, y
  // and width carry over, and the default of 0 makes both rectangles equal.
  return shell::Monitor{std::move(name), scale, bounds, shell::RectF{bounds.x, bounds.y, bounds.w, bounds.h - taskbar}};
}

// The constructor returns with the application running on loop_ and the panel and settings windows
// fetched, so a test can start at once. Members are public and initialise in declaration order,
// which panel_ relies on.
class PanelApp {
 public:
  // The application's state is born with `born_with`.
  explicit PanelApp(const std::filesystem::path& data_dir, std::string id = "test.panel", AppServices born_with = {}) {
    (void)ProcessLog::dir();
    clock_ = std::make_shared<shell::ManualWaitClock>();
    auto opened = store::start_store(data_dir, store::LocalDevice{"dev", "Test", "linux"},
                                     [](const std::filesystem::path& p) { return store::dir_probe(p); });
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    core_ = *opened;
    auto backend = std::make_unique<shell::MemoryBackend>();
    // Both handles must be taken before the backend is moved into the builder, since the local
    // pointer is null afterwards.
    probe_ = backend->probe();
    notifier_ = backend->notifications();
    shell::Builder b(std::move(backend), clock_);
    b.notification_plugin();
    auto app = b.build(shell::AppContext{std::move(id), "T", "0",
                                         {shell::WindowConfig{"panel", "panel.html", "Zorvane", 440, 560, 360, 360},
                                          shell::WindowConfig{"settings", "settings.html", "Settings", 800, 600, 0, 0},
                                          shell::WindowConfig{"onboarding", "onboarding.html", "Welcome", 600, 500, 0, 0}}});
    EXPECT_TRUE(app);
    app_ = *app;
    // The delete callback removes nothing: it counts the call and reports success. It captures its
    // own reference to the counter, so it stays valid for as long as the state keeps the callback.
    auto state = AppState::create(
        core_, [deleted = deleted_](const std::string&) -> tl::expected<void, std::string> {
          ++*deleted;
          return {};
        },
        clock_, std::move(born_with));
    EXPECT_TRUE(state);
    state_ = *state;
    panel_->set_app_state(state_);
    probe_->windows->memory_screen().set_state(
        shell::ScreenState{{monitor("screen", 1.0, {0, 0, 1920, 1080}, 40)}, 500, 400});
    // The thread that calls run() serves as the main thread, so the state and the screen are set
    // up before it starts.
    loop_ = std::thread([this] { (void)app_->run([](const shell::AppHandle&, shell::RunEvent&) {}); });
    EXPECT_TRUE(probe_->wait_running());
    // Windows are looked up on the main thread, and the constructor blocks until that is done;
    // only then are their in-memory counterparts taken from the probe.
    window_ = run_on_main_thread_wait(*app_, [this] {
                (void)app_->window("settings");
                return app_->window("panel");
              }).value();
    memory_window_ = probe_->windows->window("panel");
    settings_window_ = probe_->windows->window("settings");
  }
  ~PanelApp() { stop(); }

  void stop() {
    // A second call returns here, so a test may stop the application early and the destructor
    // still works. Call it from the test thread: loop_ cannot join itself.
    if (!loop_.joinable()) return;
    (void)app_->run_on_main_thread([app = app_] { app->exit(0); });
    loop_.join();
  }

  template <class F>
  auto on_main(F f) {
    // Blocks until f has run on the main thread. The result comes back by value, and a void f
    // returns nothing.
    auto r = run_on_main_thread_wait(*app_, std::move(f));
    EXPECT_TRUE(r);
    if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) return std::move(*r);
  }

  shell::MemoryScreen& screen() { return probe_->windows->memory_screen(); }

  std::shared_ptr<shell::ManualWaitClock> clock_;
  std::shared_ptr<store::Store> core_;
  std::shared_ptr<shell::MemoryBackend::Probe> probe_;
  std::shared_ptr<shell::MemoryNotifier> notifier_;
  shell::AppHandle app_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<PanelState> panel_state_ = std::make_shared<PanelState>();
  std::shared_ptr<PanelStatus> status_ = std::make_shared<PanelStatus>();
  std::shared_ptr<Panel> panel_ = std::make_shared<Panel>(panel_state_, status_, nullptr);
  std::shared_ptr<shell::Window> window_;
  std::shared_ptr<shell::MemoryWindow> memory_window_;
  std::shared_ptr<shell::MemoryWindow> settings_window_;
  std::shared_ptr<std::atomic<int>> deleted_ = std::make_shared<std::atomic<int>>(0);
  // Must be joined before it is destroyed, or std::thread ends the process; the destructor's
  // stop() sees to that.
  std::thread loop_;
};

}  // namespace zorvane::desktop::testing
