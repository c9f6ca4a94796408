// The program `zorvane`: the desktop on GTK 3, the X11 clipboard, hotkeys and window queries.
#include <memory>
#include <string>
#include <vector>

#include "base/expected_macros.hpp"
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
  return zorvane::desktop::run(std::move(options));
}
