// The program's entry and its start-up: `run` assembles the application on the shell and runs it;
// the shell calls `setup_app` once on the main thread, which opens the log, the data directory and
// the history, starts every worker in a fixed order and decides what the launch shows; every run
// event then goes to `on_run_event`, which holds an exit request until the quit path has run and
// shuts the workers down when the application exits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/store/store.hpp"
#include "desktop/app/startup_failure.hpp"
#include "desktop/common/env.hpp"
#include "desktop/ipc/services.hpp"
#include "desktop/panel/panel_handle.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/state/entry_config.hpp"
#include "desktop/state/state.hpp"
#include "desktop/state/switches.hpp"
#include "desktop/windows/launch_show.hpp"
#include "platform/apps.hpp"
#include "platform/capture.hpp"
#include "platform/clipboard.hpp"
#include "platform/credential_store.hpp"
#include "platform/hotkey.hpp"
#include "platform/paste_target.hpp"
#include "platform/watcher.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

// What the program's main function (or a test) hands to `run`.
struct EntryOptions {
  std::vector<std::string> args;  // the command line, program path first
  std::shared_ptr<const Environment> env;
  std::function<std::unique_ptr<shell::Backend>()> make_backend;
  ClipboardOpener open_clipboard;
  HotkeysOpener open_hotkeys;
  WindowsOpener open_windows;
  PasteOpener open_paste;
  CredentialsOpener open_credentials;
  platform::WatcherOptions watcher_options;
  std::shared_ptr<shell::WaitClock> clock;  // the steady clock when null
  // The installed programs' names and icons; one over the environment's sources when null.
  std::shared_ptr<platform::AppCatalog> app_catalog;
  // Called with the built application and the commands' handles before it runs (tests keep them;
  // the handles held weakly, as the application owns them and lets them go when its run ends).
  std::function<void(const shell::AppHandle&, const std::shared_ptr<const ipc::Services>&)> on_built;
};

// Runs the application; returns the process's exit code.
int run(EntryOptions options);

// The shell's setup step, with the panel `run` made. An error aborts start-up; the steps before it
// stay done. Each object the pages' commands use is put in `services` as soon as it is made.
[[nodiscard]] tl::expected<void, SetupFailure> setup_app(const shell::AppHandle& app,
                                                         const std::shared_ptr<ipc::Services>& services, Panel& panel);
// `services` are the ones the application holds, none once it has let them go.
void on_run_event(const shell::AppHandle& app, const std::shared_ptr<const ipc::Services>& services, Panel& panel,
                  shell::RunEvent& event);

// The running instance's side of a second launch (main thread).
// `services` are read when a show needs them (the onboarding window's links).
void on_second_instance(const shell::AppHandle& app, Panel& panel, const std::weak_ptr<ipc::Services>& services,
                        const std::vector<std::string>& args, const std::string& cwd);
// ZORVANE_DEBUG_SHOW: runs the hotkey flow two seconds after start.
void schedule_debug_show(const shell::AppHandle& app, Panel& panel, const Environment& env);
// Registers the login item again when `launch_at_login` is set, so a moved executable still starts.
void refresh_autostart(const ipc::Services& services, bool launch_at_login);

// The capture filter of the settings: the blacklist trimmed, lower-cased and without empty
// entries, the platform's built-in list, and the pause and kind switches.
[[nodiscard]] platform::CaptureFilter capture_filter_from_settings(const store::Settings& settings);

}  // namespace zorvane::desktop
