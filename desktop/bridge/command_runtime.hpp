// The commands' run-time. The frame of the asynchronous commands (desktop/ipc/frame.hpp) runs
// every command body on it; the subsystems post work of their own to it as well (the updater's
// status events and its check, the windows' waits for the main thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/async.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop::ipc {

// How a blocking job is made to fail in tests.
enum class JobFault : std::uint8_t { PanicWithMessage, Panic, Cancel };

// The run-time of the asynchronous commands: a few I/O threads for the coroutines and the
// blocking pool beside them. Made by setup and given to the commands (with the CommandTasks spawn
// that posts to it); shut down on the main thread when the application exits, which drops the
// tasks still waiting (they answer nothing) and the blocking jobs not yet started.
class CommandRuntime {
 public:
  CommandRuntime(std::size_t io_threads, std::size_t blocking_threads);
  // Never on one of the run-time's own threads when made by make_command_runtime.
  ~CommandRuntime();
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;

  // The running run-time; null once shut down. A task or job of the run-time may use it for as
  // long as it runs: the run-time ends only after its threads have stopped.
  [[nodiscard]] base::Runtime* runtime();
  // Runs `task` on one of the I/O threads; false once shut down.
  bool post(std::function<void()> task);
  // Runs `job` on the blocking pool, not waited for; false once shut down.
  bool post_blocking(std::function<void()> job);
  // Stops the threads (waiting for a blocking job that has started), then destroys the tasks that
  // still wait, which answer nothing. The caller holds the application. Idempotent.
  void shutdown();

  // The number of the next blocking job (from 1), as the join descriptions name it.
  [[nodiscard]] std::uint64_t next_job() noexcept { return ++jobs_; }

  // Tests: `fault(n)` decides whether job n fails, and how, instead of running.
  void set_job_fault(std::function<std::optional<JobFault>(std::uint64_t job)> fault);
  [[nodiscard]] std::optional<JobFault> fault_for(std::uint64_t job) const;

 private:
  base::Mutex mutex_;
  std::unique_ptr<base::Runtime> rt_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> jobs_{0};
  mutable base::Mutex fault_mutex_;
  std::function<std::optional<JobFault>(std::uint64_t)> fault_ GUARDED_BY(fault_mutex_);
};

// A command run-time, shared so that its end always comes after its threads are joined, off them:
// should the last holder be one of its tasks or jobs, it ends on a thread of its own.
[[nodiscard]] std::shared_ptr<CommandRuntime> make_command_runtime(std::size_t io_threads, std::size_t blocking_threads);

}  // namespace zorvane::desktop::ipc
