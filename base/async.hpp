// The asynchronous run-time kit: Boost.Asio C++20 coroutines on one io_context, a blocking pool
// beside it, and the waiting primitives every cloud and LAN task shares.
//
// - wait_cancelled / until_cancelled: a CancelToken (base/cancel.hpp) seen from a coroutine.
// - AsyncNotify: one kept permit (several notifies before a wait count once).
// - AsyncChannel<T>: capacity 1, a sender waits while it is full; UnboundedChannel<T>: never waits.
//   A thread (not a coroutine) reading a channel beside other sources sleeps on one Signal that
//   each source notifies (notify_on_send, as Broadcast::Receiver has) and reads with try_recv.
// - AsyncSemaphore (with try_acquire) and AsyncMutex: waiters are served first come, first served.
// - wait_changed: an awaitable view of Watch<T> (base/watch.hpp); wait_signal of Signal.
// - BlockingPool::run: blocking work (the store) off the io_context's threads; its caller, and its
//   caller's run-time, stay until a started function has ended.
// - spawn: the one way to start a coroutine, always on a strand; TaskScope / with_task_scope for
//   children that read their parent's frame, awaited on every path.
//
// Every wait here is cancellable the Asio way: a cancelled coroutine (the losing branch of
// `a || b` from awaitable_operators, or one whose cancellation slot is emitted) gets
// operation_aborted thrown, and nothing it waited for is lost: a permit or lock that was granted
// at the same moment is handed on, and a fire that reached a wait whose race had already been
// lost is kept for the next wait. All types are thread-safe; waiters may run on any executor, but
// races run on a strand (spawn). Objects that waiters wait on must outlive the waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <tl/expected.hpp>

#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "base/signal.hpp"
#include "base/thread.hpp"
#include "base/watch.hpp"

namespace zorvane::base {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {

// What a Wake keeps: the kept fire and the waits in first-come order. Shared with the cancel
// handlers of its waits, which may run after the Wake has gone.
struct WakeCore;

// Open while the execution context of a waiter is there. A function on a pool of another run-time
// can end after the waiter's context has gone; it answers only through the open gate, holding it
// for as long as it touches the waiter's state.
//
// The gate also counts the functions that its context's waiters started, on any pool, while they
// run. A function may read its waiter's frame, and the frames go with the context: so the context
// does not end (its run-time's shutdown, or its own destruction) while one runs. Once closed, no
// function of a waiter of this context starts any more.
struct AnswerGate {
  base::Mutex mu;
  std::condition_variable idle;
  bool open GUARDED_BY(mu) = true;
  std::size_t running GUARDED_BY(mu) = 0;

  // Counts a function as started for one of this context's waiters; false once closed.
  [[nodiscard]] bool start() {
    base::MutexLock lock(mu);
    if (!open) return false;
    ++running;
    return true;
  }
  // Closes the gate, then waits until none of its functions runs but one the caller itself is
  // running (its last holder may let go of a context from inside such a function). The wait is
  // as long as the longest running function. Idempotent.
  void close_and_wait();
};

// Every Wake of one execution context, so that the context's end destroys the waits still
// pending there (and with them the frames of the coroutines that wait), as it destroys its other
// pending operations.
struct WakeRegistry {
  base::Mutex mu;
  bool shut GUARDED_BY(mu) = false;
  std::unordered_set<WakeCore*> cores GUARDED_BY(mu);
};

// The context's gate and its wakes. At the context's end the gate is closed and its running
// functions waited for first, then the waits still pending are destroyed: no frame a function
// reads goes while it runs, whatever order the context's services end in.
class WakeService : public asio::execution_context::service {
 public:
  using key_type = WakeService;
  inline static asio::execution_context::id id;
  explicit WakeService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        registry_(std::make_shared<WakeRegistry>()),
        gate_(std::make_shared<AnswerGate>()) {}
  [[nodiscard]] const std::shared_ptr<WakeRegistry>& registry() const { return registry_; }
  [[nodiscard]] const std::shared_ptr<AnswerGate>& gate() const { return gate_; }

 private:
  void shutdown() override;
  std::shared_ptr<WakeRegistry> registry_;
  std::shared_ptr<AnswerGate> gate_;
};

struct WakeCore : std::enable_shared_from_this<WakeCore> {
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id = 0;
    Handler handler;
    // The waiter's executor, where it is answered, with its work counted, so that its context
    // does not run out of work while the wait is pending.
    asio::any_io_executor work;
  };
  struct CancelWait {
    std::weak_ptr<WakeCore> core;
    std::uint64_t id;
    void operator()(asio::cancellation_type type) const;
  };

  WakeCore(asio::any_io_executor ex, std::shared_ptr<WakeRegistry> reg)
      : executor(std::move(ex)), registry(std::move(reg)) {}

  void fire();
  bool try_take();
  // `ex`: the handler's own executor, where it is answered.
  void start_wait(Handler handler, const asio::any_io_executor& ex);
  // Ends the Wake: the waits still pending are destroyed, not answered.
  void close();
  // Answers `w` on its own executor, where its cancellation slot is also cleared. A fire's answer
  // (`fired`) turns into the cancel when a cancel came first.
  void complete(Waiter w, boost::system::error_code ec, bool fired);

  const asio::any_io_executor executor;
  const std::shared_ptr<WakeRegistry> registry;
  base::Mutex mu;
  bool fired GUARDED_BY(mu) = false;
  std::uint64_t next_id GUARDED_BY(mu) = 0;
  std::list<Waiter> waiters GUARDED_BY(mu);
  // Waits a fire has taken whose answer is on its way to their strand, and whether a cancel came
  // before it arrived: such a wait ends cancelled after all, and the fire is kept (the race that
  // cancelled it has gone on without it, so the fire would otherwise be lost with its answer).
  std::unordered_map<std::uint64_t, bool> answering GUARDED_BY(mu);
};

// One wake-up with one kept fire: fired from any thread, awaited on any executor. A fire with
// nobody waiting is kept (one at most); a fire with waits pending answers the oldest. A wait that
// is cancelled leaves the Wake as it was: a fire that comes after it is kept for the next wait
// (the one-slot channel this replaces lost it), and a fire that took the wait just before the
// cancel is delivered, so that nothing fired is lost. Cancels must come from the waiter's own
// strand, as every Asio cancellation does.
class Wake {
 public:
  explicit Wake(const asio::any_io_executor& ex);
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void fire() { core_->fire(); }
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler) {
          const asio::any_io_executor ex = asio::get_associated_executor(handler, core->executor);
          core->start_wait(WakeCore::Handler(std::move(handler)), ex);
        },
        token);
  }

  Task<void> wait() { co_await async_wait(asio::use_awaitable); }
  // The wait with its end as a value: none for the fire, or the error of the coroutine's cancel.
  Task<boost::system::error_code> wait_for_fire() {
    auto [ec] = co_await async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  // The same, deaf to the coroutine's cancellation.
  Task<boost::system::error_code> wait_deaf() {
    auto [ec] = co_await async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    co_return ec;
  }
  bool try_take() { return core_->try_take(); }

 private:
  std::shared_ptr<WakeCore> core_;
};

inline Task<std::shared_ptr<Wake>> new_wake() {
  co_return std::make_shared<Wake>(co_await asio::this_coro::executor);
}

// A waker for `wake` that other threads may call, and drop, at any time, even after the waiter's
// context has gone: it holds the wake only weakly and fires it only through that context's open
// gate, so that neither its call nor its end touches a context that has ended.
inline std::function<void()> gated_waker(const asio::any_io_executor& ex, const std::shared_ptr<Wake>& wake) {
  auto gate = asio::use_service<WakeService>(asio::query(ex, asio::execution::context)).gate();
  return [w = std::weak_ptr<Wake>(wake), gate = std::move(gate)] {
    base::MutexLock lock(gate->mu);
    if (!gate->open) return;
    if (auto live = w.lock()) live->fire();
  };
}

}  // namespace detail

// ---- Spawning ----------------------------------------------------------------------------------

namespace detail {

template <class E>
struct IsStrand : std::false_type {};
template <class E>
struct IsStrand<asio::strand<E>> : std::true_type {};

}  // namespace detail

// The executor a spawned coroutine runs on: `ex` itself when it is a strand already (the caller's
// own, shared on purpose), else a new strand of `ex`.
inline asio::any_io_executor strand_for(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      ex.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    return ex;
  }
  return asio::make_strand(ex);
}
template <class E>
  requires(!std::is_same_v<E, asio::any_io_executor> && asio::execution::is_executor<E>::value)
auto strand_for(const E& ex) {
  if constexpr (detail::IsStrand<E>::value) {
    return ex;
  } else {
    return asio::make_strand(ex);
  }
}
inline auto strand_for(asio::io_context& io) { return asio::make_strand(io); }

// The one way to start a coroutine (`task`, or a function that makes one), as asio::co_spawn does,
// but always on a strand: its own, or the one `ex` already is. The awaitable operators (`a || b`)
// run their branches on the spawning coroutine's executor and cancel the loser from the thread
// where the winner ended; on an executor run by several threads without a strand, two threads
// would then touch one branch's state at once. scripts/check-spawn keeps every other co_spawn out.
template <class Ex, class T, class Token>
auto spawn(Ex&& ex, Task<T> task, Token&& token) {
  return asio::co_spawn(strand_for(ex), std::move(task), std::forward<Token>(token));
}
template <class Ex, class F, class Token>
  requires std::is_invocable_v<F&>
auto spawn(Ex&& ex, F&& make_task, Token&& token) {
  return asio::co_spawn(strand_for(ex), std::forward<F>(make_task), std::forward<Token>(token));
}

// ---- Cancellation ------------------------------------------------------------------------------

// Completes when the token is cancelled (at once when it already is).
inline Task<void> wait_cancelled(CancelToken token) {
  auto wake = co_await detail::new_wake();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto reg = token.on_cancel(detail::gated_waker(ex, wake));
  co_await wake->wait();
}

// Runs `task` unless the token is cancelled first; none when it was, and `task` is then
// cancelled where it stands.
template <class T>
Task<std::optional<T>> until_cancelled(CancelToken token, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || wait_cancelled(std::move(token)));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// False when the token is cancelled first: true when the task ran to its end.
inline Task<bool> until_cancelled(CancelToken token, Task<void> task) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || wait_cancelled(std::move(token)));
  co_return r.index() == 0;
}

// Waits `d` on the coroutine's executor.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// ---- AsyncNotify -------------------------------------------------------------------------------

// A wake-up signal with one kept permit; notify() never waits or blocks.
class AsyncNotify {
 public:
  explicit AsyncNotify(const asio::any_io_executor& ex) : wake_(ex) {}
  void notify() { wake_.fire(); }
  // Takes the permit, waiting for one.
  Task<void> wait() { return wake_.wait(); }
  [[nodiscard]] bool try_take() { return wake_.try_take(); }

 private:
  detail::Wake wake_;
};

// ---- Task scope --------------------------------------------------------------------------------

// Child tasks that hold a reference (or a raw pointer) into their parent's frame: started in a
// scope that the parent awaits on every path, so that no child outlives what it reads.
//
//   co_return co_await with_task_scope([&](TaskScope& scope) -> Task<R> {
//     scope.spawn(reader(conn));  // may hold `conn` by reference
//     ...
//   });
//
// with_task_scope runs the body and then, however it ended (a value, an exception, the parent's
// cancellation), waits until every child has ended, deaf to further cancellation; a body that
// ended by an exception cancels the children still running first. The body's result (or its
// exception) goes on once they have; otherwise the first exception a child ended with other than
// its cancellation. Children run on the parent's strand. A TaskScope is used only from that strand.
class TaskScope {
 public:
  explicit TaskScope(asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>(ex_)) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  void spawn(Task<void> child) {
    auto& st = *state_;
    Child* started = nullptr;
    {
      base::MutexLock lock(st.mu);
      // The signals of children that have ended are no longer used by anyone.
      st.children.remove_if([](const Child& c) { return c.ended; });
      started = &st.children.emplace_back();
      ++st.live;
    }
    // A list's elements stay where they are; this one is removed only once it has ended.
    Child& c = *started;
    base::spawn(ex_, std::move(child),
                asio::bind_cancellation_slot(c.cancel.slot(), [state = state_, child = &c](std::exception_ptr e) {
                  state->child_ended(*child, std::move(e));
                }));
  }

  // Cancels every child still running (each at its next wait).
  void cancel() {
    std::vector<asio::cancellation_signal*> running;
    {
      base::MutexLock lock(state_->mu);
      for (auto& c : state_->children) {
        if (!c.ended) running.push_back(&c.cancel);
      }
    }
    for (auto* signal : running) signal->emit(asio::cancellation_type::terminal);
  }

  // Waits until every child has ended, deaf to the caller's cancellation. A caller already
  // cancelled turns its throw_if_cancelled off around the co_await of the join (as
  // with_task_scope does): that co_await would be thrown at its start.
  Task<void> join() {
    // A caller already cancelled would have its waits thrown at their start: its setting is
    // given back once the children have ended.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      {
        base::MutexLock lock(state_->mu);
        if (state_->live == 0) break;
      }
      (void)co_await state_->ended.wait_deaf();
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
  }

  // The first exception a child ended with, other than its cancellation.
  [[nodiscard]] std::exception_ptr failure() const {
    base::MutexLock lock(state_->mu);
    return state_->failure;
  }

 private:
  struct Child {
    asio::cancellation_signal cancel;
    bool ended = false;
  };
  struct State {
    explicit State(const asio::any_io_executor& ex) : ended(ex) {}
    void child_ended(Child& c, std::exception_ptr e) {
      {
        base::MutexLock lock(mu);
        c.ended = true;
        --live;
        if (e && !failure && !is_cancellation(e)) failure = std::move(e);
      }
      ended.fire();
    }
    static bool is_cancellation(const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
      } catch (...) {
        return false;
      }
    }
    mutable base::Mutex mu;
    std::list<Child> children GUARDED_BY(mu);
    std::size_t live GUARDED_BY(mu) = 0;
    std::exception_ptr failure GUARDED_BY(mu);
    detail::Wake ended;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

// Runs `body(scope)` with a TaskScope of its own and returns what it returned, once every child
// started in the scope has ended (see TaskScope).
template <class F>
auto with_task_scope(F body) -> std::invoke_result_t<F&, TaskScope&> {
  using Awaitable = std::invoke_result_t<F&, TaskScope&>;
  using R = typename Awaitable::value_type;
  TaskScope scope(co_await asio::this_coro::executor);
  std::exception_ptr failed;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await body(scope);
      value.emplace(true);
    } else {
      value.emplace(co_await body(scope));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) scope.cancel();
  // A coroutine already cancelled has every co_await thrown at its start, the join's too, before
  // the join can turn that off for itself: it is turned off here, and given back once joined.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await scope.join();
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (failed) std::rethrow_exception(failed);
  if (auto child_failed = scope.failure()) std::rethrow_exception(child_failed);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// ---- Channels ----------------------------------------------------------------------------------

namespace detail {

// A queue of at most `capacity` values (0: no limit). After close(), sends fail and receivers get
// what is left, then none. Any number of senders and receivers.
template <class T>
class QueueChannel {
 public:
  QueueChannel(const asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity), ready_(ex), space_(ex) {}
  QueueChannel(const QueueChannel&) = delete;
  QueueChannel& operator=(const QueueChannel&) = delete;

  // Without waiting: false when full or closed (the value is dropped).
  [[nodiscard]] bool try_send(T value) { return try_push(value) == Push::Done; }

  // Waits while the queue is full; false when the channel is closed (the value is dropped).
  Task<bool> send(T value) {
    for (;;) {
      switch (try_push(value)) {
        case Push::Done: co_return true;
        case Push::Closed: co_return false;
        case Push::Full: break;
      }
      co_await space_.wait();
    }
  }

  // None once the channel is closed and empty.
  Task<std::optional<T>> recv() {
    for (;;) {
      bool closed = false;
      if (auto v = try_pop(closed)) co_return v;
      if (closed) co_return std::nullopt;
      co_await ready_.wait();
    }
  }
  [[nodiscard]] std::optional<T> try_recv() {
    bool closed = false;
    return try_pop(closed);
  }

  // For a thread (not a coroutine) that reads this channel beside other sources: notifies `signal`
  // after every value sent and at the close, for as long as the hook is kept; the thread then
  // reads with try_recv.
  [[nodiscard]] SignalSet::Hook notify_on_send(std::shared_ptr<Signal> signal) {
    return sent_.add(std::move(signal));
  }

  void close() {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
    }
    ready_.notify();
    space_.notify();
    sent_.notify_all();
  }

  [[nodiscard]] std::size_t size() const {
    base::MutexLock lock(mu_);
    return queue_.size();
  }

 private:
  enum class Push { Done, Full, Closed };

  // A permit of ready_ or space_ stands for "look again"; whoever takes one and leaves something
  // behind passes it on, so that no waiter sleeps while there is something for it.
  Push try_push(T& value) {
    bool more_space = false;
    {
      base::MutexLock lock(mu_);
      if (closed_) return Push::Closed;
      if (capacity_ != 0 && queue_.size() >= capacity_) return Push::Full;
      queue_.push_back(std::move(value));
      more_space = capacity_ == 0 || queue_.size() < capacity_;
    }
    ready_.notify();
    if (more_space && capacity_ != 0) space_.notify();
    sent_.notify_all();
    return Push::Done;
  }

  std::optional<T> try_pop(bool& closed) {
    std::optional<T> out;
    bool more = false;
    {
      base::MutexLock lock(mu_);
      closed = closed_;
      if (queue_.empty()) return std::nullopt;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
      more = !queue_.empty() || closed_;
    }
    if (more) ready_.notify();
    if (capacity_ != 0) space_.notify();
    return out;
  }

  const std::size_t capacity_;
  mutable base::Mutex mu_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  AsyncNotify ready_;
  AsyncNotify space_;
  SignalSet sent_;
};

}  // namespace detail

// Capacity one: send() waits while a value is there.
template <class T>
class AsyncChannel : public detail::QueueChannel<T> {
 public:
  explicit AsyncChannel(const asio::any_io_executor& ex) : detail::QueueChannel<T>(ex, 1) {}
};

// No capacity limit: send() never waits.
template <class T>
class UnboundedChannel : public detail::QueueChannel<T> {
 public:
  explicit UnboundedChannel(const asio::any_io_executor& ex) : detail::QueueChannel<T>(ex, 0) {}
  // False when the channel is closed (the value is dropped).
  bool send(T value) { return this->try_send(std::move(value)); }
};

// ---- Semaphore and mutex -----------------------------------------------------------------------

// Permits handed out first come, first served: a new acquire never overtakes a waiter.
class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() noexcept {
      if (auto* s = std::exchange(s_, nullptr)) s->release();
    }
    [[nodiscard]] explicit operator bool() const noexcept { return s_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    AsyncSemaphore* s_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // A permit without waiting, or an empty one when none is free (or others wait).
  [[nodiscard]] Permit try_acquire() {
    base::MutexLock lock(mu_);
    if (!waiters_.empty() || permits_ == 0) return Permit();
    --permits_;
    return Permit(this);
  }

  Task<Permit> acquire() {
    auto wake = co_await detail::new_wake();
    {
      base::MutexLock lock(mu_);
      if (waiters_.empty() && permits_ > 0) {
        --permits_;
        co_return Permit(this);
      }
      waiters_.push_back(wake);
    }
    bool cancelled = false;
    try {
      co_await wake->wait();
    } catch (...) {
      cancelled = true;
    }
    if (cancelled) {
      bool granted = false;
      {
        base::MutexLock lock(mu_);
        auto it = std::find(waiters_.begin(), waiters_.end(), wake);
        if (it != waiters_.end()) {
          waiters_.erase(it);
        } else {
          granted = true;  // handed over as the wait was cancelled: pass it on
        }
      }
      if (granted) release();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return Permit(this);
  }

  // Adds a permit (Permit does this itself when dropped).
  void release() {
    std::shared_ptr<detail::Wake> next;
    {
      base::MutexLock lock(mu_);
      if (waiters_.empty()) {
        ++permits_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->fire();
  }

  [[nodiscard]] std::size_t available() const {
    base::MutexLock lock(mu_);
    return permits_;
  }

 private:
  mutable base::Mutex mu_;
  std::size_t permits_ GUARDED_BY(mu_);
  std::list<std::shared_ptr<detail::Wake>> waiters_ GUARDED_BY(mu_);
};

// A mutex for coroutines: lock() waits without blocking a thread, in first-come order. It guards
// no value of its own; the guard unlocks when dropped.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;
  AsyncMutex() : sem_(1) {}
  Task<Guard> lock() { return sem_.acquire(); }
  [[nodiscard]] Guard try_lock() { return sem_.try_acquire(); }

 private:
  AsyncSemaphore sem_;
};

// ---- Watch -------------------------------------------------------------------------------------

// Waits until the watch's version differs from `seen`; none once the watch is closed.
template <class T>
Task<std::optional<typename Watch<T>::Snapshot>> wait_changed(Watch<T>& watch, std::uint64_t seen) {
  auto wake = co_await detail::new_wake();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const auto id = watch.add_waker(seen, detail::gated_waker(ex, wake));
  if (id) {
    struct Unregister {
      Watch<T>& w;
      std::uint64_t id;
      ~Unregister() { w.remove_waker(id); }
    } unregister{watch, *id};
    co_await wake->wait();
  }
  if (watch.is_closed()) co_return std::nullopt;
  co_return watch.snapshot();
}

// ---- Signal ------------------------------------------------------------------------------------

// Takes the signal's permit (base/signal.hpp), waiting for one without blocking a thread.
inline Task<void> wait_signal(Signal& signal) {
  for (;;) {
    if (signal.try_take()) co_return;
    auto wake = co_await detail::new_wake();
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const auto id = signal.add_waker(detail::gated_waker(ex, wake));
    if (!id) continue;
    struct Unregister {
      Signal& s;
      std::uint64_t id;
      ~Unregister() { s.remove_waker(id); }
    } unregister{signal, *id};
    co_await wake->wait();
  }
}

// ---- Blocking pool -----------------------------------------------------------------------------

enum class BlockingError : std::uint8_t {
  Cancelled,  // "blocking task cancelled (runtime shut down)"
};
[[nodiscard]] std::string_view blocking_error_message(BlockingError e) noexcept;

// Threads for blocking work. run() posts a function and waits for its result without blocking the
// coroutine's thread; after shutdown() (or the pool's end) functions not yet started never run
// and their callers get BlockingError::Cancelled. A function that has started runs to its end.
// Functions must not throw.
//
// A function may read its caller's frame (most capture the caller's locals by reference), so
// run() never lets the caller go while its function runs:
// - cancelled (or its frame destroyed) before the function starts: the function is dropped and
//   never runs, and the wait ends at once with the cancellation;
// - cancelled after it started: the wait goes on, deaf to further cancellation, until the function
//   ends, and then ends with the cancellation. What the caller holds (its locks) stays held until
//   then;
// - the caller's context ending (its run-time shut down, its io_context destroyed), whichever
//   run-time this pool belongs to: a function already started holds that end up until it has
//   ended, so the frame it reads is still there; one not yet started never starts.
// run_abandonable() ends its wait at once either way and lets a started function run on alone,
// holding up nobody's end.
// It is only for functions that own everything they touch (no reference into the caller) and
// whose caller must be let go promptly.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Waits for the running functions to end; the queued ones are dropped. Idempotent.
  void shutdown();

  // Whether the caller is one of the pool's functions, on one of its threads (which must not shut
  // the pool down).
  [[nodiscard]] bool running_in_this_thread();

  // Runs `f` on the pool without anyone waiting for it; false (and `f` dropped unrun) once shut
  // down. `f` must not throw.
  bool post(std::function<void()> f) { return post_job(std::move(f)); }

  template <class F>
  auto run(F f) -> Task<tl::expected<std::invoke_result_t<F&>, BlockingError>> {
    return run_job(std::move(f), Leave::AfterTheFunction);
  }

  template <class F>
  auto run_abandonable(F f) -> Task<tl::expected<std::invoke_result_t<F&>, BlockingError>> {
    return run_job(std::move(f), Leave::AtOnce);
  }

 private:
  enum class Leave : std::uint8_t { AfterTheFunction, AtOnce };
  enum class Phase : std::uint8_t { Queued, Running, Ended, Dropped };

  template <class F>
  auto run_job(F f, Leave leave) -> Task<tl::expected<std::invoke_result_t<F&>, BlockingError>> {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    struct State {
      State(const asio::any_io_executor& ex, std::shared_ptr<std::atomic<Phase>> p) : wake(ex), phase(std::move(p)) {}
      // A waiter whose frame goes (its run-time ended) before its function started drops the
      // function.
      ~State() {
        Phase queued = Phase::Queued;
        phase->compare_exchange_strong(queued, Phase::Dropped);
      }
      detail::Wake wake;
      std::shared_ptr<std::atomic<Phase>> phase;
      Slot value{};
    };
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto phase = std::make_shared<std::atomic<Phase>>(Phase::Queued);
    auto state = std::make_shared<State>(ex, phase);
    auto gate = asio::use_service<detail::WakeService>(asio::query(ex, asio::execution::context)).gate();
    // Fires the waiter whether the function ran or was dropped unrun. The waiter's frame holds the
    // state; the job only reaches it, through the gate: should the waiter's context have ended,
    // the job answers nobody, and never ends the state (its wake) itself after the context. While
    // it runs it is counted in the gate, which keeps the context (and the frame) from ending.
    struct Job {
      std::weak_ptr<State> st;
      std::shared_ptr<std::atomic<Phase>> phase;
      std::shared_ptr<detail::AnswerGate> gate;  // none once answered, or moved from
      F fn;
      // Whether the function may read its waiter's frame: such a function is counted in the gate
      // while it runs, and does not start once the gate is closed. An abandonable one owns what
      // it touches and needs neither.
      bool reads_the_frame;
      Job(std::weak_ptr<State> s, std::shared_ptr<std::atomic<Phase>> p, std::shared_ptr<detail::AnswerGate> g, F f,
          bool reads)
          : st(std::move(s)), phase(std::move(p)), gate(std::move(g)), fn(std::move(f)), reads_the_frame(reads) {}
      Job(Job&&) noexcept = default;
      ~Job() { answer(Slot{}, false); }
      void operator()() {
        if (!gate) return;
        // Counted first, then claimed: a context that closes its gate between the two finds it
        // counted and waits for it; one closed before finds nothing to wait for, and the function
        // never starts.
        if (reads_the_frame && !gate->start()) return;  // the waiter's context has ended: dropped
        Phase queued = Phase::Queued;
        if (!phase->compare_exchange_strong(queued, Phase::Running)) {
          answer(Slot{}, reads_the_frame);  // its waiter left first
          return;
        }
        Slot got{};
        {
          const RunningFor running(reads_the_frame ? gate.get() : nullptr);
          if constexpr (std::is_void_v<R>) {
            fn();
            got = true;
          } else {
            got.emplace(fn());
          }
        }
        answer(std::move(got), reads_the_frame);
      }
      void answer(Slot got, bool counted) {
        const auto g = std::exchange(gate, nullptr);
        if (!g) return;
        base::MutexLock lock(g->mu);
        phase->store(Phase::Ended);
        if (counted && --g->running == 0) g->idle.notify_all();
        if (!g->open) return;
        if (auto s = st.lock()) {
          s->value = std::move(got);
          s->wake.fire();
        }
      }
    };
    // A caller already cancelled starts nothing, nor does one whose context is ending.
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    {
      base::MutexLock lock(gate->mu);
      if (!gate->open) co_return tl::unexpected(BlockingError::Cancelled);
    }
    if (!post_job(Job(state, phase, std::move(gate), std::move(f), leave == Leave::AfterTheFunction))) co_return tl::unexpected(BlockingError::Cancelled);
    // From here on a cancel comes as the wake's error, never as a throw at a co_await, so that the
    // caller cannot be taken away while the function may still run; the caller's own setting is
    // given back before it goes on.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const boost::system::error_code cancelled = co_await state->wake.wait_for_fire();
    if (cancelled) {
      Phase queued = Phase::Queued;
      const bool dropped = phase->compare_exchange_strong(queued, Phase::Dropped);
      // Started (or just ended): stay until it has ended, deaf to further cancellation. The
      // cancelled wait left the wake as it was, so the end's fire is not lost.
      if (!dropped && leave == Leave::AfterTheFunction) (void)co_await state->wake.wait_deaf();
      co_await asio::this_coro::throw_if_cancelled(throws);
      throw boost::system::system_error(cancelled);
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
    if constexpr (std::is_void_v<R>) {
      if (!state->value) co_return tl::unexpected(BlockingError::Cancelled);
      co_return tl::expected<void, BlockingError>();
    } else {
      if (!state->value) co_return tl::unexpected(BlockingError::Cancelled);
      co_return std::move(*state->value);
    }
  }

  template <class J>
  bool post_job(J&& job) {
    base::MutexLock lock(mu_);
    if (!pool_) return false;  // the job is dropped here and fires its waiter
    asio::post(*pool_, [this, job = std::forward<J>(job)]() mutable {
      const RunningHere here(this);
      job();
    });
    return true;
  }

  // Marks the calling thread as running a function of this pool, for as long as it runs (so that
  // running_in_this_thread holds during shutdown() too, when the pool has been taken).
  class RunningHere {
   public:
    explicit RunningHere(const BlockingPool* pool) : before_(std::exchange(running_pool(), pool)) {}
    ~RunningHere() { running_pool() = before_; }
    RunningHere(const RunningHere&) = delete;
    RunningHere& operator=(const RunningHere&) = delete;

   private:
    const BlockingPool* before_;
  };
  static const BlockingPool*& running_pool() noexcept;

  // Marks the calling thread as running a function for a waiter behind `gate`, for as long as it
  // runs, so that a close of that gate from inside the function does not wait for itself.
  class RunningFor {
   public:
    explicit RunningFor(const detail::AnswerGate* gate) : before_(std::exchange(running_for(), gate)) {}
    ~RunningFor() { running_for() = before_; }
    RunningFor(const RunningFor&) = delete;
    RunningFor& operator=(const RunningFor&) = delete;

   private:
    const detail::AnswerGate* before_;
  };

 public:
  // The gate whose waiter's function the calling thread runs, or null.
  static const detail::AnswerGate*& running_for() noexcept;

 private:

  base::Mutex mu_;
  std::unique_ptr<asio::thread_pool> pool_ GUARDED_BY(mu_);
};

// One io_context run by a few threads, and the blocking pool beside it.
class Runtime {
 public:
  Runtime(std::size_t io_threads, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }
  [[nodiscard]] asio::io_context& io() noexcept { return io_; }
  [[nodiscard]] BlockingPool& blocking() noexcept { return blocking_; }
  // Whether the caller is one of the run-time's own threads (an io thread or a blocking one),
  // which its shutdown would have to join.
  [[nodiscard]] bool owns_this_thread() {
    return io_.get_executor().running_in_this_thread() || blocking_.running_in_this_thread();
  }

  // Drops queued blocking work (its callers see Cancelled) and waits for the running functions,
  // on this run-time's pool or another's, that its coroutines started, then stops the io_context
  // and joins its threads. Idempotent.
  void shutdown();
  // The same, then runs on the calling thread what is ready to run (and what that makes ready in
  // turn, for at most `limit`), so that tasks told to stop just before end there rather than
  // being destroyed with the io_context, after the services their destructors still use.
  void shutdown_draining(std::chrono::milliseconds limit);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
  base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Shares `owned`, an object that owns a run-time (`runtime_of(object)` gives it, or null) and
// shuts it down first thing in its destructor, with the run-time's tasks and jobs. When the last
// holder lets go on one of the run-time's own threads, which that shutdown would have to join, the
// whole object ends on a thread of its own instead: its threads are joined there before any of its
// members, which they may still be using, is freed; the process's end waits for that thread
// (wait_for_owner_endings).
template <class T, class RuntimeOf>
std::shared_ptr<T> share_runtime_owner(std::unique_ptr<T> owned, RuntimeOf runtime_of) {
  return std::shared_ptr<T>(owned.release(), [runtime_of](T* object) {
    std::unique_ptr<T> ending(object);
    Runtime* rt = runtime_of(*object);
    if (rt == nullptr || !rt->owns_this_thread()) return;
    try {
      end_on_own_thread(std::move(ending), &ending);
    } catch (const std::system_error&) {
      (void)ending.release();  // no thread to end it on: it ends with the process
    }
  });
}

}  // namespace zorvane::base
