// DisplayHandle: the one owner of an Xlib connection, closing it when it goes.
//
// A connection opened here survives the loss of the X server or of its socket: Xlib's answer to an
// I/O error is to end the process, from whichever call first meets the broken connection. Instead
// such a call returns (with nothing read), later calls on the connection return at once, and
// `connection_broken` says so. Connections opened elsewhere (GTK's) keep the handler they had.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace zorvane::platform::x11 {

struct CloseDisplay {
  void operator()(Display* dpy) const noexcept;
};
using DisplayHandle = std::unique_ptr<Display, CloseDisplay>;

// XOpenDisplay of `name` (null for $DISPLAY); null when it fails. Any thread.
[[nodiscard]] DisplayHandle open_display(const char* name);

// The same for a display name ($DISPLAY when empty), after XInitThreads: the program holds
// several connections on several threads.
[[nodiscard]] DisplayHandle open_display(const std::string& name);

// The display a name stands for as Xlib resolves it ("$DISPLAY" when empty), for messages.
[[nodiscard]] std::string display_label(const std::string& name);

// Whether Xlib has met an I/O error on a connection opened by `open_display`. Any thread.
[[nodiscard]] bool connection_broken(Display* dpy);

}  // namespace zorvane::platform::x11
