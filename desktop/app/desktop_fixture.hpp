// The program on the memory shell, a memory clipboard, memory hotkeys and a memory window system,
// with its data directory in a temporary folder and its log in the test process's log folder.
// Tests only.
#pragma once

#include <future>
#include <type_traits>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/lib.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/hotkeys/hotkeys.hpp"
#include "desktop/hotkeys/summon_hotkey.hpp"
#include "desktop/ipc/hotkey_links.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/state/state.hpp"
#include "desktop/tray/tray.hpp"
#include "desktop/bridge/command_runtime.hpp"
#include "desktop/windows/settings_window.hpp"
#include "desktop/windows/window_requests.hpp"
#include "desktop/shell/test_support.hpp"
#include "platform/memory/memory_clipboard.hpp"
#include "platform/memory/memory_hotkeys.hpp"
#include "platform/memory/memory_windows.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop::testing {

inline constexpr platform::WindowId kXclipWindow = 11;
inline constexpr platform::WindowId kSecretWindow = 12;

class Desktop {
 public:
  Desktop(const TempDir& tmp, std::vector<std::string> args, MapEnvironment env = {},
          std::shared_ptr<shell::WaitClock> clock = nullptr) {
    if (!env.raw("ZORVANE_LOG_DIR")) env.set("ZORVANE_LOG_DIR", ProcessLog::dir().string());
    if (!env.raw("ZORVANE_DATA_DIR")) env.set("ZORVANE_DATA_DIR", (tmp.path() / "data").string());
    env.set("HOME", tmp.path().string());
    clipboard_ = std::make_shared<platform::MemoryClipboard>();
    clipboard_->add_window(kXclipWindow, platform::WindowProcess{100, "/usr/bin/xclip", std::nullopt});
    clipboard_->add_window(kSecretWindow, platform::WindowProcess{101, "/opt/SecretKeeper", std::nullopt});
    hotkeys_ = std::make_shared<platform::MemoryHotkeys>();
    windows_ = std::make_shared<platform::MemoryWindows>();
    options_.args = std::move(args);
    options_.env = std::make_shared<MapEnvironment>(std::move(env));
    options_.clock = std::move(clock);
    backend_ = std::make_unique<shell::MemoryBackend>();
    probe_ = backend_->probe();
    tray_ = backend_->tray();
    notifications_ = backend_->notifications();
    fatal_errors_ = backend_->fatal_errors();
    fatal_headlines_ = backend_->fatal_headlines();
    options_.make_backend = [this]() -> std::unique_ptr<shell::Backend> { return std::move(backend_); };
    options_.open_clipboard = [c = clipboard_]() -> tl::expected<std::shared_ptr<platform::Clipboard>, platform::PlatformError> {
      return c;
    };
    options_.open_hotkeys = [this]() -> std::shared_ptr<platform::HotkeyBackend> { return hotkey_backend_; };
    options_.open_windows = [w = windows_]() -> tl::expected<std::shared_ptr<platform::WindowSystem>, platform::PlatformError> {
      return w;
    };
    options_.on_built = [this](const shell::AppHandle& app, const std::shared_ptr<const ipc::Services>& services) {
      app_ = app;
      services_ = services;
      if (on_built_) on_built_(app, *services);
    };
    hotkey_backend_ = hotkeys_;
  }

  // Called with the built application and its commands' handles before it runs (to hand
  // stand-ins to the objects already made).
  void on_built(std::function<void(const shell::AppHandle&, const ipc::Services&)> f) { on_built_ = std::move(f); }
  // The keyring of every service name (the desktop's Secret Service when not called).
  void use_credentials(std::shared_ptr<platform::CredentialStore> keyring) {
    options_.open_credentials = [keyring = std::move(keyring)](const std::string&) { return keyring; };
  }
  // Registrations go through `backend` (which may wrap hotkeys()); null: no hotkey service.
  void use_hotkey_backend(std::shared_ptr<platform::HotkeyBackend> backend) { hotkey_backend_ = std::move(backend); }

  // Runs the program on its own thread; true once setup has finished.
  bool start() {
    result_ = std::async(std::launch::async, [this] { return run(options_); });
    return eventually([&] {
      base::MutexLock g(probe_->mutex);
      return probe_->running || probe_->ended;
    }) || ready();
  }
  bool ready() { return result_.valid() && result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Runs the program to its end on this thread.
  int run_to_end() { return run(options_); }
  // Ends the program and lets its application go (its state, hotkeys included, with it).
  int stop() {
    probe_->request_exit_from_system();
    const int code = result_.get();
    app_.reset();
    return code;
  }
  void copy(const std::string& text, platform::WindowId from) {
    clipboard_->set_contents({{platform::kFormatUnicodeText, platform::MemoryClipboard::unicode_text_block(text)}}, from);
  }
  // The program's handles (none before it was built or once its run has ended).
  std::shared_ptr<const ipc::Services> services() { return services_.lock(); }
  std::shared_ptr<AppState> state() {
    auto s = services();
    return s ? s->state.get() : nullptr;
  }
  std::shared_ptr<SummonHotkey> summon_hotkey() {
    auto s = services();
    return s ? s->summon_hotkey.get() : nullptr;
  }
  std::shared_ptr<SettingsPageRequests> settings_pages() {
    auto s = services();
    return s ? s->settings_pages.get() : nullptr;
  }
  std::shared_ptr<TrayState> tray_state() {
    auto s = services();
    return s ? s->tray.get() : nullptr;
  }
  std::shared_ptr<Panel> panel() {
    auto s = services();
    return s ? s->panel.get() : nullptr;
  }
  // What the program's commands hand the settings and onboarding windows.
  WindowLinks window_links() {
    auto s = services();
    return s ? ipc::window_links(*s) : WindowLinks{};
  }
  // What the program's commands hand the hotkeys.
  HotkeyLinks hotkey_links() {
    auto s = services();
    return s ? ipc::hotkey_links(*s) : HotkeyLinks{};
  }
  const shell::AppHandle& app() { return app_; }
  platform::MemoryClipboard& clipboard() { return *clipboard_; }
  platform::MemoryHotkeys& hotkeys() { return *hotkeys_; }
  const std::shared_ptr<platform::MemoryHotkeys>& shared_hotkeys() { return hotkeys_; }
  platform::MemoryWindows& windows() { return *windows_; }
  shell::MemoryBackend::Probe& probe() { return *probe_; }
  shell::MemoryTray& tray() { return *tray_; }
  shell::MemoryNotifier& notifications() { return *notifications_; }
  const std::vector<std::string>& fatal_errors() { return *fatal_errors_; }
  const std::vector<std::string>& fatal_headlines() { return *fatal_headlines_; }
  // Runs `step` on the main thread and waits for it (from the test's thread).
  template <class F>
  auto on_main(F step) {
    auto r = run_on_main_thread_wait(*app_, std::move(step));
    EXPECT_TRUE(r);
    if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) return *r;
  }

 private:
  EntryOptions options_;
  std::shared_ptr<platform::MemoryClipboard> clipboard_;
  std::shared_ptr<platform::MemoryHotkeys> hotkeys_;
  std::shared_ptr<platform::HotkeyBackend> hotkey_backend_;
  std::shared_ptr<platform::MemoryWindows> windows_;
  std::unique_ptr<shell::MemoryBackend> backend_;
  std::shared_ptr<shell::MemoryBackend::Probe> probe_;
  std::shared_ptr<shell::MemoryTray> tray_;
  std::shared_ptr<shell::MemoryNotifier> notifications_;
  std::shared_ptr<std::vector<std::string>> fatal_errors_;
  std::shared_ptr<std::vector<std::string>> fatal_headlines_;
  std::function<void(const shell::AppHandle&, const ipc::Services&)> on_built_;
  shell::AppHandle app_;
  std::weak_ptr<const ipc::Services> services_;
  std::future<int> result_;
};

}  // namespace zorvane::desktop::testing
