#include "platform/watcher.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/thread_name.hpp"

namespace zorvane::platform {

// Messages posted to the watcher thread, and what it reports back. Guarded by `mutex`.
struct ClipboardWatcher::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool change = false;  // a change notice arrived since the thread last looked
  bool flush = false;
  bool close = false;
  // Every flush caller waits for `flush_answered` to reach the number it drew.
  std::uint64_t flush_requested = 0;
  std::uint64_t flush_answered = 0;
  bool ready = false;
  bool listening = false;  // false before start and once the thread stops listening
  bool exited = false;
  std::optional<PlatformError> start_error;
  std::thread::id thread_id;
};

namespace {

constexpr std::chrono::seconds kFlushWait{2};

void watch_thread_main(const std::shared_ptr<ClipboardWatcher::Shared>& shared,
                       const std::shared_ptr<Clipboard>& clipboard,
                       std::shared_ptr<SharedCaptureFilter> filter, CaptureCallback callback,
                       WatcherOptions options) {
  set_thread_name("zorvane-watch-win32");
  std::shared_ptr<WatchClock> clock =
      options.clock ? std::move(options.clock) : std::make_shared<SystemWatchClock>();
  WatchEngine engine(*clipboard, *clock, std::move(filter), std::move(callback),
                     std::move(options.app_name));
  auto listening = clipboard->start_listening([weak = std::weak_ptr(shared)] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->change = true;
      s->cv.notify_all();
    }
  });
  {
    std::lock_guard lock(shared->mutex);
    if (!listening) {
      shared->start_error = std::move(listening.error());
      shared->exited = true;
      shared->cv.notify_all();
      return;
    }
    shared->ready = true;
    shared->listening = true;
    shared->thread_id = std::this_thread::get_id();
    shared->cv.notify_all();
  }

  for (;;) {
    std::unique_lock lock(shared->mutex);
    const auto posted = [&] { return shared->change || shared->flush || shared->close; };
    if (const auto due = engine.timer_due_ms()) {
      const std::uint64_t now = engine.now_ms();
      if (*due > now) shared->cv.wait_for(lock, std::chrono::milliseconds(*due - now), posted);
    } else {
      shared->cv.wait(lock, posted);
    }
    if (shared->close) break;
    const bool change = std::exchange(shared->change, false);
    const bool flush = std::exchange(shared->flush, false);
    lock.unlock();

    if (flush) {
      engine.on_clipboard_message(true);
      std::lock_guard relock(shared->mutex);
      shared->flush_answered = shared->flush_requested;
      shared->cv.notify_all();
    } else if (change) {
      engine.on_clipboard_message(false);
    }
    if (const auto due = engine.timer_due_ms(); due && *due <= engine.now_ms()) {
      engine.capture_clipboard();
    }
  }

  clipboard->stop_listening();
  std::lock_guard lock(shared->mutex);
  shared->listening = false;
  shared->exited = true;
  shared->flush_answered = shared->flush_requested;
  shared->cv.notify_all();
}

}  // namespace

tl::expected<ClipboardWatcher, PlatformError> ClipboardWatcher::start(
    std::shared_ptr<Clipboard> clipboard, std::shared_ptr<SharedCaptureFilter> filter,
    CaptureCallback callback, WatcherOptions options) {
  auto shared = std::make_shared<Shared>();
  std::thread thread;
  try {
    thread = std::thread(watch_thread_main, shared, std::move(clipboard), std::move(filter),
                         std::move(callback), std::move(options));
  } catch (const std::system_error& e) {
    return tl::unexpected(PlatformError::watcher(std::string("spawn Win32 watcher failed: ") +
                                                 e.code().message()));
  }
  std::unique_lock lock(shared->mutex);
  shared->cv.wait(lock, [&] { return shared->ready || shared->exited; });
  if (!shared->ready) {
    std::optional<PlatformError> error = std::move(shared->start_error);
    lock.unlock();
    thread.join();
    return tl::unexpected(
        error ? std::move(*error)
              : PlatformError::watcher("Win32 watcher thread exited before ready"));
  }
  lock.unlock();
  return ClipboardWatcher(std::move(shared), std::move(thread));
}

ClipboardWatcher::ClipboardWatcher(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

ClipboardWatcher::ClipboardWatcher(ClipboardWatcher&&) noexcept = default;

ClipboardWatcher& ClipboardWatcher::operator=(ClipboardWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ClipboardWatcher::~ClipboardWatcher() { stop(); }

void ClipboardWatcher::flush() {
  if (!shared_) return;
  std::unique_lock lock(shared_->mutex);
  if (!shared_->listening || shared_->close || shared_->thread_id == std::this_thread::get_id()) {
    return;
  }
  const std::uint64_t ticket = ++shared_->flush_requested;
  shared_->flush = true;
  shared_->cv.notify_all();
  shared_->cv.wait_for(lock, kFlushWait,
                       [&] { return shared_->flush_answered >= ticket || !shared_->listening; });
}

void ClipboardWatcher::stop() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->close = true;
    shared_->cv.notify_all();
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  shared_.reset();
}

}  // namespace zorvane::platform
