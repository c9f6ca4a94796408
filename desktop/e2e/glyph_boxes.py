#!/usr/bin/python3
# Counts the missing-glyph boxes in a screenshot of a page: the hollow rectangles, taller than
# wide and of a letter's size, that a font draws for a character it lacks (its ".notdef" glyph).
# Dark text on a light page: each connected run of dark pixels is one glyph (or part of one); a
# box is one whose outline is nearly all dark and whose inside is nearly all light. A CJK glyph
# like "口" is as wide as it is tall and does not count. Prints the count.
# Usage: glyph_boxes.py count SHOT.png
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

DARK = 200  # luminance below which a pixel is ink (the boxes' sides are drawn light)


def ink_mask(path):
    shot = GdkPixbuf.Pixbuf.new_from_file(path)
    w, h, n, stride = shot.get_width(), shot.get_height(), shot.get_n_channels(), shot.get_rowstride()
    px = shot.get_pixels()
    ink = bytearray(w * h)
    for y in range(h):
        row = y * stride
        for x in range(w):
            i = row + x * n
            if px[i] * 299 + px[i + 1] * 587 + px[i + 2] * 114 < DARK * 1000:
                ink[y * w + x] = 1
    return ink, w, h


def components(ink, w, h):
    seen = bytearray(w * h)
    for start in range(w * h):
        if not ink[start] or seen[start]:
            continue
        seen[start] = 1
        stack, cells = [start], []
        while stack:
            c = stack.pop()
            cells.append(c)
            cx, cy = c % w, c // w
            for nx, ny in ((cx - 1, cy), (cx + 1, cy), (cx, cy - 1), (cx, cy + 1)):
                if 0 <= nx < w and 0 <= ny < h:
                    k = ny * w + nx
                    if ink[k] and not seen[k]:
                        seen[k] = 1
                        stack.append(k)
        yield cells


def is_box(cells, w):
    xs = [c % w for c in cells]
    ys = [c // w for c in cells]
    x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
    bw, bh = x1 - x0 + 1, y1 - y0 + 1
    if not (4 <= bw <= 24 and 8 <= bh <= 36 and bh >= 1.25 * bw):
        return False
    on = set(cells)
    def covered(points):
        points = list(points)
        return sum(1 for p in points if p in on) >= 0.85 * len(points)
    edges = (
        covered(y0 * w + x for x in range(x0, x1 + 1)),
        covered(y1 * w + x for x in range(x0, x1 + 1)),
        covered(y * w + x0 for y in range(y0, y1 + 1)),
        covered(y * w + x1 for y in range(y0, y1 + 1)),
    )
    if not all(edges):
        return False
    inside = [y * w + x for y in range(y0 + 2, y1 - 1) for x in range(x0 + 2, x1 - 1)]
    return bool(inside) and sum(1 for p in inside if p in on) <= 0.1 * len(inside)


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "count":
        print("usage: glyph_boxes.py count SHOT.png", file=sys.stderr)
        return 2
    ink, w, h = ink_mask(sys.argv[2])
    print(sum(1 for cells in components(ink, w, h) if is_box(cells, w)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
