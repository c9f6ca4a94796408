// Runs one coroutine on a fresh io_context until everything it started has finished, and gives
// back its value (an exception it ended with is rethrown); or, with run_async, on a few threads.
// Header-only; tests only.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/async.hpp"

namespace zorvane::base::testing {

template <class T>
T run_task(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  base::spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// gtest's ASSERT_* return from the function, which a coroutine may not do.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Runs the coroutine `body()` (or `body(executor)`) to its end on a fresh io_context run by
// `threads` threads, rethrowing its failure.
template <class F>
void run_async(F body, std::size_t threads = 3) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  auto done = [&](std::exception_ptr e) { failure = e; };
  if constexpr (std::is_invocable_v<F, boost::asio::any_io_executor>) {
    base::spawn(io, body(boost::asio::any_io_executor(io.get_executor())), done);
  } else {
    base::spawn(io, body(), done);
  }
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zorvane::base::testing
