// A small X client for the tests, playing another program:
//   x_client grab <keysym> <modifier mask>   grabs the key on the root window as a hotkey would;
//                                            prints "ready" or "refused {error code}"
//   x_client window [normal|dock|desktop|unmapped] [title]
//                                            creates a top-level window (of that type, named by the
//                                            title as _NET_WM_NAME and WM_NAME), gives it the input
//                                            focus and _NET_ACTIVE_WINDOW; prints "ready {id}"
//   x_client window framed                   a client window (with WM_STATE) inside a frame, as a
//                                            window manager reparents it, and the focus on a child
//                                            of the client, no _NET_ACTIVE_WINDOW; prints the client
//   x_client paste-target <wm class>          a window named by WM_CLASS and _NET_WM_PID that asks for
//                                            CLIPBOARD on Ctrl+V and Ctrl+Shift+V and for PRIMARY on
//                                            Shift+Insert (UTF8_STRING, INCR taken), and prints
//                                            "got {keys} {size} {FNV-1a of the bytes} {first 64 bytes
//                                            in hex}" for each; prints "ready {id}" first
// then stays until its standard input is closed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_error_code = 0;

int keep_error(Display*, XErrorEvent* e) {
  g_error_code = e->error_code;
  return 0;
}

void wait_for_stdin_eof() {
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
}

int grab(Display* dpy, const char* keysym_name, const char* mask_text) {
  const KeySym sym = XStringToKeysym(keysym_name);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (code == 0) {
    std::printf("no key code\n");
    return 1;
  }
  const auto mask = static_cast<unsigned>(std::strtoul(mask_text, nullptr, 0));
  XSetErrorHandler(keep_error);
  XGrabKey(dpy, code, mask, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  if (g_error_code != 0) {
    std::printf("refused %d\n", g_error_code);
  } else {
    std::printf("ready\n");
  }
  std::fflush(stdout);
  wait_for_stdin_eof();
  return 0;
}

void map_and_wait(Display* dpy, Window w) {
  XSelectInput(dpy, w, StructureNotifyMask);
  XMapWindow(dpy, w);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify && ev.xmap.window == w) break;
  }
}

int framed(Display* dpy) {
  const Window root = DefaultRootWindow(dpy);
  const Window frame = XCreateSimpleWindow(dpy, root, 10, 10, 220, 140, 0, 0, 0);
  const Window client = XCreateSimpleWindow(dpy, frame, 5, 20, 200, 100, 0, 0, 0);
  const Window inner = XCreateSimpleWindow(dpy, client, 0, 0, 50, 50, 0, 0, 0);
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  const long state[2] = {1, 0};  // NormalState, no icon
  XChangeProperty(dpy, client, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
  XMapWindow(dpy, inner);
  XMapWindow(dpy, client);
  map_and_wait(dpy, frame);
  XSetInputFocus(dpy, inner, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  std::printf("ready %lu\n", client);
  std::fflush(stdout);
  wait_for_stdin_eof();
  return 0;
}

int window(Display* dpy, const std::string& kind, const char* title) {
  if (kind == "framed") return framed(dpy);
  const Window root = DefaultRootWindow(dpy);
  const Window w = XCreateSimpleWindow(dpy, root, 10, 10, 200, 100, 0, 0, 0);
  if (title != nullptr) {
    XStoreName(dpy, w, title);
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
  }
  if (kind == "dock" || kind == "desktop") {
    const Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
    const Atom value = XInternAtom(dpy, kind == "dock" ? "_NET_WM_WINDOW_TYPE_DOCK" : "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    XChangeProperty(dpy, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  }
  if (kind != "unmapped") {
    map_and_wait(dpy, w);
    XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
  }
  // As a window manager would announce it.
  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  XChangeProperty(dpy, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
  XSync(dpy, False);
  std::printf("ready %lu\n", w);
  std::fflush(stdout);
  wait_for_stdin_eof();
  return 0;
}

// Reads the converted selection from the property, following INCR.
std::string take_selection(Display* dpy, Window w, Atom property) {
  const Atom incr = XInternAtom(dpy, "INCR", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(dpy, w, property, 0, 1L << 24, True, AnyPropertyType, &type, &format, &items, &after, &data);
  std::string out;
  if (type != incr) {
    if (data != nullptr) out.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
    return out;
  }
  XFree(data);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != PropertyNotify || ev.xproperty.atom != property || ev.xproperty.state != PropertyNewValue) continue;
    XGetWindowProperty(dpy, w, property, 0, 1L << 24, True, AnyPropertyType, &type, &format, &items, &after, &data);
    const bool last = items == 0;
    if (data != nullptr) out.append(reinterpret_cast<char*>(data), items);
    XFree(data);
    if (last) return out;
  }
}

int paste_target(Display* dpy, const char* wm_class) {
  const Window root = DefaultRootWindow(dpy);
  const Window w = XCreateSimpleWindow(dpy, root, 40, 40, 300, 200, 0, 0, 0);
  XClassHint hint{const_cast<char*>(wm_class), const_cast<char*>(wm_class)};
  XSetClassHint(dpy, w, &hint);
  const long pid = getpid();
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(dpy, w, KeyPressMask | PropertyChangeMask | StructureNotifyMask | FocusChangeMask);
  // The window manager maps and focuses it in its own time; the caller waits for it to be active.
  XMapWindow(dpy, w);
  XSync(dpy, False);
  std::printf("ready %lu\n", w);
  std::fflush(stdout);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom property = XInternAtom(dpy, "PASTE_TARGET_DATA", False);
  const int x_fd = ConnectionNumber(dpy);
  for (;;) {
    while (XPending(dpy) == 0) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(0, &fds);
      FD_SET(x_fd, &fds);
      if (select(x_fd + 1, &fds, nullptr, nullptr, nullptr) < 0) return 1;
      if (FD_ISSET(0, &fds)) {
        char buf[64];
        if (read(0, buf, sizeof buf) <= 0) return 0;
      }
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != KeyPress) continue;
    const KeySym sym = XLookupKeysym(&ev.xkey, 0);
    const bool ctrl = (ev.xkey.state & ControlMask) != 0;
    const bool shift = (ev.xkey.state & ShiftMask) != 0;
    const char* keys = nullptr;
    const char* selection = "CLIPBOARD";
    if (sym == XK_v && ctrl) keys = shift ? "ctrl+shift+v" : "ctrl+v";
    if (sym == XK_Insert && shift && !ctrl) {
      keys = "shift+insert";
      selection = "PRIMARY";
    }
    if (keys == nullptr) continue;
    XConvertSelection(dpy, XInternAtom(dpy, selection, False), utf8, property, w, ev.xkey.time);
    std::string got;
    for (;;) {
      XEvent n;
      XNextEvent(dpy, &n);
      if (n.type != SelectionNotify) continue;
      if (n.xselection.property != None) got = take_selection(dpy, w, property);
      break;
    }
    std::uint32_t h = 2166136261U;
    for (const char c : got) h = (h ^ static_cast<unsigned char>(c)) * 16777619U;
    std::printf("got %s %zu %08x ", keys, got.size(), h);
    for (std::size_t i = 0; i < got.size() && i < 64; ++i) std::printf("%02x", static_cast<unsigned char>(got[i]));
    std::printf("\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::printf("no display\n");
    return 1;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  // A focus request can race a window manager's reparenting (BadMatch): the window still counts.
  XSetErrorHandler(keep_error);
  int rc = 2;
  if (mode == "grab" && argc == 4) rc = grab(dpy, argv[2], argv[3]);
  if (mode == "paste-target" && argc == 3) rc = paste_target(dpy, argv[2]);
  if (mode == "window") rc = window(dpy, argc > 2 ? argv[2] : "normal", argc > 3 ? argv[3] : nullptr);
  XCloseDisplay(dpy);
  return rc;
}
