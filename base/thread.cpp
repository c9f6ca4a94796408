#include "base/thread.hpp"

#include <pthread.h>

#include <condition_variable>

#include "base/mutex.hpp"

#include "base/text.hpp"

namespace zorvane::base {

namespace {

thread_local std::string t_full_name;

}  // namespace

std::string os_thread_name(std::string_view full_name) {
  const std::size_t nul = full_name.find('\0');
  if (nul != std::string_view::npos) full_name = full_name.substr(0, nul);
  return std::string(utf8_prefix_within(full_name, kMaxOsThreadNameBytes));
}

void set_thread_name(std::string_view full_name) {
  t_full_name.assign(full_name);
  const std::string cut = os_thread_name(full_name);
  // The kernel's name is a label for tools; the only failure (a name over 15 bytes) cannot happen
  // after the cut.
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

void set_os_thread_name(std::thread& thread, std::string_view full_name) {
  const std::string cut = os_thread_name(full_name);
  (void)pthread_setname_np(thread.native_handle(), cut.c_str());  // as in set_thread_name
}

const std::string& current_thread_name() noexcept { return t_full_name; }

namespace {

template <class Thread>
void join_or_let_go_of_self(Thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

void join_unless_self(std::thread& thread) { join_or_let_go_of_self(thread); }
void join_unless_self(std::jthread& thread) { join_or_let_go_of_self(thread); }

void let_thread_go(std::thread& thread) {
  if (thread.joinable()) thread.detach();
}

namespace {

// The owners ending on threads of their own. The process is their owner: the count lives as long
// as it does (never destroyed, so that a thread still ending at exit finds it).
struct OwnerEndings {
  Mutex mu;
  std::condition_variable ended;
  std::size_t running GUARDED_BY(mu) = 0;
};

OwnerEndings& owner_endings() {
  static auto* endings = new OwnerEndings();  // NOLINT(cppcoreguidelines-owning-memory): see above
  return *endings;
}

}  // namespace

OwnerEnding::OwnerEnding() {
  auto& e = owner_endings();
  MutexLock lock(e.mu);
  ++e.running;
}

void OwnerEnding::done() noexcept {
  if (!std::exchange(counted_, false)) return;
  auto& e = owner_endings();
  MutexLock lock(e.mu);
  if (--e.running == 0) e.ended.notify_all();
}

bool wait_for_owner_endings(std::chrono::milliseconds bound) {
  auto& e = owner_endings();
  MutexLock lock(e.mu);
  return e.ended.wait_for(lock, bound, [&]() REQUIRES(e.mu) { return e.running == 0; });
}

}  // namespace zorvane::base
