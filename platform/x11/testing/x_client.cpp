// A small X client for the tests, playing another program:
//   x_client grab <keysym> <modifier mask>   grabs the key on the root window as a hotkey would;
//                                            prints "ready" or "refused {error code}"
//   x_client window [normal|dock|desktop|unmapped]
//                                            creates a top-level window (of that type), gives it the
//                                            input focus and _NET_ACTIVE_WINDOW; prints "ready {id}"
//   x_client window framed                   a client window (with WM_STATE) inside a frame, as a
//                                            window manager reparents it, and the focus on a child
//                                            of the client, no _NET_ACTIVE_WINDOW; prints the client
// then stays until its standard input is closed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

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

int window(Display* dpy, const std::string& kind) {
  if (kind == "framed") return framed(dpy);
  const Window root = DefaultRootWindow(dpy);
  const Window w = XCreateSimpleWindow(dpy, root, 10, 10, 200, 100, 0, 0, 0);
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

}  // namespace

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::printf("no display\n");
    return 1;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (mode == "grab" && argc == 4) rc = grab(dpy, argv[2], argv[3]);
  if (mode == "window") rc = window(dpy, argc > 2 ? argv[2] : "normal");
  XCloseDisplay(dpy);
  return rc;
}
