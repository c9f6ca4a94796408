// The panel's objects, made once by the start-up (desktop/app/lib.cpp) and handed to every panel
// function: its window-side state, its visibility record and its page's list stage, made before
// the application is built, and the application's state, which setup creates later.
//
// Any part may be none (a test's application that has no such object); each function then does
// what it does without it. Any thread.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.hpp"

namespace zorvane::desktop {

class AppState;
namespace shell {
class App;
}  // namespace shell
struct PanelState;
class PanelStatus;
class PanelPageList;
struct SeamOverrides;
struct TriggerWorker;

class Panel : public std::enable_shared_from_this<Panel> {
 public:
  Panel() = default;
  Panel(std::shared_ptr<PanelState> state, std::shared_ptr<PanelStatus> status, std::shared_ptr<PanelPageList> page)
      : state_(std::move(state)), status_(std::move(status)), page_(std::move(page)) {}
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  [[nodiscard]] const std::shared_ptr<PanelState>& state() const noexcept { return state_; }
  [[nodiscard]] const std::shared_ptr<PanelStatus>& status() const noexcept { return status_; }
  [[nodiscard]] const std::shared_ptr<PanelPageList>& page() const noexcept { return page_; }

  // The application's state; none until setup has created it.
  [[nodiscard]] std::shared_ptr<AppState> app_state() const {
    base::MutexLock g(mutex_);
    return app_state_;
  }
  void set_app_state(std::shared_ptr<AppState> state) {
    base::MutexLock g(mutex_);
    app_state_ = std::move(state);
  }

  // The application whose screen finds the caret the panel opens under: set once the panel's
  // window is ready for caret look-ups (init_panel); none before that.
  [[nodiscard]] std::shared_ptr<shell::App> caret_app() const {
    base::MutexLock g(mutex_);
    return caret_app_.lock();
  }
  void set_caret_app(const std::shared_ptr<shell::App>& app) {
    base::MutexLock g(mutex_);
    caret_app_ = app;
  }

  // A test's stand-ins for the window (desktop/panel/panel_seams.hpp); none in the program.
  [[nodiscard]] std::shared_ptr<SeamOverrides> overrides() const {
    base::MutexLock g(mutex_);
    return overrides_;
  }
  void set_overrides(std::shared_ptr<SeamOverrides> overrides) {
    base::MutexLock g(mutex_);
    overrides_ = std::move(overrides);
  }

  // The worker of this panel's triggers (desktop/panel/hotkey_flow.cpp): `make` makes it for the
  // first one, and it stays for the panel's life.
  template <class Make>
  [[nodiscard]] std::shared_ptr<TriggerWorker> trigger_worker(Make&& make) {
    base::MutexLock g(mutex_);
    if (!trigger_worker_) trigger_worker_ = make();
    return trigger_worker_;
  }

 private:
  const std::shared_ptr<PanelState> state_;
  const std::shared_ptr<PanelStatus> status_;
  const std::shared_ptr<PanelPageList> page_;
  mutable base::Mutex mutex_;
  std::shared_ptr<AppState> app_state_ GUARDED_BY(mutex_);
  std::weak_ptr<shell::App> caret_app_ GUARDED_BY(mutex_);
  std::shared_ptr<SeamOverrides> overrides_ GUARDED_BY(mutex_);
  std::shared_ptr<TriggerWorker> trigger_worker_ GUARDED_BY(mutex_);
};

}  // namespace zorvane::desktop
