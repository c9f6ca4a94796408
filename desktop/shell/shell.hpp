// The application shell: the desktop's event loop and everything the program asks of it, in one
// thin layer of our own. The program builds an `App` from an `AppContext` with a `Builder`
// (the objects it keeps, the setup step, the single-instance hand-over, the script for every page), then
// runs it; every run event (an exit request that can be held, then the exit) goes to one handler.
//
// Backends: memory/ (tests; the caller's thread is the main thread) and gtk/ (GTK 3 with
// GApplication for the single instance). Code above this interface never asks which one runs.
//
// Threads: the thread that calls App::run is the main thread. Setup, the second-instance
// callback, the run-event handler and every posted task run there, in posting order between the
// backend's own events. Everything else is callable from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "desktop/shell/task.hpp"
#include "desktop/shell/tray.hpp"
#include "desktop/shell/wait_clock.hpp"
#include "desktop/shell/windows.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop::shell {

// The shell's configuration, fixed when the program is built; `identifier` may be changed once,
// before the application is built.
struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // A normal window with the window manager's title bar and close button; otherwise an
  // undecorated utility window (the panel).
  bool decorated = false;
};

// Where the pages' own storage goes (the web engine's data and caches), held by the application
// (App::set_page_storage); set by setup before the first window is made. Without it the pages keep nothing on
// disk.
struct PageStorage {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

struct AppContext {
  // Also names the per-application folders and the single-instance identity.
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
};

enum class RunEventKind : std::uint8_t {
  ExitRequested,  // the system or App::exit asks the application to end; can be held
  Exit,           // the event loop has ended; the last event
};

class RunEvent {
 public:
  explicit RunEvent(RunEventKind kind, std::optional<int> code = std::nullopt) : kind_(kind), code_(code) {}
  [[nodiscard]] RunEventKind kind() const noexcept { return kind_; }
  // The code App::exit asked for; none for an exit request from the system (a signal, the
  // session ending).
  [[nodiscard]] std::optional<int> code() const noexcept { return code_; }
  // ExitRequested only: the application keeps running.
  void prevent_exit() noexcept { prevented_ = true; }
  [[nodiscard]] bool exit_prevented() const noexcept { return prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};

class App;
using AppHandle = std::shared_ptr<App>;

using SetupFn = std::function<tl::expected<void, std::string>(const AppHandle&)>;
// The running instance's side of a second launch: that launch's arguments (program path first)
// and working directory.
using SecondInstanceFn =
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;
using RunEventFn = std::function<void(const AppHandle&, RunEvent&)>;

// A page's call of a command, as the backend received it from a page of the app origin.
struct PageCall {
  std::string window;  // the calling window's label
  std::string name;
  std::string args_json;  // the argument object's JSON text, as the page sent it
  // Called exactly once, from any thread: the JSON text of the success value (ok) or of the
  // failure value.
  std::function<void(bool ok, std::string json)> reply;
};
using CommandHandlerFn = std::function<void(const AppHandle&, PageCall)>;

// A request of a URI scheme of our own, and its answer.
struct SchemeRequest {
  std::string window;  // the label of the window whose page asked; empty when unknown
  std::string method;
  std::string path;  // without the query, still percent-encoded
};
struct SchemeResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};
// Called exactly once, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandlerFn = std::function<void(const AppHandle&, SchemeRequest, SchemeResponder)>;
struct UriScheme {
  std::string name;
  SchemeHandlerFn handler;
};

// What a backend provides. The App drives it; nothing else calls it.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the application on the calling thread until it exits and returns the exit code. A backend
  // that finds another instance of the same identifier running (and single instance enabled)
  // hands it this launch's arguments through App::deliver_second_instance and returns 0 without
  // running setup. Otherwise it calls App::deliver_setup once its loop is ready (a failure ends
  // the run with code 1), and App::deliver_loop_ended after its loop has stopped.
  virtual int run(App& app) = 0;
  // Queues a task for the main thread. Fails (with the backend's text) once the loop has ended.
  [[nodiscard]] virtual tl::expected<void, std::string> post(Task task) = 0;
  [[nodiscard]] virtual bool is_main_thread() const = 0;
  // On the main thread: ends the event loop with this code.
  virtual void quit(int code) = 0;
  // The tray (main thread only) and the notification service; none when the backend has none.
  [[nodiscard]] virtual TrayHost* tray_host() { return nullptr; }
  [[nodiscard]] virtual Notifier* notifier() { return nullptr; }
  // Shows a fatal start-up error to the user, its headline above its text, and returns once it is
  // dismissed; nothing without a display. Main thread.
  virtual void show_fatal_error(const std::string& /*headline*/, const std::string& /*text*/) {}
  // The backend's windows and screen; none when it has none.
  [[nodiscard]] virtual WindowSystem* window_system() { return nullptr; }
  // On the main thread: gives up the single-instance identity, so that a new instance can start
  // while this one ends. The backend's text when it cannot; nothing to do without single instance.
  [[nodiscard]] virtual tl::expected<void, std::string> release_single_instance() { return {}; }
};

class App : public std::enable_shared_from_this<App> {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  [[nodiscard]] const AppContext& context() const noexcept { return context_; }
  // The process's command line, the program path first.
  [[nodiscard]] const std::vector<std::string>& args() const noexcept { return args_; }
  // The script every page runs before its own (empty until pages exist).
  [[nodiscard]] const std::string& init_script() const noexcept { return init_script_; }
  // Where the pages' command calls go; none before the handler is installed.
  [[nodiscard]] const CommandHandlerFn& command_handler() const noexcept { return command_handler_; }
  // The URI schemes of our own that pages may load from (besides the pages' own).
  [[nodiscard]] const std::vector<UriScheme>& uri_schemes() const noexcept { return uri_schemes_; }
  [[nodiscard]] WaitClock& clock() const noexcept { return *clock_; }
  [[nodiscard]] const std::shared_ptr<WaitClock>& shared_clock() const noexcept { return clock_; }

  // ---- what the application owns for its subsystems ----
  // Holds `object` until the event loop has ended (after the application's threads are joined),
  // or until the application goes without a run. Any thread.
  void keep(std::shared_ptr<void> object) {
    base::MutexLock g(state_mutex_);
    kept_.push_back(std::move(object));
  }
  // Where the pages keep their data and cache; set by setup before the first window is made. None
  // until then (the pages then keep nothing on disk).
  void set_page_storage(PageStorage storage) {
    base::MutexLock g(state_mutex_);
    page_storage_ = std::move(storage);
  }
  [[nodiscard]] std::optional<PageStorage> page_storage() const {
    base::MutexLock g(state_mutex_);
    return page_storage_;
  }

  // ---- the main thread ----
  // Queues a one-shot task for the event loop, which runs queued tasks in order. Fails with the
  // shell's text once the loop has ended; a task still queued then is dropped unrun.
  [[nodiscard]] tl::expected<void, std::string> run_on_main_thread(Task task);
  [[nodiscard]] bool is_main_thread() const;

  // Asks the application to end with `code`: the run-event handler sees ExitRequested with that
  // code and may hold it. Any thread.
  void exit(int code);
  // Main thread: see Backend::release_single_instance.
  [[nodiscard]] tl::expected<void, std::string> release_single_instance() { return backend_->release_single_instance(); }

  // Starts a named thread owned by the application: it is asked to stop (its stop token) and
  // joined after the event loop has ended; threads that have ended by themselves are joined when
  // the next one starts. The name is for the system's thread list (cut to 15 bytes there). Fails
  // with the system's text when the thread cannot be created.
  [[nodiscard]] tl::expected<void, std::string> spawn_thread(std::string name, std::function<void(std::stop_token)> body);
  // Threads started by spawn_thread and not joined yet (diagnostics).
  [[nodiscard]] std::size_t unjoined_threads();

  // The tray, on the main thread only; none when the backend has none.
  [[nodiscard]] TrayHost* tray() const { return backend_->tray_host(); }
  // A system notification; fails when the notification plug-in was not added or the service
  // refuses. Any thread.
  [[nodiscard]] tl::expected<void, std::string> notify(const std::string& title, const std::string& body) const;
  // See Backend::show_fatal_error.
  void show_fatal_error(const std::string& headline, const std::string& text) const {
    backend_->show_fatal_error(headline, text);
  }
  // ---- windows (desktop/shell/windows.hpp) ----
  // The window of that label from the context, made on the main thread at its first use (and
  // again there after it was destroyed); none
  // when the context has no such window, the backend has none, or it is not made yet and this is
  // not the main thread.
  [[nodiscard]] std::shared_ptr<Window> window(std::string_view label);
  // None when the backend has no screen.
  [[nodiscard]] Screen* screen();
  // Sends a page event to every window made so far, or to the window labelled `label`. Any
  // thread; a window that does not exist gets nothing.
  void emit(std::string_view event, std::string_view payload);
  void emit_to(std::string_view label, std::string_view event, std::string_view payload);
  // Runs a script in the page of the window labelled `label`, if that window exists. Any thread.
  // The script must be the system's own text (no outside text spliced in).
  void run_script_in(std::string_view label, std::string_view script);
  // Whether the window of that label has been made and still has its native window. Any thread.
  [[nodiscard]] bool window_exists(std::string_view label);
  // Held by a job that makes or brings forward a window from another thread, from its look-up of
  // the window to its last call on it, so that two requests in a row make one window (the settings
  // window's jobs take it). The job waits for the main thread while holding it: never taken there.
  [[nodiscard]] base::Mutex& window_job_mutex() noexcept { return window_job_mutex_; }

  // Runs the event loop on the calling thread, which becomes the main thread; returns the exit
  // code once the application has ended. Call once.
  int run(RunEventFn on_run_event);

  // ---- for backends ----
  [[nodiscard]] bool single_instance() const noexcept { return static_cast<bool>(on_second_instance_); }
  [[nodiscard]] tl::expected<void, std::string> deliver_setup();
  void deliver_second_instance(const std::vector<std::string>& args, const std::string& cwd);
  // An exit request from the system (code none) or from exit(); quits the loop unless held.
  void deliver_exit_request(std::optional<int> code);
  void deliver_loop_ended();

 private:
  friend class Builder;
  App() = default;

  AppContext context_;
  std::vector<std::string> args_;
  std::string init_script_;
  CommandHandlerFn command_handler_;
  std::vector<UriScheme> uri_schemes_;
  std::shared_ptr<WaitClock> clock_;
  std::unique_ptr<Backend> backend_;
  SetupFn setup_;
  SecondInstanceFn on_second_instance_;
  RunEventFn on_run_event_;
  bool set_up_ = false;
  bool notifications_ = false;

  mutable base::Mutex state_mutex_;
  std::vector<std::shared_ptr<void>> kept_ GUARDED_BY(state_mutex_);
  std::optional<PageStorage> page_storage_ GUARDED_BY(state_mutex_);

  struct OwnedThread {
    std::shared_ptr<std::atomic<bool>> ended;  // set when the body has returned
    std::jthread thread;
  };
  base::Mutex windows_mutex_;
  std::vector<std::shared_ptr<Window>> windows_ GUARDED_BY(windows_mutex_);
  base::Mutex window_job_mutex_;

  base::Mutex threads_mutex_;
  bool threads_closed_ GUARDED_BY(threads_mutex_) = false;
  std::vector<OwnedThread> threads_ GUARDED_BY(threads_mutex_);
};

class Builder {
 public:
  explicit Builder(std::unique_ptr<Backend> backend, std::shared_ptr<WaitClock> clock = nullptr);

  Builder& args(std::vector<std::string> args);
  // Enables the single instance: a second launch of the same identifier hands its arguments here.
  Builder& single_instance(SecondInstanceFn on_second_instance);
  // See App::keep.
  Builder& keep(std::shared_ptr<void> object) {
    kept_.push_back(std::move(object));
    return *this;
  }
  Builder& append_init_script(std::string_view script);
  Builder& command_handler(CommandHandlerFn handler);
  // A scheme of the pages' images and the like; the name is the scheme's, without "://".
  Builder& uri_scheme(std::string name, SchemeHandlerFn handler);
  Builder& setup(SetupFn setup);
  // Enables App::notify.
  Builder& notification_plugin();

  // Fails when no backend was given.
  [[nodiscard]] tl::expected<AppHandle, std::string> build(AppContext context);

 private:
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<WaitClock> clock_;
  std::vector<std::string> args_;
  SecondInstanceFn on_second_instance_;
  std::vector<std::shared_ptr<void>> kept_;
  std::string init_script_;
  CommandHandlerFn command_handler_;
  std::vector<UriScheme> uri_schemes_;
  SetupFn setup_;
  bool notifications_ = false;
};

}  // namespace zorvane::desktop::shell
