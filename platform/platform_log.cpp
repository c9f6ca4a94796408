/*
 * Routes log lines through one process-wide hook pointer, read without a lock, and falls back to
 * standard error while it is null.
 */
#include "platform/platform_log.hpp"
#include "base/mutex.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace zorvane::platform {
namespace {

// Set once and never freed, so a line logged during shut-down cannot reach a destroyed hook.
std::atomic<const PlatformLogHook*> g_hook{nullptr};
base::Mutex g_install_mutex;

}  // namespace

bool install_platform_log_hook(PlatformLogHook hook) {
  base::MutexLock lock(g_install_mutex);
  // The mutex makes this test and the store one step, so of two racing installers one gets false.
  // An empty hook is refused and leaves the slot free.
  if (g_hook.load(std::memory_order_acquire) != nullptr || !hook) return false;
  g_hook.store(new PlatformLogHook(std::move(hook)), std::memory_order_release);
  return true;
}

void write_stderr_line(std::string_view line) {
  std::string out;
  // Nine characters of prefix plus the newline make the 10.
  out.reserve(line.size() + 10);
  out.append("zorvane: ").append(line).push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void platform_log(std::string_view line) {
  if (const PlatformLogHook* hook = g_hook.load(std::memory_order_acquire)) {
    (*hook)(line);
  } else {
    write_stderr_line(line);
  }
}

void log_capture_skipped(std::string_view reason) {
  std::string line("capture skipped (");
  line.append(reason).push_back(')');
  platform_log(line);
}

}  // namespace zorvane::platform
