// Block transfers kept in flight side by side: the media upload sends several sealed blocks at
// once and the media download fetches several ahead of the one it opens. A Flight starts its
// request at once on a strand of its own and is awaited later; its cancel token drops the request
// where it stands (a PUT is abandoned mid-body). The owner cancels the flights it gives up on and
// waits for each of them before it lets go of what they report to.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/async.hpp"
#include "core/util/cancel.hpp"

namespace zorvane::cloud {

// How many block requests one upload or download keeps going at once.
inline constexpr std::size_t kBlocksInFlight = 4;

// T must not be a std::variant: the awaitable operators that race the flight would merge its
// alternatives into their own result.
template <class T>
class Flight {
 public:
  // Starts `task` (which owns everything it uses) on a strand of `ex`; `waiter` is the executor of
  // the coroutine that waits for it.
  static Flight start(const util::asio::any_io_executor& waiter, const util::asio::any_io_executor& ex,
                      util::CancelToken cancel, util::Task<T> task) {
    auto state = std::make_shared<State>(waiter);
    util::asio::co_spawn(util::asio::make_strand(ex), fly(state, std::move(cancel), std::move(task)),
                         util::asio::detached);
    return Flight(std::move(state));
  }

  // Whether the flight has ended (without waiting).
  [[nodiscard]] bool ended() const {
    std::lock_guard lock(s_->mu);
    return s_->result.has_value();
  }

  // The flight's result: none when its cancel token fired first (or the request failed
  // unexpectedly). Cancellable: a waiter cancelled as the losing branch of a race leaves the
  // flight running, and a later wait still gets its result.
  util::Task<std::optional<T>> wait() {
    const std::shared_ptr<State> s = s_;  // the wait keeps what it reads, whatever becomes of this
    for (;;) {
      std::optional<std::optional<T>> got;
      {
        std::lock_guard lock(s->mu);
        if (s->result) got = std::move(s->result);
      }
      if (got) co_return std::move(*got);
      co_await s->done.async_receive(util::asio::use_awaitable);
    }
  }

 private:
  struct State {
    explicit State(const util::asio::any_io_executor& ex) : done(ex, 1) {}
    std::mutex mu;
    std::optional<std::optional<T>> result;
    util::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  };
  explicit Flight(std::shared_ptr<State> s) : s_(std::move(s)) {}

  static util::Task<void> fly(std::shared_ptr<State> s, util::CancelToken cancel, util::Task<T> task) {
    std::optional<T> r;
    try {
      r = co_await util::until_cancelled(std::move(cancel), std::move(task));
    } catch (...) {
      r.reset();  // a request that failed unexpectedly (the pool shutting down) ends as none
    }
    {
      std::lock_guard lock(s->mu);
      s->result.emplace(std::move(r));
    }
    (void)s->done.try_send(boost::system::error_code{});
  }

  std::shared_ptr<State> s_;
};

}  // namespace zorvane::cloud
