// A task started now on a strand of its own and awaited later: a block request of a media transfer
// kept in flight beside others, a keeper's lane on the blocking pool.
//
// Its end is told on a Signal, either one of its own or one shared with other flights (and with
// whatever else the owner wants to wake on), so that one wait covers whichever ends first. The
// result is stored before the signal is given, and wait() puts its waker in place before it looks,
// so no end is missed even when several waiters share the signal and one of them took its permit.
// A waiter cancelled (the losing branch of a race) unregisters its waker and leaves the flight
// running; a later wait still gets the result. The result is taken once, by whichever wait or
// take() comes first: a flight has one owner. Thread-safe; waiters may run on any executor.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "base/signal.hpp"

namespace zorvane::base {

namespace detail {
template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};
}  // namespace detail

template <class T>
class Flight {
  // The awaitable operators that race the task against its cancel token merge a variant's
  // alternatives into their own result, and the flight would misread which branch ended.
  static_assert(!detail::IsVariant<T>::value, "a Flight's result must not be a std::variant");

 public:
  // Starts `task` (which owns everything it uses) on a strand of `ex`, or on `ex` when it is a
  // strand (base::spawn); `cancel` drops it where it stands. Its end is told on a signal of its own.
  static Flight start(const asio::any_io_executor& ex, CancelToken cancel, Task<T> task) {
    return start(ex, std::move(cancel), std::move(task), std::make_shared<Signal>());
  }
  // The same, its end told on `ended`, which other flights may share.
  static Flight start(const asio::any_io_executor& ex, CancelToken cancel, Task<T> task,
                      std::shared_ptr<Signal> ended) {
    auto state = std::make_shared<State>();
    base::spawn(ex, fly(state, std::move(cancel), std::move(task), ended), asio::detached);
    return Flight(std::move(state), std::move(ended));
  }

  Flight(Flight&&) noexcept = default;
  Flight& operator=(Flight&&) noexcept = default;
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  // Whether the task has ended (without waiting).
  [[nodiscard]] bool ended() const {
    base::MutexLock lock(s_->mu);
    return s_->ended;
  }

  // None while the task runs; once it has ended, its result the first time (none when it was
  // cancelled or threw) and none inside after that.
  [[nodiscard]] std::optional<std::optional<T>> take() { return take_from(*s_); }

  // Waits for the end and takes the result (see take()). Cancellable.
  Task<std::optional<T>> wait() {
    auto nothing = [] {};
    co_return co_await wait(nothing);
  }

  // The same, running `between` (which must not await) before each look: each time the signal is
  // given, whichever flight or other event gave it.
  template <class F>
  Task<std::optional<T>> wait(F between) {
    // The wait keeps what it reads, whatever becomes of this Flight meanwhile.
    const std::shared_ptr<State> s = s_;
    const std::shared_ptr<Signal> signal = signal_;
    for (;;) {
      between();
      if (auto got = take_from(*s)) co_return std::move(*got);
      auto wake = co_await detail::new_wake();
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      const auto id = signal->add_waker(detail::gated_waker(ex, wake));
      if (!id) {
        (void)signal->try_take();  // given since the last look: look again
        continue;
      }
      struct Unregister {
        Signal& s;
        std::uint64_t id;
        ~Unregister() { s.remove_waker(id); }
      } unregister{*signal, *id};
      // It may have ended after the look and before the waker was in place, its signal's permit
      // taken by another waiter: look once more now that a later signal cannot be missed.
      if (auto got = take_from(*s)) co_return std::move(*got);
      co_await wake->wait();
    }
  }

 private:
  struct State {
    base::Mutex mu;
    bool ended GUARDED_BY(mu) = false;
    std::optional<T> result GUARDED_BY(mu);
  };

  Flight(std::shared_ptr<State> s, std::shared_ptr<Signal> signal) : s_(std::move(s)), signal_(std::move(signal)) {}

  static std::optional<std::optional<T>> take_from(State& s) {
    base::MutexLock lock(s.mu);
    if (!s.ended) return std::nullopt;
    return std::optional<std::optional<T>>(std::exchange(s.result, std::nullopt));
  }

  // A task that threw ends as none. It is caught inside the race with the cancel token: a race
  // waits for a branch that succeeds, so a task that threw there would leave the flight waiting
  // for a cancel that may never come.
  static Task<std::optional<T>> caught(Task<T> task) {
    try {
      co_return co_await std::move(task);
    } catch (...) {
      co_return std::nullopt;
    }
  }

  static Task<void> fly(std::shared_ptr<State> s, CancelToken cancel, Task<T> task, std::shared_ptr<Signal> ended) {
    std::optional<T> r;
    try {
      auto got = co_await until_cancelled(std::move(cancel), caught(std::move(task)));
      if (got) r = std::move(*got);
    } catch (...) {
      r.reset();
    }
    {
      base::MutexLock lock(s->mu);
      s->result = std::move(r);
      s->ended = true;
    }
    ended->notify();
  }

  std::shared_ptr<State> s_;
  std::shared_ptr<Signal> signal_;
};

// Waits for `flight` to end and takes its result. When the waiter is cancelled first, it fires
// `stop` (the flight's own token), waits for the flight's end all the same, deaf to further cancels,
// and then throws the cancel on: whatever the flight was doing has ended when the waiter goes on.
// (An awaited spawn onto another executor gives the same, but can touch its freed cancellation
// signal when a cancel and the end cross.)
template <class T>
Task<std::optional<T>> wait_to_the_end(Flight<T>& flight, CancelToken stop) {
  std::exception_ptr cancelled;
  try {
    co_return co_await flight.wait();
  } catch (...) {
    cancelled = std::current_exception();
  }
  stop.cancel();
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto until_end = [](Flight<T>& f) -> Task<void> { (void)co_await f.wait(); };
  auto ended = until_end(flight);
  const auto ex = co_await asio::this_coro::executor;
  co_await base::spawn(ex, std::move(ended), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_await asio::this_coro::throw_if_cancelled(throws);
  std::rethrow_exception(cancelled);
}

}  // namespace zorvane::base
