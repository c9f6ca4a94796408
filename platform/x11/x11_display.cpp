#include "platform/x11/x11_display.hpp"
#include "base/mutex.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace zorvane::platform::x11 {
namespace {

struct Opened {
  Display* dpy;
  bool broken;
};

// The connections of `open_display` that are still open. Xlib calls the I/O error handler with the
// connection unlocked, and nothing here waits on a connection under this lock.
base::Mutex g_mutex;
std::vector<Opened> g_opened GUARDED_BY(g_mutex);
XIOErrorHandler g_previous GUARDED_BY(g_mutex) = nullptr;
bool g_installed GUARDED_BY(g_mutex) = false;

// Under g_mutex.
Opened* find_opened(Display* dpy) REQUIRES(g_mutex) {
  const auto it = std::find_if(g_opened.begin(), g_opened.end(), [&](const Opened& o) { return o.dpy == dpy; });
  return it != g_opened.end() ? &*it : nullptr;
}

int on_io_error(Display* dpy) {
  XIOErrorHandler previous = nullptr;
  {
    base::MutexLock lock(g_mutex);
    if (Opened* opened = find_opened(dpy)) {
      opened->broken = true;
      return 0;
    }
    previous = g_previous;
  }
  // Another part of the process owns this connection: its handler (or Xlib's) decides.
  return previous != nullptr ? previous(dpy) : 0;
}

// Called after the handler above returns; Xlib's own ends the process.
void stay_alive(Display*, void*) {}

}  // namespace

void CloseDisplay::operator()(Display* dpy) const noexcept {
  if (dpy == nullptr) return;
  {
    base::MutexLock lock(g_mutex);
    Opened* it = find_opened(dpy);
    if (it != nullptr && it->broken) {
      // After an I/O error Xlib can leave its display lock as the failed read had it, and
      // XCloseDisplay then waits on it for ever. Only the socket is closed; the few bytes of the
      // display stay listed here (reachable) until the process ends.
      ::close(ConnectionNumber(dpy));
      return;
    }
  }
  XCloseDisplay(dpy);
  base::MutexLock lock(g_mutex);
  std::erase_if(g_opened, [&](const Opened& o) { return o.dpy == dpy; });
}

DisplayHandle open_display(const char* name) {
  DisplayHandle dpy(XOpenDisplay(name));
  if (!dpy) return dpy;
  {
    base::MutexLock lock(g_mutex);
    // Installed at the first connection, after GTK has set its own (which it keeps for every
    // connection not opened here).
    if (!g_installed) {
      g_previous = XSetIOErrorHandler(on_io_error);
      g_installed = true;
    }
    g_opened.push_back({dpy.get(), false});
  }
  XSetIOErrorExitHandler(dpy.get(), stay_alive, nullptr);
  return dpy;
}

DisplayHandle open_display(const std::string& name) {
  XInitThreads();
  return open_display(name.empty() ? nullptr : name.c_str());
}

std::string display_label(const std::string& name) {
  const char* resolved = XDisplayName(name.empty() ? nullptr : name.c_str());
  return resolved != nullptr && *resolved != '\0' ? resolved : "(no DISPLAY set)";
}

bool connection_broken(Display* dpy) {
  base::MutexLock lock(g_mutex);
  const Opened* opened = find_opened(dpy);
  return opened != nullptr && opened->broken;
}

}  // namespace zorvane::platform::x11
