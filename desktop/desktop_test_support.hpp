// The program on the memory shell and a memory clipboard, for the desktop's tests. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "desktop/lib.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/state.hpp"
#include "desktop/test_support.hpp"
#include "platform/memory/memory_clipboard.hpp"

namespace zorvane::desktop::testing {

constexpr platform::WindowId kXclipWindow = 11;
constexpr platform::WindowId kSecretWindow = 12;

// The program on the memory shell and a memory clipboard, with its data directory in a temporary
// folder and its log in the test process's log folder.
class Desktop {
 public:
  Desktop(const TempDir& tmp, std::vector<std::string> args, MapEnvironment env = {}) {
    if (!env.raw("ZORVANE_LOG_DIR")) env.set("ZORVANE_LOG_DIR", ProcessLog::dir().string());
    if (!env.raw("ZORVANE_DATA_DIR")) env.set("ZORVANE_DATA_DIR", (tmp.path() / "data").string());
    env.set("HOME", tmp.path().string());
    clipboard_ = std::make_shared<platform::MemoryClipboard>();
    clipboard_->add_window(kXclipWindow, platform::WindowProcess{100, "/usr/bin/xclip", std::nullopt});
    clipboard_->add_window(kSecretWindow, platform::WindowProcess{101, "/opt/SecretKeeper", std::nullopt});
    options_.args = std::move(args);
    options_.env = std::make_shared<MapEnvironment>(std::move(env));
    backend_ = std::make_unique<shell::MemoryBackend>();
    probe_ = backend_->probe();
    tray_ = backend_->tray();
    notifications_ = backend_->notifications();
    fatal_errors_ = backend_->fatal_errors();
    options_.make_backend = [this]() -> std::unique_ptr<shell::Backend> { return std::move(backend_); };
    options_.open_clipboard = [c = clipboard_]() -> tl::expected<std::shared_ptr<platform::Clipboard>, platform::PlatformError> {
      return c;
    };
    options_.on_built = [this](const shell::AppHandle& app) { app_ = app; };
  }

  // Runs the program on its own thread; true once setup has finished.
  bool start() {
    result_ = std::async(std::launch::async, [this] { return run(options_); });
    return eventually([&] {
      std::lock_guard g(probe_->mutex);
      return probe_->running || probe_->ended;
    }) || ready();
  }
  bool ready() { return result_.valid() && result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Runs the program to its end on this thread.
  int run_to_end() { return run(options_); }
  int stop() {
    probe_->request_exit_from_system();
    return result_.get();
  }
  void copy(const std::string& text, platform::WindowId from) {
    clipboard_->set_contents({{platform::kFormatUnicodeText, platform::MemoryClipboard::unicode_text_block(text)}}, from);
  }
  std::shared_ptr<AppState> state() { return app_->try_state<AppState>(); }
  const shell::AppHandle& app() { return app_; }
  shell::MemoryBackend::Probe* probe() { return probe_.get(); }
  shell::MemoryTray& tray() { return *tray_; }
  shell::MemoryNotifier& notifications() { return *notifications_; }
  const std::vector<std::string>& fatal_errors() { return *fatal_errors_; }
  // Runs `step` on the main thread and waits for it.
  template <class F>
  auto on_main(F step) {
    auto r = run_on_main_thread_wait(*app_, std::move(step));
    EXPECT_TRUE(r);
    if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) return *r;
  }
  platform::MemoryClipboard& clipboard() { return *clipboard_; }

 private:
  EntryOptions options_;
  std::shared_ptr<platform::MemoryClipboard> clipboard_;
  std::unique_ptr<shell::MemoryBackend> backend_;
  std::shared_ptr<shell::MemoryBackend::Probe> probe_;
  std::shared_ptr<shell::MemoryTray> tray_;
  std::shared_ptr<shell::MemoryNotifier> notifications_;
  std::shared_ptr<std::vector<std::string>> fatal_errors_;
  shell::AppHandle app_;
  std::future<int> result_;
};

}  // namespace zorvane::desktop::testing
