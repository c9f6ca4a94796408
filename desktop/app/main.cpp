// The program `zorvane`: the desktop on GTK 3 and the X11 clipboard.
#include <memory>
#include <string>
#include <vector>

#include "desktop/env.hpp"
#include "desktop/lib.hpp"
#include "desktop/shell/gtk/gtk_backend.hpp"
#include "platform/x11/x11_clipboard.hpp"

int main(int argc, char** argv) {
  zorvane::desktop::EntryOptions options;
  options.args.assign(argv, argv + argc);
  options.env = std::make_shared<zorvane::desktop::ProcessEnvironment>();
  options.make_backend = [] { return zorvane::desktop::shell::make_gtk_backend(); };
  options.open_clipboard = [] { return zorvane::platform::x11::open_x11_clipboard(); };
  return zorvane::desktop::run(std::move(options));
}
