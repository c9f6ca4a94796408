// The clipboard watcher: one thread, "zorvane-watch-win32" (the name the program's other builds
// give it, kept so that logs and tools read the same everywhere), that runs the WatchEngine over a
// clipboard backend and hands each settled change to the desktop's callback. It never touches the
// database.
//
//   auto clipboard = x11::open_x11_clipboard();          // or a MemoryClipboard in tests
//   auto filter = std::make_shared<SharedCaptureFilter>(initial);
//   auto watcher = ClipboardWatcher::start(*clipboard, filter, on_capture);
//   ...
//   watcher->flush();   // capture a pending change now (waits at most 2 s)
//   watcher->stop();    // or let the handle go
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include <tl/expected.hpp>

#include "platform/capture.hpp"
#include "platform/clipboard.hpp"
#include "platform/clock.hpp"
#include "platform/platform_error.hpp"
#include "platform/watch_engine.hpp"

namespace zorvane::platform {

struct WatcherOptions {
  // The watcher's clocks; the system clocks when null.
  std::shared_ptr<WatchClock> clock;
  // Resolves `source_app_name`; absent names when empty.
  AppNameLookup app_name;
  // Told on the watcher thread, with the backend's watcher error, when the clipboard is lost: the
  // watcher has stopped listening, captures nothing more and `flush` returns at once. When empty,
  // the line "clipboard watcher stopped: {error}" goes to the platform log instead.
  std::function<void(const PlatformError&)> on_lost;
};

class ClipboardWatcher {
 public:
  // Spawns the watcher thread and waits until it listens to the clipboard or reports why it
  // cannot (the watcher variant of PlatformError). No thread keeps running after a failure.
  [[nodiscard]] static tl::expected<ClipboardWatcher, PlatformError> start(
      std::shared_ptr<Clipboard> clipboard, std::shared_ptr<SharedCaptureFilter> filter,
      CaptureCallback callback, WatcherOptions options = {});

  ClipboardWatcher(ClipboardWatcher&&) noexcept;
  ClipboardWatcher& operator=(ClipboardWatcher&&) noexcept;
  ClipboardWatcher(const ClipboardWatcher&) = delete;
  ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;
  ~ClipboardWatcher();

  // Makes the watcher capture any pending or not yet noticed change now and waits for its answer,
  // at most 2 seconds. Returns at once on the watcher thread itself and after `stop`.
  void flush();
  // Ends the thread. From inside the callback it returns without waiting for the thread to end.
  void stop();

  struct Shared;

 private:
  ClipboardWatcher(std::shared_ptr<Shared> shared, std::thread thread);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace zorvane::platform
