/*
 * Turns failed main-thread requests into text, starts threads whose loss is tolerable, and ends
 * the process when a wait could never finish.
 */
#include "desktop/shell/main_thread.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"

namespace zorvane::desktop {

std::string MainThreadError::message() const {
  switch (kind_) {
    case Kind::Dispatch: return "could not reach the main thread: " + shell_text_;
    case Kind::Cancelled: return "the main thread did not respond in time (cancelled)";
    case Kind::Unconfirmed: return "the main thread started the request but did not confirm it in time";
  }
  // Reached only if kind_ holds none of the listed values.
  return "the main thread did not respond in time (cancelled)";
}

void spawn_or_warn(shell::App& app, const std::string& name, std::function<void(std::stop_token)> body) {
  // The caller gets no sign of failure; body is then simply not run.
  if (auto started = app.spawn_thread(name, std::move(body)); !started) {
    base::log_warn("could not start thread " + name + ": " + started.error());
  }
}

namespace detail {

void main_thread_misuse(const char* operation) {
  std::fprintf(stderr, "zorvane: %s called on the main thread, which would wait for itself forever\n", operation);
  // Flushed explicitly because abort() need not flush stdio buffers.
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail
}  // namespace zorvane::desktop
