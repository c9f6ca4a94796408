// Fixtures of the updater's tests: a held update without a download, and a memory application
// with a test store, notifications, the commands' run-time and a clock the test moves.
// Header-only; tests only.
#pragma once

#include <future>
#include <memory>
#include <string>

#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "core/store/test_support.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/app/lib.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/state/state.hpp"
#include "desktop/update/updater.hpp"

namespace zorvane::desktop {

inline ReadyUpdate held_update(const std::string& version, std::string bytes = "package") {
  ReadyUpdate r;
  r.release.version_text = version;
  if (auto v = update::parse_version(version)) r.release.version = *v;
  r.bytes.assign(bytes.begin(), bytes.end());
  return r;
}

namespace testing {

// Not running: tasks posted to the main thread wait (the tray refresh); notifications are shown
// at once.
class UpdaterApp {
 public:
  explicit UpdaterApp(const std::filesystem::path& dir, std::string locale = "en") {
    auto backend = std::make_unique<shell::MemoryBackend>();
    notes_ = backend->notifications();
    auto built = shell::Builder(std::move(backend), clock_)
                     .notification_plugin()
                     .build(shell::AppContext{"test.updater", "T", "1.2.0", {}});
    EXPECT_TRUE(built);
    if (!built) return;
    app_ = *built;
    store_ = store::testing::open_test_store(dir);
    // The language of the notifications is the state's environment's, as the start-up sets it.
    AppServices services;
    services.env = std::make_shared<MapEnvironment>(MapEnvironment{{"ZORVANE_LOCALE", locale}});
    auto state = AppState::create(store_, [](const std::string&) { return tl::expected<void, std::string>(); },
                                  nullptr, std::move(services));
    EXPECT_TRUE(state);
    if (state) state_ = *state;
    ipc::install_command_runtime(app_, services_, 2, 2);
  }
  ~UpdaterApp() {
    if (!app_) return;
    if (auto rt = services_.runtime.get()) rt->shutdown();
    if (state_) state_->shut_down();
  }
  UpdaterApp(const UpdaterApp&) = delete;
  UpdaterApp& operator=(const UpdaterApp&) = delete;

  // An updater of `config`, attached.
  std::shared_ptr<Updater> add(UpdaterConfig config) {
    auto u = std::make_shared<Updater>(std::move(config));
    u->attach(app_, UpdaterLinks{services_.runtime.get(), state_});
    return u;
  }

  [[nodiscard]] const shell::AppHandle& app() const { return app_; }
  // The commands' run-time the updaters post to.
  [[nodiscard]] std::shared_ptr<ipc::CommandRuntime> runtime() const { return services_.runtime.get(); }
  [[nodiscard]] store::Store& store() const { return *store_; }
  [[nodiscard]] shell::ManualWaitClock& clock() const { return *clock_; }
  [[nodiscard]] std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    for (const auto& [title, body] : notes_->shown()) out.push_back(body);
    return out;
  }

 private:
  std::shared_ptr<shell::ManualWaitClock> clock_ = std::make_shared<shell::ManualWaitClock>();
  std::shared_ptr<shell::MemoryNotifier> notes_;
  shell::AppHandle app_;
  ipc::Services services_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<AppState> state_;
};

// Runs one check on the commands' run-time and waits for its end.
inline tl::expected<UpdateStatus, std::string> run_check(const UpdaterApp& app, Updater& updater, bool manual) {
  auto done = std::make_shared<std::promise<tl::expected<UpdateStatus, std::string>>>();
  auto result = done->get_future();
  auto* rt = app.runtime()->runtime();
  base::spawn(rt->executor(), updater.check_and_download(manual),
              [done](std::exception_ptr e, tl::expected<UpdateStatus, std::string> r) {
                if (e) r = tl::unexpected(std::string("the check threw"));
                done->set_value(std::move(r));
              });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return tl::unexpected(std::string("<no end>"));
  return result.get();
}

}  // namespace testing
}  // namespace zorvane::desktop
