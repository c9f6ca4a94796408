// The program `zorvane`: the desktop on GTK 3, the X11 clipboard, hotkeys and window queries.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "desktop/common/env.hpp"
#include "desktop/app/lib.hpp"
#include "desktop/common/locale.hpp"
#include "desktop/app/session_bus.hpp"
#include "desktop/shell/gtk/gtk_backend.hpp"
#include "desktop/shell/gtk/gtk_icon_loader.hpp"
#include "desktop/shell/gtk/gtk_webview.hpp"
#include "platform/apps.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "platform/x11/x11_clipboard_owner.hpp"
#include "platform/x11/x11_paste_input.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "platform/x11/x11_windows.hpp"

namespace {

constexpr std::chrono::seconds kOwnerEndingsBound{10};

}  // namespace

int main(int argc, char** argv) {
  // Before GLib, GTK or any thread reads the environment.
  zorvane::desktop::keep_session_bus_from_autolaunching();
  zorvane::desktop::shell::prepare_web_engine_environment();
  zorvane::desktop::shell::keep_gl_driver_out_of_this_process();
  zorvane::desktop::EntryOptions options;
  options.args.assign(argv, argv + argc);
  options.env = std::make_shared<zorvane::desktop::ProcessEnvironment>();
  // Application names in the UI language, icons through GTK's icon theme.
  auto sources = zorvane::platform::AppSources::from_environment();
  sources.language = zorvane::desktop::ui_locale_is_english(*options.env) ? "" : "zh-CN";
  sources.icons = zorvane::desktop::shell::make_gtk_icon_loader();
  options.app_catalog = std::make_shared<zorvane::platform::AppCatalog>(std::move(sources));
  options.make_backend = [] { return zorvane::desktop::shell::make_gtk_backend(); };
  options.open_clipboard = [] { return zorvane::platform::x11::open_x11_clipboard(); };
  options.open_hotkeys = []() -> std::shared_ptr<zorvane::platform::HotkeyBackend> {
    return std::make_shared<zorvane::platform::x11::X11Hotkeys>();
  };
  options.open_windows =
      []() -> tl::expected<std::shared_ptr<zorvane::platform::WindowSystem>, zorvane::platform::PlatformError> {
    ZV_ASSIGN_OR_RETURN(auto windows, zorvane::platform::x11::open_x11_windows());
    return std::shared_ptr<zorvane::platform::WindowSystem>(std::move(windows));
  };
  options.open_paste = []() -> tl::expected<zorvane::desktop::PasteServices, zorvane::platform::PlatformError> {
    ZV_ASSIGN_OR_RETURN(auto clipboard, zorvane::platform::x11::open_x11_clipboard_owner());
    ZV_ASSIGN_OR_RETURN(auto input, zorvane::platform::x11::open_x11_paste_input());
    return zorvane::desktop::PasteServices{std::move(clipboard), std::move(input)};
  };
  const int code = zorvane::desktop::run(std::move(options));
  // An owner of threads that its last holder let go of on one of those threads ends on a thread of
  // its own (a run-time, a worker's queue). Its end may still use what the process's static objects
  // hold (the log, the allocator's and the libraries' own state), so they go only after it has
  // ended. One that has not ended by the bound (a call into the system that does not return) is
  // left to the kernel: the process leaves without destroying them.
  if (!zorvane::base::wait_for_owner_endings(kOwnerEndingsBound)) {
    zorvane::base::log_warn("exit: a background owner was still ending after 10 s; leaving without the static clean-up");
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
