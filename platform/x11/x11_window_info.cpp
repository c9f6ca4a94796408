#include "platform/x11/x11_window_info.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace zorvane::platform::x11 {

std::optional<std::vector<long>> window_items32(Display* dpy, Window w, Atom property, Atom type, long max_items) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, max_items, False, type, &actual, &format, &items, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  std::optional<std::vector<long>> values;
  if (data != nullptr) {
    // Format 32 items arrive as longs.
    if (actual != None && (type == AnyPropertyType || actual == type) && format == 32) {
      const auto* v = reinterpret_cast<const long*>(data);
      values.emplace(v, v + items);
    }
    XFree(data);
  }
  return values;
}

std::optional<long> window_cardinal(Display* dpy, Window w, Atom property, Atom type) {
  const auto items = window_items32(dpy, w, property, type, 1);
  if (!items || items->size() != 1) return std::nullopt;
  return items->front();
}

bool on_this_machine(Display* dpy, Window w) {
  XTextProperty machine{};
  if (XGetWMClientMachine(dpy, w, &machine) == 0 || machine.value == nullptr) return true;
  const std::string name(reinterpret_cast<const char*>(machine.value), machine.nitems);
  XFree(machine.value);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  return name == host;
}

bool has_xres_client_ids(Display* dpy) {
  int ev = 0, err = 0, major = 0, minor = 0;
  return XResQueryExtension(dpy, &ev, &err) && XResQueryVersion(dpy, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 2));
}

std::optional<long> client_pid(Display* dpy, Window w) {
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(dpy, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<long> pid;
  for (long i = 0; i < count; ++i) {
    const pid_t p = XResGetClientPid(&values[i]);
    if (p > 0) pid = p;
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

std::optional<std::uint32_t> window_pid(Display* dpy, Window w, Atom net_wm_pid, bool xres) {
  // _NET_WM_PID counts only for a window of this machine (a forwarded client's is remote).
  std::optional<long> pid;
  if (on_this_machine(dpy, w)) pid = window_cardinal(dpy, w, net_wm_pid, XA_CARDINAL);
  if ((!pid || *pid <= 0) && xres) pid = client_pid(dpy, w);
  if (pid && *pid > 0 && *pid <= static_cast<long>(UINT32_MAX)) return static_cast<std::uint32_t>(*pid);
  return std::nullopt;
}

std::optional<std::uint32_t> client_base(Display* dpy, Window w, bool xres) {
  if (xres) {
    XResClientIdSpec spec{w, XRES_CLIENT_ID_XID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(dpy, 1, &spec, &count, &values) == Success) {
      std::optional<std::uint32_t> base;
      for (long i = 0; i < count; ++i) {
        if (values[i].spec.mask == XRES_CLIENT_ID_XID_MASK && values[i].spec.client != 0) {
          base = static_cast<std::uint32_t>(values[i].spec.client);
        }
      }
      XResClientIdsDestroy(count, values);
      if (base) return base;
    }
  }
  // Without XRes: the server's usual split of an id into client base and resource (21 bits).
  const auto fallback = static_cast<std::uint32_t>(w & ~static_cast<Window>(0x1FFFFF));
  if (fallback == 0) return std::nullopt;
  return fallback;
}

}  // namespace zorvane::platform::x11
