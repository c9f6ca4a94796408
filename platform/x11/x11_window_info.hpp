// What other programs' windows say of themselves: one-value properties, the host they run on and
// the process behind them. Every request here waits for its reply, so errors for a window that is
// already gone only fail that request on a connection with claim_reply_errors.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zorvane::platform::x11 {

// The 32-bit items (at most `max_items`) of a property of `type` (AnyPropertyType: of any type);
// none when the window has no such property.
[[nodiscard]] std::optional<std::vector<long>> window_items32(Display* dpy, Window w, Atom property, Atom type,
                                                              long max_items);

// A property holding one 32-bit item of `type`.
[[nodiscard]] std::optional<long> window_cardinal(Display* dpy, Window w, Atom property, Atom type);

// False when the window's WM_CLIENT_MACHINE names another host.
[[nodiscard]] bool on_this_machine(Display* dpy, Window w);

// Whether the server offers XRes 1.2 (client ids), which client_pid and client_base need.
[[nodiscard]] bool has_xres_client_ids(Display* dpy);

// The process id the X server recorded for the client that created the window (local clients).
[[nodiscard]] std::optional<long> client_pid(Display* dpy, Window w);

// The process of a window: its _NET_WM_PID when it runs on this machine, else the server's record.
[[nodiscard]] std::optional<std::uint32_t> window_pid(Display* dpy, Window w, Atom net_wm_pid, bool xres);

// The resource base of the client that created the window: the same for every window of one
// connection, different once the id is reused by another client.
[[nodiscard]] std::optional<std::uint32_t> client_base(Display* dpy, Window w, bool xres);

}  // namespace zorvane::platform::x11
