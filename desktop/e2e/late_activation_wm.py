#!/usr/bin/python3
# A window manager stand-in that activates the summoned panel late: it manages every window without
# a frame (maps what asks to be mapped, applies every configure request, names itself on the root
# window as an EWMH manager does) and makes a window of type utility the active one only once the
# server shows it painted, asking nothing of the program meanwhile. As it maps such a window it
# sends it a _NET_WM_PING, which GTK answers from its main loop, so the answer tells when the
# program's main loop ran again after the map; the rows on the screen before that answer were drawn
# while the program was still waiting for the activation. Every frame the server holds for the
# window is read until it is active and its picture has stayed the same for 600 ms, and one line
# is written to stdout per showing (the first painted and the settled frame kept in OUT_DIR):
#   shown N PONG_FIRST BLACK FIRST_LINES FINAL_LINES
# PONG_FIRST 1 when the ping's answer came before the first painted frame, BLACK the unpainted
# frames read before it, FIRST_LINES / FINAL_LINES the lines of text in the list area of the first
# painted and the settled frame (desktop/e2e/first_frames.py reads them). As a window of type
# utility is unmapped it is pinged twice over, and once the second answer comes one line is
# written (GTK answers a ping as it reads the X events, before it handles those read with it: the
# second answer comes once the first has been read, and with it the hide's loss of the focus):
#   hidden N
# N the number of the showing before it. "ready" comes first, once it manages windows. Debian's
# Python with ctypes and GObject introspection.
# Usage: late_activation_wm.py OUT_DIR
import ctypes
import os
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from first_frames import grab, save_png, text_lines  # noqa: E402
from x11_ctypes import ERROR_HANDLER, X  # noqa: E402

c_ulong, c_long, c_int, c_void_p = ctypes.c_ulong, ctypes.c_long, ctypes.c_int, ctypes.c_void_p
HEAD = [("type", c_int), ("serial", c_ulong), ("send_event", c_int), ("display", c_void_p)]


class XMapRequestEvent(ctypes.Structure):
    _fields_ = HEAD + [("parent", c_ulong), ("window", c_ulong)]


class XConfigureRequestEvent(ctypes.Structure):
    _fields_ = HEAD + [("parent", c_ulong), ("window", c_ulong), ("x", c_int), ("y", c_int), ("width", c_int),
                       ("height", c_int), ("border_width", c_int), ("above", c_ulong), ("detail", c_int),
                       ("value_mask", c_ulong)]


class XUnmapEvent(ctypes.Structure):
    _fields_ = HEAD + [("event", c_ulong), ("window", c_ulong), ("from_configure", c_int)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = HEAD + [("window", c_ulong), ("message_type", c_ulong), ("format", c_int), ("data", c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", c_int), ("map_request", XMapRequestEvent), ("configure_request", XConfigureRequestEvent),
                ("unmap", XUnmapEvent), ("client", XClientMessageEvent), ("pad", c_long * 24)]


class XWindowChanges(ctypes.Structure):
    _fields_ = [("x", c_int), ("y", c_int), ("width", c_int), ("height", c_int), ("border_width", c_int),
                ("sibling", c_ulong), ("stack_mode", c_int)]


UNMAP_NOTIFY, DESTROY_NOTIFY, MAP_REQUEST, CONFIGURE_REQUEST, CLIENT_MESSAGE = 18, 17, 20, 23, 33
SUBSTRUCTURE_NOTIFY, SUBSTRUCTURE_REDIRECT = 1 << 19, 1 << 20
XA_ATOM, XA_CARDINAL, XA_WINDOW = 4, 6, 33
POINTER_ROOT = REVERT_TO_POINTER_ROOT = 1
QUEUED_ALREADY = 0
# The ping's time field tells the answers apart: a showing's ping, or the two sent at a hide.
PING_SHOWN, PING_HIDDEN, PING_HIDDEN_AGAIN = 0, 1, 2

X.XInternAtom.restype = c_ulong
X.XInternAtom.argtypes = [c_void_p, ctypes.c_char_p, c_int]
X.XSelectInput.argtypes = [c_void_p, c_ulong, c_long]
X.XMapWindow.argtypes = [c_void_p, c_ulong]
X.XConfigureWindow.argtypes = [c_void_p, c_ulong, ctypes.c_uint, ctypes.POINTER(XWindowChanges)]
X.XChangeProperty.argtypes = [c_void_p, c_ulong, c_ulong, c_ulong, c_int, c_int, c_void_p, c_int]
X.XGetWindowProperty.argtypes = [c_void_p, c_ulong, c_ulong, c_long, c_long, c_int, c_ulong,
                                 ctypes.POINTER(c_ulong), ctypes.POINTER(c_int), ctypes.POINTER(c_ulong),
                                 ctypes.POINTER(c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
X.XSetInputFocus.argtypes = [c_void_p, c_ulong, c_int, c_ulong]
X.XSendEvent.argtypes = [c_void_p, c_ulong, c_int, c_long, ctypes.POINTER(XEvent)]
X.XCreateSimpleWindow.restype = c_ulong
X.XCreateSimpleWindow.argtypes = [c_void_p, c_ulong, c_int, c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint,
                                  c_ulong, c_ulong]
X.XNextEvent.argtypes = [c_void_p, ctypes.POINTER(XEvent)]
X.XEventsQueued.argtypes = [c_void_p, c_int]
X.XPending.argtypes = [c_void_p]
X.XConnectionNumber.argtypes = [c_void_p]


class Manager:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.dpy = X.XOpenDisplay(None)
        if not self.dpy:
            raise SystemExit("late_activation_wm: no X display")
        X.XSetErrorHandler(ctypes.cast(ERROR_HANDLER, c_void_p))
        self.root = X.XDefaultRootWindow(self.dpy)
        self.atom = lambda name: X.XInternAtom(self.dpy, name.encode(), 0)
        X.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_REDIRECT | SUBSTRUCTURE_NOTIFY)
        check = X.XCreateSimpleWindow(self.dpy, self.root, -10, -10, 1, 1, 0, 0, 0)
        for w in (self.root, check):
            self.set_longs(w, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, [check])
        name = b"late-activation-wm"
        X.XChangeProperty(self.dpy, check, self.atom("_NET_WM_NAME"), self.atom("UTF8_STRING"), 8, 0, name, len(name))
        self.set_longs(self.root, "_NET_SUPPORTED", XA_ATOM,
                       [self.atom(a) for a in ("_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW")])
        self.activate(0)
        X.XSync(self.dpy, 0)
        self.pong = False  # the answer to the ping of the showing being followed
        self.showings = 0

    def set_longs(self, w, prop, type_, values):
        arr = (c_long * len(values))(*values)
        X.XChangeProperty(self.dpy, w, self.atom(prop), type_, 32, 0, arr, len(values))

    def activate(self, w):
        self.set_longs(self.root, "_NET_ACTIVE_WINDOW", XA_WINDOW, [w])
        X.XSetInputFocus(self.dpy, w or POINTER_ROOT, REVERT_TO_POINTER_ROOT, 0)
        X.XFlush(self.dpy)

    def is_utility(self, w):
        actual, fmt, n, after = c_ulong(), c_int(), c_ulong(), c_ulong()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        if X.XGetWindowProperty(self.dpy, w, self.atom("_NET_WM_WINDOW_TYPE"), 0, 8, 0, XA_ATOM, ctypes.byref(actual),
                                ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after), ctypes.byref(data)) != 0:
            return False
        if not data:
            return False
        types = [ctypes.cast(data, ctypes.POINTER(c_long))[i] for i in range(n.value)] if fmt.value == 32 else []
        X.XFree(data)
        return self.atom("_NET_WM_WINDOW_TYPE_UTILITY") in types

    def handle(self, ev):
        """One event; returns the window of type utility just mapped, if it was one."""
        if ev.type == MAP_REQUEST:
            w = ev.map_request.window
            self.set_longs(w, "WM_STATE", self.atom("WM_STATE"), [1, 0])
            X.XMapWindow(self.dpy, w)
            if not self.is_utility(w):
                self.activate(w)
                return None
            self.pong = False
            self.ping(w, PING_SHOWN)
            return w
        if ev.type == CONFIGURE_REQUEST:
            r = ev.configure_request
            ch = XWindowChanges(r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail)
            X.XConfigureWindow(self.dpy, r.window, r.value_mask & 0x7F, ctypes.byref(ch))
        elif ev.type == CLIENT_MESSAGE:
            # Activation requests of the program are not obeyed: this manager activates on its own time.
            c = ev.client
            if c.message_type == self.atom("WM_PROTOCOLS") and c.data[0] == self.atom("_NET_WM_PING"):
                if c.data[1] == PING_HIDDEN:
                    self.ping(c.data[2], PING_HIDDEN_AGAIN)
                elif c.data[1] == PING_HIDDEN_AGAIN:
                    print(f"hidden {self.showings}", flush=True)
                else:
                    self.pong = True
        elif ev.type in (UNMAP_NOTIFY, DESTROY_NOTIFY):
            self.set_longs(self.root, "_NET_ACTIVE_WINDOW", XA_WINDOW, [0])
            X.XSetInputFocus(self.dpy, POINTER_ROOT, REVERT_TO_POINTER_ROOT, 0)
            if ev.type == UNMAP_NOTIFY and self.is_utility(ev.unmap.window):
                self.ping(ev.unmap.window, PING_HIDDEN)
        return None

    def ping(self, w, kind):
        """Sends w a _NET_WM_PING, which GTK answers from its main loop to the root window."""
        ev = XEvent()
        ev.client.type = CLIENT_MESSAGE
        ev.client.window = w
        ev.client.message_type = self.atom("WM_PROTOCOLS")
        ev.client.format = 32
        ev.client.data[0] = self.atom("_NET_WM_PING")
        ev.client.data[1] = kind
        ev.client.data[2] = w
        X.XSendEvent(self.dpy, w, 0, 0, ctypes.byref(ev))
        X.XFlush(self.dpy)

    def drain(self, queued_only=False):
        """Handles the events already read (with queued_only) or all that have come; the window of
        type utility mapped among them, if any."""
        mapped = None
        n = X.XEventsQueued(self.dpy, QUEUED_ALREADY) if queued_only else X.XPending(self.dpy)
        ev = XEvent()
        for _ in range(n):
            X.XNextEvent(self.dpy, ctypes.byref(ev))
            mapped = self.handle(ev) or mapped
        return mapped

    def follow(self, w):
        """Reads the mapped window's frames: activates it at its first painted one, then waits for
        its picture to settle; one line on stdout."""
        self.showings += 1
        black, first, pong_first, last, last_change = 0, None, False, None, time.monotonic()
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            f = grab(self.dpy, w)
            # What the server sent before the picture's reply is in the queue now, nothing after it.
            self.drain(queued_only=True)
            if f is None:
                break  # hidden again
            if first is None:
                if f[3].count(0) == len(f[3]):
                    black += 1
                    continue
                first, pong_first = f, self.pong
                self.activate(w)
            if last is None or f[:3] != last[:3] or f[3] != last[3]:
                last, last_change = f, time.monotonic()
            elif time.monotonic() - last_change > 0.6:
                break
            self.drain()
        if first is None:
            print(f"shown {self.showings} {int(self.pong)} {black} -1 -1", flush=True)
            return
        save_png(first, os.path.join(self.out_dir, f"shown-{self.showings}-first.png"))
        save_png(last, os.path.join(self.out_dir, f"shown-{self.showings}-settled.png"))
        print(f"shown {self.showings} {int(pong_first)} {black} {text_lines(first)[0]} {text_lines(last)[0]}",
              flush=True)

    def run(self):
        print("ready", flush=True)
        fd = X.XConnectionNumber(self.dpy)
        while True:
            if not X.XPending(self.dpy):
                select.select([fd], [], [], 1.0)
            w = self.drain()
            if w:
                self.follow(w)


if __name__ == "__main__":
    os.makedirs(sys.argv[1], exist_ok=True)
    Manager(sys.argv[1]).run()
