#!/usr/bin/python3
# Presses a global hotkey (XTest) and records what an X window shows from the moment it maps: every
# frame the X server holds for it, read as fast as the server answers, until the picture has stayed
# the same for SETTLE_MS (the right-hand 16 px, where an overlay scrollbar fades on its own time,
# and the top SKIP rows, where a caret blinks, left out). Each distinct frame is saved as
# OUT_DIR/PREFIX-NN.png and described on one line of stdout:
#   frame N MS BLACK LINES TOPW
# MS from the map; BLACK 1 when every pixel is black (the window is mapped but its program has not
# painted it yet); LINES the lines of text in the list area (below the top fifth, between x 60 and
# the right-hand 40 px: row titles and meta lines, two per row), whatever their opacity; TOPW the
# right end of the topmost of those lines (the first row's title), -1 without one. The last line is
# "final LINES TOPW" for the settled frame; a line "mapped MS" before the frames gives the time from
# the press to the map. Debian's Python with ctypes and GObject introspection.
# Usage: first_frames.py WINDOW_ID OUT_DIR PREFIX [SKIP] [SETTLE_MS] [KEYS]
#   KEYS: the hotkey as X keysym names joined with "+", default Control_L+grave.
import ctypes
import ctypes.util
import os
import sys
import time

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from x11_ctypes import ERROR_HANDLER, IS_VIEWABLE, X, XTST, ZPIXMAP, XImage, XWindowAttributes  # noqa: E402


def grab(dpy, win):
    """(width, height, stride, BGRX bytes) of what the window shows, or None when it is not viewable."""
    a = XWindowAttributes()
    if not X.XGetWindowAttributes(dpy, win, ctypes.byref(a)) or a.map_state != IS_VIEWABLE:
        return None
    img = X.XGetImage(dpy, win, 0, 0, a.width, a.height, 0xFFFFFFFF, ZPIXMAP)
    if not img:
        return None
    im = ctypes.cast(img, ctypes.POINTER(XImage)).contents
    out = (im.width, im.height, im.bytes_per_line, ctypes.string_at(im.data, im.bytes_per_line * im.height))
    X.XDestroyImage(ctypes.c_void_p(img))
    return out


def same(a, b, skip):
    """Whether two frames show the same, the top SKIP rows and the right-hand 16 px left out."""
    w, h, stride, da = a
    db = b[3]
    if a[:3] != b[:3]:
        return False
    keep = max(0, w - 16) * 4
    return all(da[y * stride:y * stride + keep] == db[y * stride:y * stride + keep] for y in range(skip, h))


def all_black(frame):
    w, h, stride, data = frame
    return all(not any(data[y * stride:y * stride + w * 4]) for y in range(h))


def luma(data, i):
    return (data[i + 2] * 3 + data[i + 1] * 6 + data[i] * 1) // 10


def text_lines(frame):
    """(number of text lines, right end of the topmost) in the list area. A pixel is ink when its
    brightness is more than 40 of 255 away from the area's most common one (the panel's surface)."""
    w, h, stride, data = frame
    x0, x1, y0, y1 = 60, max(61, w - 40), h // 5, h * 9 // 10
    counts = {}
    for y in range(y0, y1, 3):
        for x in range(x0, x1, 3):
            v = luma(data, y * stride + x * 4)
            counts[v] = counts.get(v, 0) + 1
    surface = max(counts, key=counts.get)
    lines, top_end, run, gap = 0, -1, 0, 0
    first_rows = []
    for y in range(y0, y1):
        row = y * stride
        ink = [x for x in range(x0, x1) if abs(luma(data, row + x * 4) - surface) > 40]
        if len(ink) >= 3:
            if run == 0:
                lines += 1
            run, gap = run + 1, 0
            if lines == 1:
                first_rows.append(max(ink))
        elif run:
            gap += 1
            if gap >= 2:
                run = 0
    if first_rows:
        top_end = max(first_rows)
    return lines, top_end


def save_png(frame, path):
    w, h, stride, data = frame
    rgb = bytearray(w * h * 3)
    for y in range(h):
        row = data[y * stride:y * stride + w * 4]
        out = y * w * 3
        rgb[out:out + w * 3:3] = row[2::4]
        rgb[out + 1:out + w * 3:3] = row[1::4]
        rgb[out + 2:out + w * 3:3] = row[0::4]
    pix = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgb)), GdkPixbuf.Colorspace.RGB, False, 8, w, h, w * 3)
    pix.savev(path, "png", [], [])


def main():
    win, out_dir, prefix = int(sys.argv[1], 0), sys.argv[2], sys.argv[3]
    skip = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    settle = (int(sys.argv[5]) if len(sys.argv) > 5 else 800) / 1000
    keys = (sys.argv[6] if len(sys.argv) > 6 else "Control_L+grave").split("+")
    dpy = X.XOpenDisplay(None)
    if not dpy:
        print("no X display", file=sys.stderr)
        return 1
    X.XSetErrorHandler(ctypes.cast(ERROR_HANDLER, ctypes.c_void_p))
    codes = [X.XKeysymToKeycode(dpy, X.XStringToKeysym(k.encode())) for k in keys]
    if grab(dpy, win) is not None:
        print("the window is mapped before the press", file=sys.stderr)
        return 1
    for c in codes:
        XTST.XTestFakeKeyEvent(dpy, c, 1, 0)
    for c in reversed(codes):
        XTST.XTestFakeKeyEvent(dpy, c, 0, 0)
    X.XSync(dpy, 0)
    t0 = time.monotonic()
    frames = []  # (seconds from the map, frame), one per change
    mapped_at = None
    while True:
        now = time.monotonic()
        f = grab(dpy, win)
        if f is None:
            if mapped_at is not None:
                break  # hidden again
            if now - t0 > 20:
                print("the window did not map", file=sys.stderr)
                return 1
            time.sleep(0.0005)
            continue
        if mapped_at is None:
            mapped_at = now
        if not frames or not same(f, frames[-1][1], skip):
            frames.append((now - mapped_at, f))
        elif now - mapped_at - frames[-1][0] > settle:
            break
        if now - mapped_at > 15:
            break
    os.makedirs(out_dir, exist_ok=True)
    print("mapped %.1f" % ((mapped_at - t0) * 1000))
    for n, (t, f) in enumerate(frames):
        save_png(f, os.path.join(out_dir, "%s-%02d.png" % (prefix, n)))
        print("frame %d %.1f %d %d %d" % ((n, t * 1000, all_black(f)) + text_lines(f)))
    print("final %d %d" % text_lines(frames[-1][1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
