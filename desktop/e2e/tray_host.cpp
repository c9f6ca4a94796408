// A minimal XEmbed system-tray host for the end-to-end tests: it owns the selection
// _NET_SYSTEM_TRAY_S0 of screen 0, announces itself with a MANAGER message and embeds every icon
// that asks to dock into its own 32 x 32 window at the top left corner of the screen.
//
// Standard output: "ready" once it owns the selection, then "docked 0x<window>" for each icon.
// Standard input, one command a line: "pixel X Y" answers "pixel RRGGBB" with the colour of the
// docked icon at (X, Y); "quit" ends it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;
constexpr int kSide = 32;

// An icon can take back its window before its dock request is read (GTK makes the window again
// when it picks another visual): the requests on a window that is gone fail, and the host goes on.
bool g_failed = false;
int note_error(Display*, XErrorEvent*) {
  g_failed = true;
  return 0;
}

void answer(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void send_message(Display* dpy, Window to, Window about, Atom type, long mask, long l0, long l1, long l2, long l3,
                  long l4) {
  XClientMessageEvent m{};
  m.type = ClientMessage;
  m.window = about;
  m.message_type = type;
  m.format = 32;
  m.data.l[0] = l0;
  m.data.l[1] = l1;
  m.data.l[2] = l2;
  m.data.l[3] = l3;
  m.data.l[4] = l4;
  XSendEvent(dpy, to, False, mask, reinterpret_cast<XEvent*>(&m));
  XFlush(dpy);
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fputs("tray_host: cannot open display\n", stderr);
    return 1;
  }
  XSetErrorHandler(note_error);
  const Window root = DefaultRootWindow(dpy);
  const Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
  const Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom manager = XInternAtom(dpy, "MANAGER", False);
  const Atom xembed = XInternAtom(dpy, "_XEMBED", False);

  XSetWindowAttributes attrs{};
  attrs.background_pixel = BlackPixel(dpy, 0);
  attrs.override_redirect = True;
  const Window host = XCreateWindow(dpy, root, 0, 0, kSide, kSide, 0, CopyFromParent, InputOutput, CopyFromParent,
                                    CWBackPixel | CWOverrideRedirect, &attrs);
  XSelectInput(dpy, host, SubstructureNotifyMask);
  XMapRaised(dpy, host);
  XSetSelectionOwner(dpy, selection, host, CurrentTime);
  if (XGetSelectionOwner(dpy, selection) != host) {
    std::fputs("tray_host: could not own the tray selection\n", stderr);
    return 1;
  }
  send_message(dpy, root, root, manager, StructureNotifyMask, CurrentTime, static_cast<long>(selection),
               static_cast<long>(host), 0, 0);
  answer("ready");

  Window icon = None;
  const int xfd = ConnectionNumber(dpy);
  std::string input;
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == opcode && ev.xclient.data.l[1] == kRequestDock) {
        const auto asked = static_cast<Window>(ev.xclient.data.l[2]);
        g_failed = false;
        XReparentWindow(dpy, asked, host, 0, 0);
        XResizeWindow(dpy, asked, kSide, kSide);
        XMapRaised(dpy, asked);
        XSync(dpy, False);
        if (g_failed) {
          std::fprintf(stderr, "tray_host: the window 0x%lx is gone\n", asked);
          continue;
        }
        icon = asked;
        send_message(dpy, icon, icon, xembed, NoEventMask, CurrentTime, kEmbeddedNotify, 0, static_cast<long>(host), 0);
        char line[64];
        std::snprintf(line, sizeof line, "docked 0x%lx", icon);
        answer(line);
      }
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(xfd, &fds);
    FD_SET(STDIN_FILENO, &fds);
    if (select(xfd + 1, &fds, nullptr, nullptr, nullptr) < 0) break;
    if (!FD_ISSET(STDIN_FILENO, &fds)) continue;
    char buf[256];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    input.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = input.find('\n')) != std::string::npos) {
      const std::string cmd = input.substr(0, nl);
      input.erase(0, nl + 1);
      int x = 0, y = 0;
      if (cmd == "quit") {
        XCloseDisplay(dpy);
        return 0;
      }
      if (std::sscanf(cmd.c_str(), "pixel %d %d", &x, &y) == 2 && icon != None) {
        XImage* img = XGetImage(dpy, icon, x, y, 1, 1, AllPlanes, ZPixmap);
        if (img == nullptr) {
          answer("pixel none");
          continue;
        }
        const unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        char line[32];
        std::snprintf(line, sizeof line, "pixel %06lx", p & 0xffffffUL);
        answer(line);
      } else {
        answer("error");
      }
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
