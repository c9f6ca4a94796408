#!/usr/bin/python3
# Saves what an X window shows as a PNG and prints "DIGEST COLOURS": a digest of its pixels and how
# many distinct colours they hold, so a caller can wait for a page to have drawn (a blank page has
# one or two colours) or to have changed. Debian's Python with GObject introspection (python3-gi).
# The digest leaves out the top SKIP rows (0 unless given), where a blinking caret would change it.
# Usage: window_shot.py WINDOW_ID OUT.png [SKIP]
import hashlib
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402


def main():
    xid, out = int(sys.argv[1], 0), sys.argv[2]
    skip = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    display = Gdk.Display.get_default()
    if display is None:
        print("no display", file=sys.stderr)
        return 1
    window = GdkX11.X11Window.foreign_new_for_display(display, xid)
    if window is None:
        print("no window %s" % sys.argv[1], file=sys.stderr)
        return 1
    shot = Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())
    if shot is None:
        print("window %s is not viewable" % sys.argv[1], file=sys.stderr)
        return 1
    shot.savev(out, "png", [], [])
    pixels = shot.get_pixels()
    step = shot.get_n_channels()
    colours = {pixels[i:i + 3] for i in range(0, len(pixels) - 2, step * 7)}
    below = pixels[min(skip, shot.get_height()) * shot.get_rowstride():]
    print(hashlib.sha256(below).hexdigest()[:16], len(colours))
    return 0


if __name__ == "__main__":
    sys.exit(main())
