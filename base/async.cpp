#include "base/async.hpp"
#include "base/mutex.hpp"

namespace zorvane::base {

namespace detail {

void AnswerGate::close_and_wait() {
  const std::size_t own = BlockingPool::running_for() == this ? 1 : 0;
  base::MutexLock lock(mu);
  open = false;
  idle.wait(lock, [&]() REQUIRES(mu) { return running <= own; });
}

void WakeService::shutdown() {
  gate_->close_and_wait();
  std::vector<WakeCore::Waiter> dropped;
  {
    base::MutexLock lock(registry_->mu);
    registry_->shut = true;
    for (WakeCore* core : registry_->cores) {
      base::MutexLock core_lock(core->mu);
      for (auto& w : core->waiters) dropped.push_back(std::move(w));
      core->waiters.clear();
    }
    registry_->cores.clear();
  }
  // Destroying a wait destroys the frame that waited, which may end other Wakes: out of every lock.
  dropped.clear();
}

void WakeCore::CancelWait::operator()(asio::cancellation_type type) const {
  if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
               asio::cancellation_type::total)) == asio::cancellation_type::none) {
    return;
  }
  const auto c = core.lock();
  if (!c) return;
  std::optional<Waiter> cancelled;
  {
    base::MutexLock lock(c->mu);
    const auto it = std::find_if(c->waiters.begin(), c->waiters.end(), [&](const Waiter& w) { return w.id == id; });
    if (it == c->waiters.end()) {
      // A fire took it and its answer has not arrived: it arrives as the cancel.
      if (const auto a = c->answering.find(id); a != c->answering.end()) a->second = true;
      return;
    }
    cancelled.emplace(std::move(*it));
    c->waiters.erase(it);
  }
  c->complete(std::move(*cancelled), asio::error::operation_aborted, false);
}

void WakeCore::complete(Waiter w, boost::system::error_code ec, bool fired) {
  const asio::any_io_executor ex = w.work;
  auto self = fired ? shared_from_this() : nullptr;
  asio::post(ex, [self = std::move(self), id = w.id, h = std::move(w.handler), work = std::move(w.work), ec]() mutable {
    if (self) {
      bool cancelled_first = false;
      {
        base::MutexLock lock(self->mu);
        if (const auto a = self->answering.find(id); a != self->answering.end()) {
          cancelled_first = a->second;
          self->answering.erase(a);
        }
      }
      if (cancelled_first) {
        ec = asio::error::operation_aborted;
        self->fire();
      }
    }
    // On the waiter's strand, where a cancel is also emitted: the slot's handler goes before the
    // wait ends, so that no later cancel reaches this wait.
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  });
}

void WakeCore::fire() {
  std::optional<Waiter> first;
  {
    base::MutexLock lock(mu);
    if (waiters.empty()) {
      fired = true;
      return;
    }
    first.emplace(std::move(waiters.front()));
    waiters.pop_front();
    answering.emplace(first->id, false);
  }
  complete(std::move(*first), {}, true);
}

bool WakeCore::try_take() {
  base::MutexLock lock(mu);
  return std::exchange(fired, false);
}

void WakeCore::start_wait(Handler handler, const asio::any_io_executor& ex) {
  // The type-erased handler's own slot: it stands between the waiter's slot and this wait.
  asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
  Waiter w{0, std::move(handler), asio::prefer(ex, asio::execution::outstanding_work.tracked)};
  bool kept = false;
  std::uint64_t id = 0;
  {
    base::MutexLock lock(mu);
    id = w.id = ++next_id;
    kept = std::exchange(fired, false);
    if (kept) {
      answering.emplace(id, false);
    } else {
      waiters.push_back(std::move(w));
    }
  }
  if (kept) complete(std::move(w), {}, true);
  // The wait is in place before its cancel handler is: a cancel comes from this strand, so none
  // can come in between, nor can the answer posted to it arrive.
  if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{weak_from_this(), id});
}

void WakeCore::close() {
  std::list<Waiter> dropped;
  {
    base::MutexLock lock(registry->mu);
    if (!registry->shut) registry->cores.erase(this);
  }
  {
    base::MutexLock lock(mu);
    dropped.swap(waiters);
  }
}

}  // namespace detail

detail::Wake::Wake(const asio::any_io_executor& ex) {
  auto registry = asio::use_service<WakeService>(asio::query(ex, asio::execution::context)).registry();
  core_ = std::make_shared<WakeCore>(ex, registry);
  base::MutexLock lock(registry->mu);
  if (!registry->shut) registry->cores.insert(core_.get());
}

detail::Wake::~Wake() { core_->close(); }

std::string_view blocking_error_message(BlockingError) noexcept { return "blocking task cancelled (runtime shut down)"; }

BlockingPool::BlockingPool(std::size_t threads)
    : pool_(std::make_unique<asio::thread_pool>(threads == 0 ? 1 : threads)) {}

BlockingPool::~BlockingPool() { shutdown(); }

const detail::AnswerGate*& BlockingPool::running_for() noexcept {
  thread_local const detail::AnswerGate* gate = nullptr;
  return gate;
}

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
  // The functions its coroutines started on other pools read their frames too.
  asio::use_service<detail::WakeService>(io_).gate()->close_and_wait();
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
