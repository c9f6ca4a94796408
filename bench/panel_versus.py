#!/usr/bin/python3
"""The program's summoned window, pressed for with its real global hotkey (XTest), as
the X server sees it: press -> the window mapped, -> its list's content visible (the first painted
frame whose list area shows the settled frame's lines of text, whatever their opacity, as
desktop/e2e/first_frames.py reads them), -> fully drawn (the last change of the picture, a
search field's blinking caret left out); the first summon after start apart; the CPU time of one
show and hide and the CPU ticks of 30 s idle, both summed over the program's whole process tree
(web processes included); its PSS and RSS (smaps_rollup) idle after one show. Run inside an X
session with a window manager; bench/panel_show.sh --versus starts one and runs this for the
program, as it chooses to draw and with GL compositing forced. VERSUS_THREADS=1 also prints the CPU time of one
show and hide by process and thread name; VERSUS_FRAMES=1 prints each summon's frames.

Usage: panel_versus.py NAME ROUNDS IDLE_S -- COMMAND...   (the hotkey is Ctrl+grave; NAME labels
the lines; the command must start the program with its history already in place)"""

import contextlib
import ctypes
import ctypes.util
import hashlib
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "desktop", "e2e"))
from first_frames import all_black, grab, text_lines  # noqa: E402
from x11_ctypes import ERROR_HANDLER, IS_VIEWABLE, X, XTST, XWindowAttributes  # noqa: E402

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


def picture_digest(frame):
    """A digest of what the window shows, its top 60 rows (where a search field's caret blinks) and
    right-hand 16 px (where an overlay scrollbar fades on its own time) left out."""
    w, h, stride, data = frame
    keep = max(0, w - 16) * 4
    return hashlib.sha1(b"".join(data[y * stride:y * stride + keep] for y in range(min(60, h), h))).digest()


def colours(frame):
    """How many distinct colours a sample of the window's middle half holds."""
    w, h, stride, data = frame
    band = data[h // 4 * stride:h * 3 // 4 * stride]
    return len({band[i:i + 3] for i in range(0, len(band) - 3, 4 * 5)})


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


def thread_ticks(pids):
    """CPU ticks of every thread of the processes, by (process name, thread name)."""
    total = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                proc_name = f.read().strip()
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tids:
            try:
                with open(f"/proc/{p}/task/{t}/stat") as f:
                    s = f.read()
            except OSError:
                continue
            fields = s[s.rindex(")") + 2:].split()
            key = (p, int(t), proc_name, s[s.index("(") + 1:s.rindex(")")])
            total[key] = int(fields[11]) + int(fields[12])
    return total


def thread_report(before, after, cycles):
    """The threads that took CPU between two readings, per show and hide, by process and thread
    name (threads of one name summed), busiest first."""
    by_name = {}
    for k, v in after.items():
        d = v - before.get(k, 0)
        if d > 0:
            by_name[(k[2], k[3])] = by_name.get((k[2], k[3]), 0) + d
    return sorted(((d / CLK_TCK / cycles, proc, thread) for (proc, thread), d in by_name.items()), reverse=True)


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


def summon(d, others, analyse=True, limit=5.0):
    """Presses the hotkey and follows the new window until its picture (below the caret's rows)
    stays unchanged for 600 ms; returns (mapped, content, drawn) in ms from the press and the
    window. Content is the first painted frame whose list area shows the settled frame's lines of
    text, whatever their opacity (the settled list, within two lines: the last row may be cut),
    as first_frame_e2e reads it; without `analyse` only the map is timed."""
    t0 = time.monotonic()
    d.press_hotkey()
    win = mapped = None
    frames = []  # (time, digest, frame), one per change
    while time.monotonic() - t0 < limit:
        now = time.monotonic()
        if win is None:
            for w in d.viewable_tops():
                if w not in others:
                    win, mapped = w, now
                    break
            if win is None:
                time.sleep(0.0005)
                continue
        f = grab(d.dpy, win)
        if f is None:
            break
        digest = picture_digest(f)
        if not frames or digest != frames[-1][1]:
            frames.append((now, digest, f))
        elif now - frames[-1][0] > 0.6:
            break
    if win is None or not frames:
        return None
    drawn = frames[-1][0]
    content = drawn
    if analyse:
        final_lines, _ = text_lines(frames[-1][2])
        if os.environ.get("VERSUS_FRAMES"):
            print("  frames (ms from the press, lines of text): " + " ".join(
                f"{(t - t0) * 1000:.0f}:{'black' if all_black(f) else text_lines(f)[0]}" for t, _, f in frames))
        for t, _, f in frames:
            if all_black(f):
                continue
            lines, _ = text_lines(f)
            if (lines >= final_lines - 2) if final_lines > 2 else (lines == final_lines and colours(f) >= 8):
                content = t
                break
    return (mapped - t0) * 1000, (content - t0) * 1000, (drawn - t0) * 1000, win


def first_summon(d, others):
    """Summons until the window comes (the program may still be starting), for at most 60 s; None
    when it never does."""
    first = None
    deadline = time.monotonic() + 60
    while first is None and time.monotonic() < deadline:
        first = summon(d, others)
        if first is None:
            time.sleep(0.2)
    return first


def hide(d, win, limit=3.0):
    """Presses the hotkey again and waits for WIN, the window the summon mapped, to go. A window
    manager may give every show a frame of its own (openbox does): the window of an earlier summon
    is long gone by then."""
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


@contextlib.contextmanager
def program(cmd):
    """Runs the program for the length of the block (its errors to VERSUS_LOG), then ends it."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.environ.get("VERSUS_LOG", os.devnull), "a"))
    try:
        yield proc
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


def show_first(name, d, others):
    """After VERSUS_READY_S, summons the panel for the first time and hides it: the first summon's
    figures and window, or None (said) when no window came."""
    time.sleep(float(os.environ.get("VERSUS_READY_S", "0")))
    first = first_summon(d, others)
    if first is None:
        print(f"{name}: the window never came")
        return None
    hide(d, first[3])
    return first


def main():
    name, rounds, idle_s = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    cmd = sys.argv[sys.argv.index("--") + 1:]
    d = Display()
    others = set(d.viewable_tops())
    with program(cmd) as proc:
        first = show_first(name, d, others)
        if first is None:
            return 1
        time.sleep(1.0)
        results = []
        for _ in range(rounds):
            r = summon(d, others)
            if r is None:
                continue
            results.append(r)
            time.sleep(0.3)
            hide(d, r[3])
            time.sleep(0.5)
        time.sleep(2)
        pids = tree(proc.pid)
        before = ticks(pids)
        threads_before = thread_ticks(pids)
        cycles = 5
        for _ in range(cycles):
            r = summon(d, others, analyse=False)
            if r is not None:
                hide(d, r[3])
            time.sleep(0.5)
        after = ticks(tree(proc.pid))
        threads_after = thread_ticks(tree(proc.pid))
        cpu = sum(after.get(k, 0) - v for k, v in before.items()) / CLK_TCK / cycles
        time.sleep(float(os.environ.get("VERSUS_SETTLE_S", "3")))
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
        if os.environ.get("VERSUS_THREADS"):
            for secs, proc_name, thread in thread_report(threads_before, threads_after, cycles):
                print(f"{name}:   {secs:.3f} s  {proc_name} / {thread}")
        print(f"{name}: idle {idle_s} s, panel hidden: {sum(idle.values())} ticks {idle or ''}")
        print(f"{name}: idle memory after one show: PSS {pss / 1024:.1f} MB, RSS {rss / 1024:.1f} MB")
        return 0


if __name__ == "__main__":
    sys.exit(main())
