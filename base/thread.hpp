// Thread names. Linux keeps at most 15 bytes of a thread's name (pthread_setname_np); the system's
// names ("zorvane-core-norm-backfill") are longer, so the kernel gets a cut copy and the full name
// is kept for the log. Names are expected to be valid UTF-8; the cut is safe on any bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <tl/expected.hpp>

namespace zorvane::base {

inline constexpr std::size_t kMaxOsThreadNameBytes = 15;

// The name as the kernel keeps it: at most 15 bytes, cut on a character boundary, and cut before
// any NUL byte.
[[nodiscard]] std::string os_thread_name(std::string_view full_name);

// Names the calling thread: the kernel gets os_thread_name(full_name), current_thread_name() the
// full name. Failures of the kernel call are ignored (a name is a debugging aid).
void set_thread_name(std::string_view full_name);

// The full name given to set_thread_name on this thread; empty when it was never named.
[[nodiscard]] const std::string& current_thread_name() noexcept;

// Gives another thread its kernel name (os_thread_name(full_name)); failures are ignored.
void set_os_thread_name(std::thread& thread, std::string_view full_name);

// Why a thread could not be started: the system had none to give.
struct ThreadStartError {
  std::string name;    // the thread's full name
  std::string reason;  // the system's text
  // "could not start thread '{name}': {reason}"
  [[nodiscard]] std::string message() const { return "could not start thread '" + name + "': " + reason; }
};

// Starts a thread that names itself and then runs `f`. Its kernel name is also set before this
// returns, so the name is visible at once.
template <class F>
[[nodiscard]] tl::expected<std::thread, ThreadStartError> spawn_named_thread(std::string name, F&& f) {
  try {
    std::thread thread([name, f = std::forward<F>(f)]() mutable {
      set_thread_name(name);
      f();
    });
    set_os_thread_name(thread, name);
    return thread;
  } catch (const std::system_error& e) {
    return tl::unexpected(ThreadStartError{std::move(name), e.what()});
  }
}

// The same, failing with ThreadStartError::message().
template <class F>
[[nodiscard]] tl::expected<std::thread, std::string> start_named_thread(std::string name, F&& f) {
  return spawn_named_thread(std::move(name), std::forward<F>(f)).map_error([](const ThreadStartError& e) {
    return e.message();
  });
}

// ---- threads nobody joins ----
// The one place a thread is let go unjoined; everything else joins what it starts. A thread let go
// must end by itself and hold everything it uses (nothing of its owner's but what it shares).

// Joins `thread`, unless the caller is that thread: its owner was released on it (the thread
// dropped the last reference), and a thread cannot join itself, so it is let go and ends by
// itself once it returns. Nothing for a thread that is not joinable.
void join_unless_self(std::thread& thread);
void join_unless_self(std::jthread& thread);

// Lets `thread` go, unjoined: for one that ends by itself, but maybe not soon (a call to a service
// that does not answer), and must not hold up its owner's end. Nothing for a thread that is not
// joinable.
void let_thread_go(std::thread& thread);

// Runs `f` on a thread of its own that nobody joins (see let_thread_go). Throws std::system_error
// when the system has no thread to give.
template <class F>
void start_unjoined_thread(F&& f) {
  std::thread thread(std::forward<F>(f));
  let_thread_go(thread);
}

// Counts an owner's end under way on a thread of its own, until done() (or its destruction).
class OwnerEnding {
 public:
  OwnerEnding();
  ~OwnerEnding() { done(); }
  OwnerEnding(OwnerEnding&& o) noexcept : counted_(std::exchange(o.counted_, false)) {}
  OwnerEnding& operator=(OwnerEnding&&) = delete;
  OwnerEnding(const OwnerEnding&) = delete;
  OwnerEnding& operator=(const OwnerEnding&) = delete;
  void done() noexcept;

 private:
  bool counted_ = true;
};

// Ends `owned` (a unique or shared pointer) on a thread of its own that nobody joins: for an owner
// whose last holder is one of the threads it would join on its end. The process's end waits for
// it (wait_for_owner_endings), since the owner's end may still use what the process ends with.
// Throws std::system_error when the system has no thread to give; `owned` is then given back
// untouched through `unstarted`, when given, so that the caller decides where it ends.
template <class Owned>
void end_on_own_thread(Owned owned, Owned* unstarted = nullptr) {
  // The thread is started holding only a shared cell, so that a failed start leaves `owned` whole.
  auto cell = std::make_shared<Owned>(std::move(owned));
  try {
    start_unjoined_thread([cell, ending = OwnerEnding()]() mutable {
      cell->reset();
      ending.done();
    });
  } catch (const std::system_error&) {
    if (unstarted != nullptr) *unstarted = std::move(*cell);
    throw;
  }
}

// Waits until every owner handed to end_on_own_thread in this process has ended, for at most
// `bound`: true when none is ending any more. For the very end of the process, before its static
// objects go, so that no owner's end runs while they do.
[[nodiscard]] bool wait_for_owner_endings(std::chrono::milliseconds bound);

}  // namespace zorvane::base
