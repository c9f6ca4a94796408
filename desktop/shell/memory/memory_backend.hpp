// The in-memory shell backend for tests. The thread that calls App::run is the main thread; its
// loop runs posted tasks in order until the application quits. Single instance is kept per
// identifier within the process: a second App with the same identifier hands its arguments to
// the running one (on that one's main thread, waiting until they were handled) and returns 0.
//
// Test controls: `discard_pending` drops queued tasks unrun (as a shell that throws its queue
// away), `request_exit_from_system` delivers an exit request with no code (as a signal would).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/shell/memory/memory_tray.hpp"
#include "desktop/shell/memory/memory_windows.hpp"
#include "desktop/shell/shell.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop::shell {

class MemoryBackend final : public Backend {
 public:
  struct Probe;  // what a test keeps to steer the backend after handing it to a Builder

  MemoryBackend();
  ~MemoryBackend() override;

  int run(App& app) override;
  tl::expected<void, std::string> post(Task task) override;
  bool is_main_thread() const override;
  void quit(int code) override;
  TrayHost* tray_host() override { return tray_.get(); }
  Notifier* notifier() override { return notifier_.get(); }
  void show_fatal_error(const std::string& headline, const std::string& text) override;

  // The tray, the notification service and the fatal errors shown, for tests (they outlive the
  // App when kept).
  [[nodiscard]] std::shared_ptr<MemoryTray> tray() const { return tray_; }
  [[nodiscard]] std::shared_ptr<MemoryNotifier> notifications() const { return notifier_; }
  [[nodiscard]] std::shared_ptr<std::vector<std::string>> fatal_errors() const { return fatal_errors_; }
  // Their headlines, in the same order.
  [[nodiscard]] std::shared_ptr<std::vector<std::string>> fatal_headlines() const { return fatal_headlines_; }
  WindowSystem* window_system() override;
  tl::expected<void, std::string> release_single_instance() override;

  // Shared with tests (valid while the App lives).
  [[nodiscard]] std::shared_ptr<Probe> probe() const { return probe_; }

 private:
  std::shared_ptr<Probe> probe_;
  std::shared_ptr<MemoryTray> tray_ = std::make_shared<MemoryTray>();
  std::shared_ptr<MemoryNotifier> notifier_ = std::make_shared<MemoryNotifier>();
  std::shared_ptr<std::vector<std::string>> fatal_errors_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> fatal_headlines_ = std::make_shared<std::vector<std::string>>();
};

struct MemoryBackend::Probe {
  // Drops every queued task unrun; returns how many.
  std::size_t discard_pending();
  // Queues an exit request without a code, as the system would send it.
  void request_exit_from_system();
  // Blocks until the loop is running (setup done) or has ended; true when running.
  bool wait_running();
  [[nodiscard]] std::size_t queued();

  base::Mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks GUARDED_BY(mutex);
  bool accepting GUARDED_BY(mutex) = true;
  bool running GUARDED_BY(mutex) = false;
  bool ended GUARDED_BY(mutex) = false;
  std::optional<int> quit_code;
  std::thread::id main_thread;
  App* app = nullptr;
  // The windows and the screen (memory_windows.hpp).
  std::shared_ptr<MemoryWindowSystem> windows = std::make_shared<MemoryWindowSystem>();
};

}  // namespace zorvane::desktop::shell
