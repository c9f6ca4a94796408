#include "desktop/bridge/command_runtime.hpp"

#include <thread>

#include "base/mutex.hpp"
#include "base/thread.hpp"

namespace zorvane::desktop::ipc {

CommandRuntime::CommandRuntime(std::size_t io_threads, std::size_t blocking_threads)
    : rt_(std::make_unique<base::Runtime>(io_threads, blocking_threads)) {}

CommandRuntime::~CommandRuntime() {
  std::unique_ptr<base::Runtime> rt;
  {
    base::MutexLock g(mutex_);
    rt = std::move(rt_);
  }
  // Only a run-time shared some other way than make_command_runtime can end on one of its own
  // threads: joining them there would fail, so they are let go.
  if (rt && rt->owns_this_thread()) base::end_on_own_thread(std::move(rt));
}

std::shared_ptr<CommandRuntime> make_command_runtime(std::size_t io_threads, std::size_t blocking_threads) {
  return base::share_runtime_owner(std::make_unique<CommandRuntime>(io_threads, blocking_threads),
                                   [](CommandRuntime& rt) { return rt.runtime(); });
}

base::Runtime* CommandRuntime::runtime() {
  base::MutexLock g(mutex_);
  return rt_.get();
}

bool CommandRuntime::post(std::function<void()> task) {
  base::MutexLock g(mutex_);
  if (!rt_) return false;
  base::asio::post(rt_->executor(), std::move(task));
  return true;
}

bool CommandRuntime::post_blocking(std::function<void()> job) {
  base::MutexLock g(mutex_);
  return rt_ && rt_->blocking().post(std::move(job));
}

void CommandRuntime::shutdown() {
  std::unique_ptr<base::Runtime> rt;
  {
    base::MutexLock g(mutex_);
    rt = std::move(rt_);
  }
  if (!rt) return;
  rt->shutdown();
  rt.reset();  // the waiting tasks' frames, and the application handles they hold, go here
}

void CommandRuntime::set_job_fault(std::function<std::optional<JobFault>(std::uint64_t)> fault) {
  base::MutexLock g(fault_mutex_);
  fault_ = std::move(fault);
}

std::optional<JobFault> CommandRuntime::fault_for(std::uint64_t job) const {
  base::MutexLock g(fault_mutex_);
  return fault_ ? fault_(job) : std::nullopt;
}

}  // namespace zorvane::desktop::ipc
