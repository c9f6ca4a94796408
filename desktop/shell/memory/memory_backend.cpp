/*
 * Runs an App on a plain task queue that lives in the Probe, shared between the loop, posting
 * threads and tests. The thread that enters run becomes the main thread; it settles the
 * single-instance question, delivers setup, then takes tasks one by one until a quit code is set.
 * Posting, quitting and the test controls change the Probe under its mutex and wake the loop
 * through its condition variable. On the way out the queue is closed before the App hears that the
 * loop has ended.
 */
#include "desktop/shell/memory/memory_backend.hpp"
#include "base/mutex.hpp"

#include <map>
#include <utility>

namespace zorvane::desktop::shell {
namespace {

// The running instances of the process by identifier (the memory form of the session bus).
base::Mutex g_instances_mutex;
// The caller holds g_instances_mutex. The pointers are weak, so an entry does not keep a backend's
// state alive, and an expired one counts as a free place.
std::map<std::string, std::weak_ptr<MemoryBackend::Probe>>& instances() REQUIRES(g_instances_mutex) {
  static std::map<std::string, std::weak_ptr<MemoryBackend::Probe>> m;
  return m;
}

}  // namespace

MemoryBackend::MemoryBackend() : probe_(std::make_shared<Probe>()) {}

MemoryBackend::~MemoryBackend() = default;

int MemoryBackend::run(App& app) {
  const std::string id = app.context().identifier;
  {
    base::MutexLock g(probe_->mutex);
    // Recorded before setup, so is_main_thread already answers true in setup code.
    probe_->main_thread = std::this_thread::get_id();
    probe_->app = &app;
  }
  if (app.single_instance()) {
    std::shared_ptr<Probe> primary;
    {
      base::MutexLock g(g_instances_mutex);
      // Looking up and claiming the place happen under one lock, so two Apps starting together
      // cannot both become the running instance.
      auto& slot = instances()[id];
      primary = slot.lock();
      if (!primary) slot = probe_;
    }
    if (primary) {
      // Hand over and wait until the running instance has handled it (or has ended).
      auto handled = std::make_shared<bool>(false);
      base::MutexLock lock(primary->mutex);
      if (primary->accepting && primary->app != nullptr) {
        primary->tasks.emplace_back([primary, args = app.args(), handled] {
          primary->app->deliver_second_instance(args, "/");
          base::MutexLock g(primary->mutex);
          *handled = true;
          primary->cv.notify_all();
        });
        primary->cv.notify_all();
        // The wait releases the mutex, which lets the other loop take the task. The check of ended
        // matters when that loop quits first: it drops the task, and handled would stay false for
        // good.
        primary->cv.wait(lock, [&]() REQUIRES(primary->mutex) { return *handled || primary->ended; });
      }
      lock.unlock();
      base::MutexLock g(probe_->mutex);
      probe_->app = nullptr;
      probe_->accepting = false;
      probe_->ended = true;
      return 0;
    }
  }

  int code = 0;
  // A failed setup skips the loop and gives the code 1, but still goes through the shutdown steps
  // below.
  if (auto r = app.deliver_setup(); !r) {
    code = 1;
  } else {
    {
      base::MutexLock g(probe_->mutex);
      probe_->running = true;
    }
    probe_->cv.notify_all();
    for (;;) {
      Task task;
      {
        base::MutexLock lock(probe_->mutex);
        probe_->cv.wait(lock, [&]() REQUIRES(probe_->mutex) { return probe_->quit_code.has_value() || !probe_->tasks.empty(); });
        // The quit code is looked at before the queue: with tasks A and B queued and A calling
        // quit, B is never run.
        if (probe_->quit_code) break;
        task = std::move(probe_->tasks.front());
        probe_->tasks.pop_front();
      }
      try {
        // Runs without the mutex, since a task may itself post, quit or ask for the main thread,
        // which all lock it.
        task();
      } catch (...) {  // a task that fails ends alone, like on the real loop
      }
    }
    code = *probe_->quit_code;
  }

  std::deque<Task> dropped;
  {
    base::MutexLock g(probe_->mutex);
    // Refusing new tasks and emptying the queue are one locked step, so no task can slip in
    // between and be left behind.
    probe_->accepting = false;
    dropped.swap(probe_->tasks);
  }
  // Destroying tasks can run code held in their captures, so it happens outside the lock.
  dropped.clear();
  app.deliver_loop_ended();
  {
    base::MutexLock g(probe_->mutex);
    probe_->running = false;
    probe_->ended = true;
    probe_->app = nullptr;
  }
  probe_->cv.notify_all();
  if (app.single_instance()) {
    base::MutexLock g(g_instances_mutex);
    auto it = instances().find(id);
    // The place may belong to another App by now, if this one released it earlier, so only an
    // entry that still points to this Probe is erased.
    if (it != instances().end() && it->second.lock() == probe_) instances().erase(it);
  }
  return code;
}

// Searches by Probe rather than by identifier. Succeeds as well when there is no entry to remove.
tl::expected<void, std::string> MemoryBackend::release_single_instance() {
  base::MutexLock g(g_instances_mutex);
  for (auto it = instances().begin(); it != instances().end(); ++it) {
    if (it->second.lock() == probe_) {
      instances().erase(it);
      break;
    }
  }
  return {};
}

tl::expected<void, std::string> MemoryBackend::post(Task task) {
  {
    base::MutexLock g(probe_->mutex);
    // Tasks are accepted from construction on, even before run, and refused once the loop has
    // finished.
    if (!probe_->accepting) return tl::unexpected(std::string("the event loop has ended"));
    probe_->tasks.push_back(std::move(task));
  }
  probe_->cv.notify_all();
  return {};
}

void MemoryBackend::show_fatal_error(const std::string& headline, const std::string& text) {
  fatal_headlines_->push_back(headline);
  fatal_errors_->push_back(text);
}

bool MemoryBackend::is_main_thread() const {
  base::MutexLock g(probe_->mutex);
  return probe_->main_thread == std::this_thread::get_id();
}

void MemoryBackend::quit(int code) {
  base::MutexLock g(probe_->mutex);
  // The first code wins: quit(3) followed by quit(0) makes run return 3.
  if (!probe_->quit_code) probe_->quit_code = code;
  probe_->cv.notify_all();
}

WindowSystem* MemoryBackend::window_system() { return probe_->windows.get(); }

// The queue stays open, so tasks posted afterwards run as usual.
std::size_t MemoryBackend::Probe::discard_pending() {
  std::deque<Task> dropped;
  {
    base::MutexLock g(mutex);
    dropped.swap(tasks);
  }
  return dropped.size();  // the tasks are destroyed unrun on return
}

void MemoryBackend::Probe::request_exit_from_system() {
  base::MutexLock g(mutex);
  if (!accepting || app == nullptr) return;
  // Goes through the queue so that the exit request is delivered on the main thread, whichever
  // thread calls this.
  tasks.emplace_back([this] {
    if (app != nullptr) app->deliver_exit_request(std::nullopt);
  });
  cv.notify_all();
}

bool MemoryBackend::Probe::wait_running() {
  base::MutexLock lock(mutex);
  // Ended is part of the condition because a failed setup never sets running, and the caller would
  // otherwise block forever.
  cv.wait(lock, [&]() REQUIRES(mutex) { return running || ended; });
  return running;
}

std::size_t MemoryBackend::Probe::queued() {
  base::MutexLock g(mutex);
  // A task being run has already left the queue and is not counted.
  return tasks.size();
}

}  // namespace zorvane::desktop::shell
