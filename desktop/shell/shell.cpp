#include "desktop/shell/shell.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "base/mutex.hpp"
#include "base/thread.hpp"

namespace zorvane::desktop::shell {

App::~App() {
  // Without a run, whose end joins them, the last handle can go on one of the application's own
  // threads. That thread is on its way out and cannot join itself, so it is let go; the others are
  // asked to stop and joined in turn.
  for (auto& t : threads_) {
    t.thread.request_stop();
    base::join_unless_self(t.thread);
  }
}

tl::expected<void, std::string> App::run_on_main_thread(Task task) { return backend_->post(std::move(task)); }

tl::expected<void, std::string> App::notify(const std::string& title, const std::string& body) const {
  Notifier* n = notifications_ ? backend_->notifier() : nullptr;
  if (n == nullptr) return tl::unexpected(std::string("notifications are not available"));
  return n->show(title, body);
}

bool App::is_main_thread() const { return backend_->is_main_thread(); }

void App::exit(int code) {
  // A refused post means the loop has ended already, which is what was asked for.
  (void)backend_->post([weak = weak_from_this(), code] {
    if (auto app = weak.lock()) app->deliver_exit_request(code);
  });
}

tl::expected<void, std::string> App::spawn_thread(std::string name, std::function<void(std::stop_token)> body) {
  // Threads that have ended are joined outside the lock, when this function returns: a
  // long-running application must not keep one finished thread (and its stack) per launch
  // hand-over, show or quit attempt.
  std::vector<std::jthread> ended;
  base::MutexLock g(threads_mutex_);
  if (threads_closed_) return tl::unexpected(std::string("the application has ended"));
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->ended->load()) {
      ended.push_back(std::move(it->thread));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    threads_.reserve(threads_.size() + 1);  // the push below cannot fail once the thread runs
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([name, body = std::move(body), flag](std::stop_token stop) {
      struct MarkEnded {
        std::atomic<bool>& ended;
        ~MarkEnded() { ended.store(true); }
      } mark{*flag};
      base::set_thread_name(name);
      body(std::move(stop));
    });
    threads_.push_back(OwnedThread{std::move(flag), std::move(thread)});
  } catch (const std::system_error& e) {
    return tl::unexpected("could not start thread '" + name + "': " + e.what());
  }
  return {};
}

std::size_t App::unjoined_threads() {
  base::MutexLock g(threads_mutex_);
  return threads_.size();
}

int App::run(RunEventFn on_run_event) {
  on_run_event_ = std::move(on_run_event);
  const int code = backend_->run(*this);
  std::vector<OwnedThread> threads;
  {
    base::MutexLock g(threads_mutex_);
    threads_closed_ = true;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.request_stop();
  threads.clear();  // joins
  // Nothing runs for this application any more: let go of what it keeps now (the store closes
  // its database here), whatever handles to the App itself are still around.
  std::vector<std::shared_ptr<void>> kept;
  {
    base::MutexLock g(state_mutex_);
    kept.swap(kept_);
  }
  kept.clear();
  return code;
}

tl::expected<void, std::string> App::deliver_setup() {
  if (setup_) {
    auto r = setup_(shared_from_this());
    if (!r) return r;
  }
  set_up_ = true;
  return {};
}

void App::deliver_second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  if (on_second_instance_) on_second_instance_(shared_from_this(), args, cwd);
}

void App::deliver_exit_request(std::optional<int> code) {
  RunEvent event(RunEventKind::ExitRequested, code);
  if (on_run_event_) on_run_event_(shared_from_this(), event);
  if (!event.exit_prevented()) backend_->quit(code.value_or(0));
}

void App::deliver_loop_ended() {
  if (!set_up_) return;
  RunEvent event(RunEventKind::Exit);
  if (on_run_event_) on_run_event_(shared_from_this(), event);
}

Builder::Builder(std::unique_ptr<Backend> backend, std::shared_ptr<WaitClock> clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

Builder& Builder::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

Builder& Builder::single_instance(SecondInstanceFn on_second_instance) {
  on_second_instance_ = std::move(on_second_instance);
  return *this;
}

Builder& Builder::append_init_script(std::string_view script) {
  init_script_ += script;
  return *this;
}

Builder& Builder::command_handler(CommandHandlerFn handler) {
  command_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::uri_scheme(std::string name, SchemeHandlerFn handler) {
  uri_schemes_.push_back(UriScheme{std::move(name), std::move(handler)});
  return *this;
}

Builder& Builder::setup(SetupFn setup) {
  setup_ = std::move(setup);
  return *this;
}

Builder& Builder::notification_plugin() {
  notifications_ = true;
  return *this;
}

tl::expected<AppHandle, std::string> Builder::build(AppContext context) {
  if (!backend_) return tl::unexpected(std::string("no shell backend"));
  AppHandle app(new App());
  app->context_ = std::move(context);
  app->args_ = std::move(args_);
  app->init_script_ = std::move(init_script_);
  app->command_handler_ = std::move(command_handler_);
  app->uri_schemes_ = std::move(uri_schemes_);
  app->clock_ = clock_ ? std::move(clock_) : std::make_shared<SteadyWaitClock>();
  app->backend_ = std::move(backend_);
  app->setup_ = std::move(setup_);
  app->notifications_ = notifications_;
  app->on_second_instance_ = std::move(on_second_instance_);
  {
    base::MutexLock g(app->state_mutex_);
    app->kept_ = std::move(kept_);
  }
  return app;
}

}  // namespace zorvane::desktop::shell
