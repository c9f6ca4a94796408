// The memory-shell application of the command tests, with the states the commands inject.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "desktop/hotkeys/extra_hotkeys.hpp"
#include "desktop/hotkeys/summon_hotkey.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/app/lib.hpp"
#include "desktop/panel/panel_page.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/export/export_state.hpp"
#include "desktop/state/state.hpp"
#include "desktop/windows/window_requests.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::testing {

struct CommandApp {
  shell::AppHandle app;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<AppState> state;
  std::shared_ptr<ipc::Services> services;
};

// A memory shell (not running) over a test store in `dir`, with every injected state registered
// and in its services; the state is born with `born_with`.
inline CommandApp make_command_app(const std::filesystem::path& dir, std::string version = "1.2.3",
                                   AppServices born_with = {}) {
  CommandApp out;
  auto built = shell::Builder(std::make_unique<shell::MemoryBackend>())
                   .build(shell::AppContext{"test.ipc", "T", std::move(version), {}});
  EXPECT_TRUE(built);
  if (!built) return out;
  out.app = *built;
  out.services = std::make_shared<ipc::Services>();
  out.store = store::testing::open_test_store(dir);
  auto state = AppState::create(out.store, [](const std::string&) { return tl::expected<void, std::string>(); },
                                nullptr, std::move(born_with));
  EXPECT_TRUE(state);
  if (!state) return out;
  out.state = *state;
  ipc::Services& s = *out.services;
  ipc::provide(*out.app, s.summon_hotkey, std::make_shared<SummonHotkey>(out.state->hotkey_backend(), "Ctrl+Shift+V"));
  ipc::provide(*out.app, s.settings_pages, std::make_shared<SettingsPageRequests>());
  ipc::provide(*out.app, s.onboarding_phase, std::make_shared<OnboardingPhase>());
  ipc::provide(*out.app, s.state, out.state);
  ipc::provide(*out.app, s.extra_hotkeys, std::make_shared<ExtraHotkeyState>(dir / "extra.json", ExtraHotkeyConfig{}));
  ipc::provide(*out.app, s.export_state, std::make_shared<ExportState>());
  auto panel = std::make_shared<Panel>(nullptr, std::make_shared<PanelStatus>(), std::make_shared<PanelPageList>());
  panel->set_app_state(out.state);
  ipc::provide(*out.app, s.panel, panel);
  auto sync = new_sync_runtime();
  sync->core = out.store;
  ipc::provide(*out.app, s.sync, sync);
  auto peer = std::make_shared<PeerRuntime>();
  peer->core = out.store;
  ipc::provide(*out.app, s.peer, peer);
  ipc::provide(*out.app, s.auto_clipboard, std::make_shared<AutoClipboardSwitch>());
  return out;
}

// Calls the command from the window `window` and waits (at most `limit`) for its one reply.
inline ipc::Reply invoke_and_wait(const std::shared_ptr<ipc::Services>& services, const shell::AppHandle& app,
                                  std::string name, std::string_view args,
                                  std::chrono::seconds limit = std::chrono::seconds(10),
                                  std::string window = "settings") {
  std::mutex m;
  std::condition_variable cv;
  std::optional<ipc::Reply> got;
  EXPECT_TRUE(ipc::handle_invoke(services, app, ipc::Call{std::move(name), std::move(window),
                                                          ipc::Payload(json::parse(args).value()), [&](ipc::Reply r) {
                                                            std::lock_guard g(m);
                                                            got = std::move(r);
                                                            cv.notify_all();
                                                          }}));
  std::unique_lock lock(m);
  cv.wait_for(lock, limit, [&] { return got.has_value(); });
  return got.value_or(ipc::Reply{false, "<no reply>"});
}
inline ipc::Reply invoke_and_wait(const CommandApp& made, std::string name, std::string_view args,
                                  std::chrono::seconds limit = std::chrono::seconds(10),
                                  std::string window = "settings") {
  return invoke_and_wait(made.services, made.app, std::move(name), args, limit, std::move(window));
}

// As a page calls it: through the application's command handler (the whole program's, built by
// run), waiting (at most `limit`) for its one reply.
inline ipc::Reply invoke_through_app(const shell::AppHandle& app, std::string name, std::string args,
                                     std::chrono::seconds limit = std::chrono::seconds(10),
                                     std::string window = "settings") {
  std::mutex m;
  std::condition_variable cv;
  std::optional<ipc::Reply> got;
  app->command_handler()(app, shell::PageCall{std::move(window), std::move(name), std::move(args),
                                              [&](bool ok, std::string json) {
                                                std::lock_guard g(m);
                                                got = ipc::Reply{ok, std::move(json)};
                                                cv.notify_all();
                                              }});
  std::unique_lock lock(m);
  cv.wait_for(lock, limit, [&] { return got.has_value(); });
  return got.value_or(ipc::Reply{false, "<no reply>"});
}

// The fixture over make_command_app; the commands' run-time, when a test installs one, is shut
// down before the state.
class CommandAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_command_app(dir_.path());
    ASSERT_TRUE(made.state);
    app_ = made.app;
    store_ = made.store;
    state_ = made.state;
    services_ = made.services;
  }
  void TearDown() override {
    if (services_) {
      if (auto rt = services_->runtime.get()) rt->shutdown();
    }
    if (state_) state_->shut_down();
  }

  TempDir dir_;
  shell::AppHandle app_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ipc::Services> services_;
};

// make_command_app with the commands' run-time and the event loop running on a thread of its
// own, for bodies that ask the main thread. `before_run` registers further states (states are
// registered before the loop runs), also in the services when it takes them; the application's
// state is born with `born_with`.
// An image item for each id, whose upload failed for the account's quota.
inline void add_quota_failures(store::Store& store, const std::vector<std::string>& ids) {
  auto w = zorvane::store::StoreAccess::writer(store);
  for (const auto& id : ids) {
    ASSERT_TRUE(w.conn().execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, "
                                 "hash, device_id, preview) VALUES (?1, 1, 1, 2, 4, 0, 0, ?1, 'd', '')", id)
                    .has_value());
    ASSERT_TRUE(w.conn().execute("INSERT INTO media_upload (item_id, op_id, state, failure) VALUES (?1, ?1, "
                                 "'failed', 'quota')", id)
                    .has_value());
  }
}

class RunningCommandApp {
 public:
  explicit RunningCommandApp(const std::filesystem::path& dir,
                             const std::function<void(const shell::AppHandle&)>& before_run = {})
      : RunningCommandApp(dir, [&](const shell::AppHandle& app, ipc::Services&) {
          if (before_run) before_run(app);
        }) {}
  RunningCommandApp(const std::filesystem::path& dir,
                    const std::function<void(const shell::AppHandle&, ipc::Services&)>& before_run,
                    AppServices born_with = {})
      : made_(make_command_app(dir, "1.2.3", std::move(born_with))) {
    if (!made_.state) return;
    ipc::install_command_runtime(made_.app, *made_.services, 2, 2);
    if (before_run) before_run(made_.app, *made_.services);
    loop_ = std::thread([app = made_.app] { app->run({}); });
  }
  ~RunningCommandApp() {
    if (!made_.state) return;
    made_.services->runtime.get()->shutdown();
    made_.app->exit(0);
    loop_.join();
    made_.state->shut_down();
  }
  RunningCommandApp(const RunningCommandApp&) = delete;
  RunningCommandApp& operator=(const RunningCommandApp&) = delete;

  [[nodiscard]] const CommandApp& app() const { return made_; }

  // One call from the settings window, answered within 30 s.
  ipc::Reply call(std::string name, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(ipc::handle_invoke(made_.services, made_.app, ipc::Call{std::move(name), "settings", ipc::Payload(json::parse(args).value()),
                                                        [promise](ipc::Reply r) { promise->set_value(std::move(r)); }}));
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return ipc::Reply{false, "<no reply>"};
    return answer.get();
  }

 private:
  CommandApp made_;
  std::thread loop_;
};

}  // namespace zorvane::desktop::testing
