// The shell's shared state. `AppState` is one per process, made by the setup step with what it
// needs at birth (the history, the pending deletes' action, the services of AppServices) and handed
// to the commands, event handlers and workers that use it. What it is born with never changes;
// each field set later has its own lock, and no operation holds two of them at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/store/store.hpp"
#include "base/mutex.hpp"
#include "desktop/capture/clip_capture.hpp"
#include "desktop/common/env.hpp"
#include "desktop/common/unwaited_worker.hpp"
#include "desktop/state/pending_delete.hpp"
#include "desktop/state/switches.hpp"
#include "desktop/shell/wait_clock.hpp"
#include "platform/hotkey.hpp"
#include "platform/clipboard_write.hpp"
#include "platform/paste.hpp"
#include "platform/paste_target.hpp"
#include "platform/watcher.hpp"

namespace zorvane::desktop {

// The recording pause as the tray, the panel and the settings listener share it.
struct PauseState {
  base::Mutex mutex;
  std::uint32_t in_flight GUARDED_BY(mutex) = 0;    // toggles under way
  std::optional<bool> requested GUARDED_BY(mutex);  // the pending target of a toggle
  bool collapse_on_blur GUARDED_BY(mutex) = true;
  bool paused GUARDED_BY(mutex) = false;
  // The toggles' store writes, one at a time in order; a quit never waits for a running one.
  UnwaitedWorker<std::function<void()>> toggles{"zorvane-toggle-pause", "pause toggle worker",
                                                [](std::function<void()> job) { job(); }};
};

// The history export's state: desktop/export/export_state.hpp.
struct ExportState;

// What a paste writes to and types into, chosen once at start-up like the window services.
struct PasteServices {
  std::shared_ptr<platform::ClipboardSink> clipboard;
  std::shared_ptr<platform::PasteInput> input;
};

// What the application's state is born with: the entry's environment and the services of the
// window system and of paste, chosen once at start-up (X11 in the program, memory in tests) before
// anything is registered. Each may be none: the program then runs without it (no hotkey service,
// no paste target, no paste), and the environment is the process's.
struct AppServices {
  std::shared_ptr<const Environment> env;
  std::shared_ptr<platform::HotkeyBackend> hotkeys;
  std::shared_ptr<platform::WindowSystem> windows;
  PasteServices paste;
};

class AppState {
 public:
  // Starts the pending-delete timer with `delete_action`; its error text when that fails.
  [[nodiscard]] static tl::expected<std::shared_ptr<AppState>, std::string> create(
      std::shared_ptr<store::Store> core, DeleteAction delete_action,
      std::shared_ptr<shell::WaitClock> clock = nullptr, AppServices services = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Shuts down whatever is still running.
  ~AppState();

  [[nodiscard]] const std::shared_ptr<store::Store>& core() const noexcept { return core_; }
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& paste_lock() const noexcept { return paste_lock_; }
  [[nodiscard]] const std::shared_ptr<PauseState>& pause_state() const noexcept { return pause_state_; }
  [[nodiscard]] const std::shared_ptr<PendingDeletes>& pending_deletes() const noexcept { return pending_deletes_; }
  // Whether captures of an unknown source are recorded; setup reads its marker.
  [[nodiscard]] const std::shared_ptr<UnknownSourceSwitch>& unknown_source() const noexcept { return unknown_source_; }

  // The capture road's two workers, set once by the start-up's capture step: they are started
  // after the panel's window, whose commands may already use the state. None before that, and
  // again once shut-down has taken them.
  void set_clipboard_watcher(platform::ClipboardWatcher watcher);
  void set_media_capture_worker(MediaCaptureWorker worker);
  // Queued or running media captures.
  [[nodiscard]] bool capture_jobs_pending() const;

  // The services the state was created with; they stay the same for its whole life.
  [[nodiscard]] const std::shared_ptr<platform::HotkeyBackend>& hotkey_backend() const noexcept { return services_.hotkeys; }
  [[nodiscard]] const std::shared_ptr<platform::WindowSystem>& window_system() const noexcept { return services_.windows; }
  [[nodiscard]] const PasteServices& paste_services() const noexcept { return services_.paste; }
  // The entry's environment (the UI language is read from it afresh each time, see app_is_english).
  [[nodiscard]] const std::shared_ptr<const Environment>& environment() const noexcept { return services_.env; }

  void push_store_listener(store::ListenerId id);

  // Asks a running watcher to take in every clipboard change still pending and waits for it.
  void sync_clipboard_watcher();

  // Sets closing, runs the once-only worker shut-down unless it has run, then stops the watcher.
  void shut_down();
  // The once-only worker shut-down: store listeners removed, the media capture worker drained and
  // joined, pending deletes closed and committed. Runs at most once; later calls return at once.
  void shut_down_workers();
  [[nodiscard]] bool workers_shut_down() const noexcept { return workers_down_.load(); }

  // Set when shut-down begins: work that must not start any more tests it.
  std::atomic<bool> closing{false};
  // Set by the quit path just before it ends the process; while clear, exit requests are held.
  std::atomic<bool> exit_allowed{false};
  // `panel_shown` carries the show sequence after an increment, `panel_hidden` the hide sequence
  // after an increment, `panel_will_hide` the hide sequence plus one without incrementing it.
  std::atomic<std::uint64_t> show_seq{0};
  std::atomic<std::uint64_t> hide_seq{0};

  // Held by a settings update from start to end: one update at a time, so that the switches'
  // compare-and-set and the hotkey's old spec stay consistent.
  base::Mutex settings_update_mutex;
  // Held by an opening or closing of the onboarding window from its settings read to its last
  // call on the window. The job waits for the main thread while holding it: never taken there.
  base::Mutex onboarding_window_mutex;

 private:
  AppState() = default;

  std::shared_ptr<store::Store> core_;
  std::shared_ptr<std::atomic<bool>> paste_lock_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PauseState> pause_state_ = std::make_shared<PauseState>();
  std::shared_ptr<PendingDeletes> pending_deletes_;
  std::shared_ptr<UnknownSourceSwitch> unknown_source_ = std::make_shared<UnknownSourceSwitch>();

  base::Mutex watcher_mutex_;
  std::optional<platform::ClipboardWatcher> watcher_ GUARDED_BY(watcher_mutex_);
  mutable base::Mutex media_mutex_;
  std::optional<MediaCaptureWorker> media_worker_ GUARDED_BY(media_mutex_);
  // Set by create before the state is shared, read-only afterwards.
  AppServices services_;
  base::Mutex listeners_mutex_;
  std::vector<store::ListenerId> store_listener_ids_ GUARDED_BY(listeners_mutex_);

  std::once_flag shut_down_once_;
  std::atomic<bool> workers_down_{false};
};

// The UI language of this application: its environment's ZORVANE_LOCALE or the session's
// language (the process's environment without a state or when it was born without one).
[[nodiscard]] bool app_is_english(const AppState* state);

}  // namespace zorvane::desktop
