#include "base/async.hpp"
#include "base/mutex.hpp"

namespace zorvane::base {

std::string_view blocking_error_message(BlockingError) noexcept { return "blocking task cancelled (runtime shut down)"; }

BlockingPool::BlockingPool(std::size_t threads)
    : pool_(std::make_unique<asio::thread_pool>(threads == 0 ? 1 : threads)) {}

BlockingPool::~BlockingPool() { shutdown(); }

const BlockingPool*& BlockingPool::running_pool() noexcept {
  thread_local const BlockingPool* running = nullptr;
  return running;
}

bool BlockingPool::running_in_this_thread() { return running_pool() == this; }

void BlockingPool::shutdown() {
  std::unique_ptr<asio::thread_pool> pool;
  {
    base::MutexLock lock(mu_);
    pool = std::move(pool_);
  }
  if (!pool) return;
  pool->stop();
  pool->join();
  pool.reset();  // destroys the jobs that never ran, which wake their callers
}

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  if (io_threads == 0) io_threads = 1;
  for (std::size_t i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  blocking_.shutdown();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::shutdown_draining(std::chrono::milliseconds limit) {
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
  }
  shutdown();
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    io_.restart();
    if (io_.poll() == 0) break;
  } while (std::chrono::steady_clock::now() < until);
}

}  // namespace zorvane::base
