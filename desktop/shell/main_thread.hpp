// Asking the main thread to do something and waiting for the answer. Windows, the tray, hotkey
// registrations and every native panel call belong to the main thread; a worker posts a request
// there and waits in one of two ways:
//
// - run_on_main_thread_confirmed: waits `timeout` (every caller passes 300 ms) for the main thread
//   to START the request. A request not started by then is cancelled for good: it never runs
//   later. A started request always runs to its end and its result is returned, however late.
// - run_on_main_thread_wait: waits without a limit.
// - run_on_main_thread_limited: as confirmed, but a started request is waited for only a limited
//   time more (the hotkey updates: 3 s, then 3 s once started; the probe: 3 s in all).
//
// Both must be called from a worker, never from the main thread, which could not run the task
// it waits for: doing so stops the process with a message (a deadlock caught early).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "desktop/shell/shell.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

inline constexpr std::chrono::milliseconds kMainThreadConfirmTimeout{300};

class MainThreadError {
 public:
  enum class Kind : std::uint8_t {
    Dispatch,     // "could not reach the main thread: {}" (the shell refused the post)
    Cancelled,    // "the main thread did not respond in time (cancelled)"
    Unconfirmed,  // "the main thread started the request but did not confirm it in time"
  };

  [[nodiscard]] static MainThreadError dispatch(std::string shell_text) {
    return MainThreadError(Kind::Dispatch, std::move(shell_text));
  }
  [[nodiscard]] static MainThreadError cancelled() { return MainThreadError(Kind::Cancelled, {}); }
  [[nodiscard]] static MainThreadError unconfirmed() { return MainThreadError(Kind::Unconfirmed, {}); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // Dispatch only: the shell's own text.
  [[nodiscard]] const std::string& shell_text() const noexcept { return shell_text_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const MainThreadError&, const MainThreadError&) = default;

 private:
  MainThreadError(Kind kind, std::string text) : kind_(kind), shell_text_(std::move(text)) {}
  Kind kind_;
  std::string shell_text_;
};

// Decided once per request by compare-and-swap: Waiting -> Started (main thread) or Waiting ->
// Abandoned (worker); whichever swap wins decides whether the request runs.
enum class RequestState : std::uint8_t { Waiting = 0, Started = 1, Abandoned = 2 };

namespace detail {

[[noreturn]] void main_thread_misuse(const char* operation);

template <class T>
struct ReplySlot {
  base::Mutex mutex;
  std::condition_variable cv;
  std::optional<T> value GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;
};

// The sending end of a one-value reply channel; destroying it without sending closes the
// channel, which the waiting worker sees.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { finish(std::nullopt); }

  void send(T value) { finish(std::move(value)); }

 private:
  void finish(std::optional<T> value) {
    if (!slot_) return;
    {
      base::MutexLock g(slot_->mutex);
      if (value) slot_->value.emplace(std::move(*value));
      slot_->closed = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }
  std::shared_ptr<ReplySlot<T>> slot_;
};

template <class F>
using RequestResult = std::invoke_result_t<F&>;
template <class F>
using Stored = std::conditional_t<std::is_void_v<RequestResult<F>>, std::monostate, RequestResult<F>>;

template <class F>
void run_and_send(F& request, ReplySender<Stored<F>>& sender) {
  if constexpr (std::is_void_v<RequestResult<F>>) {
    request();
    sender.send(std::monostate{});
  } else {
    sender.send(request());
  }
}

template <class F>
tl::expected<RequestResult<F>, MainThreadError> take(ReplySlot<Stored<F>>& slot) REQUIRES(slot.mutex) {
  if constexpr (std::is_void_v<RequestResult<F>>) {
    return {};
  } else {
    return std::move(*slot.value);
  }
}

}  // namespace detail

namespace detail {

// Posts `request`, waits `timeout` for its reply, and then decides by the request's state: not
// started yet -> abandoned for good (Cancelled); started -> waits up to `grace` more for the
// reply (Unconfirmed when none comes; a grace of duration::max() waits without a limit).
template <class F>
[[nodiscard]] tl::expected<RequestResult<F>, MainThreadError> run_on_main_thread_decided(
    shell::App& app, std::chrono::nanoseconds timeout, std::chrono::nanoseconds grace, F request,
    const char* operation) {
  if (app.is_main_thread()) main_thread_misuse(operation);
  using T = Stored<F>;
  auto slot = std::make_shared<ReplySlot<T>>();
  auto state = std::make_shared<std::atomic<RequestState>>(RequestState::Waiting);
  auto posted = app.run_on_main_thread(
      [request = std::move(request), sender = ReplySender<T>(slot), state]() mutable {
        auto expected = RequestState::Waiting;
        if (!state->compare_exchange_strong(expected, RequestState::Started)) return;  // abandoned
        run_and_send(request, sender);
      });
  if (!posted) return tl::unexpected(MainThreadError::dispatch(std::move(posted).error()));

  auto& clock = app.clock();
  const auto wait = [&](base::MutexLock& lock, std::chrono::nanoseconds d) REQUIRES(slot->mutex) {
    if (d == std::chrono::nanoseconds::max()) {
      slot->cv.wait(lock, [&]() REQUIRES(slot->mutex) { return slot->closed; });
      return;
    }
    const auto deadline =
        shell::WaitClock::saturating_add(clock.now(), std::chrono::duration_cast<shell::WaitClock::duration>(d));
    while (!slot->closed && clock.now() < deadline) clock.wait_until(lock, slot->cv, deadline);
  };
  base::MutexLock lock(slot->mutex);
  wait(lock, timeout);
  if (slot->value) return take<F>(*slot);

  auto expected = RequestState::Waiting;
  if (state->compare_exchange_strong(expected, RequestState::Abandoned)) {
    return tl::unexpected(MainThreadError::cancelled());
  }
  // Started: the main thread is running it; its result counts if it comes within the grace.
  wait(lock, grace);
  if (slot->value) return take<F>(*slot);
  return tl::unexpected(MainThreadError::unconfirmed());
}

}  // namespace detail

template <class F>
[[nodiscard]] tl::expected<detail::RequestResult<F>, MainThreadError> run_on_main_thread_confirmed(
    shell::App& app, std::chrono::nanoseconds timeout, F request) {
  return detail::run_on_main_thread_decided(app, timeout, std::chrono::nanoseconds::max(), std::move(request),
                                            "run_on_main_thread_confirmed");
}

// The hotkey steps' wait: `limit` for the reply; a step not started by then never runs; a started
// one gets `grace` more, after which the caller gives up (the step still ends, its reply dropped).
template <class F>
[[nodiscard]] tl::expected<detail::RequestResult<F>, MainThreadError> run_on_main_thread_limited(
    shell::App& app, std::chrono::nanoseconds limit, std::chrono::nanoseconds grace, F request) {
  return detail::run_on_main_thread_decided(app, limit, grace, std::move(request), "run_on_main_thread_limited");
}

template <class F>
[[nodiscard]] tl::expected<detail::RequestResult<F>, MainThreadError> run_on_main_thread_wait(shell::App& app,
                                                                                            F request) {
  if (app.is_main_thread()) detail::main_thread_misuse("run_on_main_thread_wait");
  using T = detail::Stored<F>;
  auto slot = std::make_shared<detail::ReplySlot<T>>();
  auto posted = app.run_on_main_thread([request = std::move(request), sender = detail::ReplySender<T>(slot)]() mutable {
    detail::run_and_send(request, sender);
  });
  if (!posted) return tl::unexpected(MainThreadError::dispatch(std::move(posted).error()));
  base::MutexLock lock(slot->mutex);
  slot->cv.wait(lock, [&]() REQUIRES(slot->mutex) { return slot->closed; });
  if (slot->value) return detail::take<F>(*slot);
  return tl::unexpected(MainThreadError::unconfirmed());
}

// Posts a step without waiting for it; a refusal (the loop has ended) is dropped.
template <class F>
void post_to_main_thread(shell::App& app, F step) {
  (void)app.run_on_main_thread(std::move(step));  // refused only once nothing can show its effect
}

// Starts an application thread whose work may be left undone: a thread that cannot be started
// costs only that work, and is logged as WARN "could not start thread {name}: {error}".
void spawn_or_warn(shell::App& app, const std::string& name, std::function<void(std::stop_token)> body);

}  // namespace zorvane::desktop
