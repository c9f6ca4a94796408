#!/usr/bin/python3
"""The summoned window of a clipboard manager, pressed for with its real global hotkey (XTest), as
the X server sees it: press -> the window mapped, -> its list's content visible (the first frame
whose list area is neither blank nor the frame left from the previous showing), -> fully drawn
(the first frame equal to the settled one); the first summon after start apart; the CPU time of
one show and hide and the CPU ticks of 30 s idle, both summed over the program's whole process tree
(web processes included); its PSS and RSS (smaps_rollup) idle after one show. Run inside an X
session with a window manager; bench/panel_show.sh --versus starts one and runs this for the
program and for Debian's CopyQ in the same run.

Usage: panel_versus.py NAME ROUNDS IDLE_S -- COMMAND...   (the hotkey is Ctrl+grave; NAME labels
the lines; the command must start the program with its history already in place)"""

import ctypes
import ctypes.util
import hashlib
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "desktop", "e2e"))
from x11_ctypes import ERROR_HANDLER, IS_VIEWABLE, X, XTST, ZPIXMAP, XImage, XWindowAttributes  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


class Display:
    def __init__(self):
        self.dpy = X.XOpenDisplay(None)
        if not self.dpy:
            raise SystemExit("panel_versus: no X display")
        X.XSetErrorHandler(ctypes.cast(ERROR_HANDLER, ctypes.c_void_p))
        self.root = X.XDefaultRootWindow(self.dpy)
        self.ctrl = X.XKeysymToKeycode(self.dpy, X.XStringToKeysym(b"Control_L"))
        self.grave = X.XKeysymToKeycode(self.dpy, X.XStringToKeysym(b"grave"))

    def press_hotkey(self):
        for code, down in ((self.ctrl, 1), (self.grave, 1), (self.grave, 0), (self.ctrl, 0)):
            XTST.XTestFakeKeyEvent(self.dpy, code, down, 0)
        X.XSync(self.dpy, 0)

    def children(self, w):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids = ctypes.POINTER(ctypes.c_ulong)()
        n = ctypes.c_uint()
        if not X.XQueryTree(self.dpy, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n)):
            return []
        out = [kids[i] for i in range(n.value)]
        if kids:
            X.XFree(kids)
        return out

    def attrs(self, w):
        a = XWindowAttributes()
        if not X.XGetWindowAttributes(self.dpy, w, ctypes.byref(a)):
            return None
        return a

    def viewable_tops(self):
        """Viewable windows of at least 200x200 among the root's children and grandchildren (the
        window manager's frames hold the clients)."""
        out = []
        for w in self.children(self.root):
            a = self.attrs(w)
            if a is None or a.map_state != IS_VIEWABLE or a.width < 200 or a.height < 200:
                continue
            out.append(w)
        return out

    def shot(self, w):
        """A digest of the window's pixels and of its list area (its middle half), and how many
        distinct colours the list area holds; None when it cannot be read."""
        a = self.attrs(w)
        if a is None or a.map_state != IS_VIEWABLE:
            return None
        img = X.XGetImage(self.dpy, w, 0, 0, a.width, a.height, 0xFFFFFFFF, ZPIXMAP)
        if not img:
            return None
        im = ctypes.cast(img, ctypes.POINTER(XImage)).contents
        size = im.bytes_per_line * im.height
        data = ctypes.string_at(im.data, size)
        X.XDestroyImage(ctypes.c_void_p(img))
        top, bottom = im.height // 4, im.height * 3 // 4
        band = data[top * im.bytes_per_line:bottom * im.bytes_per_line]
        colours = {band[i:i + 3] for i in range(0, len(band) - 3, 4 * 5)}
        return hashlib.sha1(data).digest(), hashlib.sha1(band).digest(), len(colours)


def tree(pid):
    """The process and its descendants."""
    parents = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
            parents[int(d)] = int(s[s.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(c for c, pp in parents.items() if pp == p)
    return out


def ticks(pids):
    total = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                s = f.read()
            fields = s[s.rindex(")") + 2:].split()
            name = s[s.index("(") + 1:s.rindex(")")]
            total[(p, name)] = int(fields[11]) + int(fields[12])
        except (OSError, ValueError):
            pass
    return total


def memory(pids):
    pss = rss = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
        except OSError:
            pass
    return pss, rss


def summon(d, others, stale, limit=5.0):
    """Presses the hotkey and follows the new window until it stays unchanged for 600 ms; returns
    (mapped, content, drawn) in ms from the press, the window and its settled shot."""
    t0 = time.monotonic()
    d.press_hotkey()
    win = mapped = same_since = None
    frames = []
    while time.monotonic() - t0 < limit:
        now = time.monotonic()
        if win is None:
            for w in d.viewable_tops():
                if w in others:
                    continue
                shot = d.shot(w)
                if shot is not None:
                    win, mapped, same_since = w, now, now
                    frames.append((now, shot))
                    break
        else:
            shot = d.shot(win)
            if shot is None:
                break
            if shot[0] != frames[-1][1][0]:
                same_since = now
            frames.append((now, shot))
            if now - same_since > 0.6:
                break
        time.sleep(0.001)
    if win is None:
        return None
    final = frames[-1][1]
    drawn = frames[-1][0]
    for t, s in reversed(frames):
        if s[0] != final[0]:
            break
        drawn = t
    content = next((t for t, s in frames
                    if s[2] >= 8 and s[1] != (stale[1] if stale else None) and s[2] * 2 >= final[2]), drawn)
    return (mapped - t0) * 1000, (content - t0) * 1000, (drawn - t0) * 1000, win, final


def hide(d, win, limit=3.0):
    # A press right after a show can be taken for the same one: leave a human's pause.
    time.sleep(0.4)
    t0 = time.monotonic()
    d.press_hotkey()
    while time.monotonic() - t0 < limit:
        a = d.attrs(win)
        if a is None or a.map_state != IS_VIEWABLE:
            return True
        time.sleep(0.002)
    return False


def main():
    name, rounds, idle_s = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    cmd = sys.argv[sys.argv.index("--") + 1:]
    d = Display()
    others = set(d.viewable_tops())
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.environ.get("VERSUS_LOG", os.devnull), "a"))
    try:
        time.sleep(float(os.environ.get("VERSUS_READY_S", "0")))
        stale = None
        first = None
        deadline = time.monotonic() + 60
        while first is None and time.monotonic() < deadline:
            first = summon(d, others, stale)
            if first is None:
                time.sleep(0.2)
        if first is None:
            print(f"{name}: the window never came")
            return 1
        win = first[3]
        stale = first[4]
        hide(d, win)
        time.sleep(1.0)
        results = []
        for _ in range(rounds):
            r = summon(d, others, stale)
            if r is None:
                continue
            results.append(r)
            stale = r[4]
            time.sleep(0.3)
            hide(d, win)
            time.sleep(0.5)
        time.sleep(2)
        pids = tree(proc.pid)
        before = ticks(pids)
        cycles = 5
        for _ in range(cycles):
            r = summon(d, others, stale)
            if r:
                stale = r[4]
            hide(d, win)
            time.sleep(0.5)
        after = ticks(tree(proc.pid))
        cpu = sum(after.get(k, 0) - v for k, v in before.items()) / CLK_TCK / cycles
        time.sleep(3)
        pids = tree(proc.pid)
        pss, rss = memory(pids)
        before = ticks(pids)
        time.sleep(idle_s)
        after = ticks(tree(proc.pid))
        idle = {k[1]: after.get(k, 0) - v for k, v in before.items() if after.get(k, 0) - v}

        def med(i):
            return statistics.median(r[i] for r in results) if results else float("nan")
        print(f"{name}: first summon: mapped {first[0]:.0f} ms, content {first[1]:.0f} ms, drawn {first[2]:.0f} ms")
        print(f"{name}: later summons (median of {len(results)}): mapped {med(0):.0f} ms, content {med(1):.0f} ms, "
              f"drawn {med(2):.0f} ms")
        print(f"{name}: CPU per show and hide {cpu:.3f} s (all {len(pids)} processes)")
        print(f"{name}: idle {idle_s} s, panel hidden: {sum(idle.values())} ticks {idle or ''}")
        print(f"{name}: idle memory after one show: PSS {pss / 1024:.1f} MB, RSS {rss / 1024:.1f} MB")
        return 0
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    sys.exit(main())
