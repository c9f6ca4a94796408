"""Which face a page draws "…" and "“" with, in the WebKitGTK engine of the program's windows.

A CJK face draws these marks full-width with the dots centred, so English text must take them
from a Latin face and Chinese text from a CJK face. The probe draws each mark in the page's own
font (inherited from the page's body) and in each installed reference face, one cell each, black
on white above the page; a snapshot of the view then tells by the pixels which face the page used.
"""
import json
import subprocess

# fontconfig family names by script. Debian's default fonts give DejaVu Sans and WenQuanYi Micro
# Hei, which scripts/setup installs.
LATIN_FACES = ["Cantarell", "Noto Sans", "DejaVu Sans", "Liberation Sans"]
CJK_FACES = ["Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei", "WenQuanYi Zen Hei"]
MARKS = ["\u2026", "\u201c"]
CELL = 64

SCRIPT = """
  const until = async (f) => { for (let i = 0; i < 100 && !f(); i++) await new Promise(r => setTimeout(r, 50)); };
  await until(() => document.querySelector(READY) && document.documentElement.lang === LANG);
  await document.fonts.ready;
  const perRow = Math.max(1, Math.floor(window.innerWidth / CELL));
  const faces = ['page', ...FACES];
  const count = MARKS.length * faces.length;
  const board = document.createElement('div');
  board.style.cssText = `position:fixed;left:0;top:0;z-index:2147483647;width:${Math.min(count, perRow) * CELL}px;`
    + `height:${Math.ceil(count / perRow) * CELL}px;background:#fff;color:#000;font-size:44px;line-height:CELLpx;`;
  const cells = {};
  MARKS.forEach((mark, m) => faces.forEach((face, f) => {
    const i = m * faces.length + f;
    const [x, y] = [(i % perRow) * CELL, Math.floor(i / perRow) * CELL];
    const cell = document.createElement('span');
    cell.textContent = mark;
    cell.style.cssText = `position:absolute;left:${x}px;top:${y}px;width:CELLpx;height:CELLpx;overflow:hidden;background:#fff;`;
    if (face !== 'page') cell.style.fontFamily = JSON.stringify(face);
    board.append(cell);
    cells[`${mark} ${face}`] = [x, y];
  }));
  document.body.append(board);
  await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
  return { lang: document.documentElement.lang, family: getComputedStyle(document.body).fontFamily, cells };
"""


def installed_faces():
    out = subprocess.run(["fc-list", ":", "family"], capture_output=True, text=True, check=True).stdout
    names = {n.strip() for line in out.splitlines() for n in line.split(",")}
    return [f for f in LATIN_FACES if f in names], [f for f in CJK_FACES if f in names]


class FontProbe:
    """`script`: an async function body to run once the page is drawn (`ready` is a selector of
    what must be there first); `problems(answer, surface)`: what is wrong in the snapshot taken
    after it, as texts (none when each mark is drawn by a face of the page's script)."""

    def __init__(self, locale, ready):
        self.locale = locale
        self.latin, self.cjk = installed_faces()
        self.faces = self.latin + self.cjk
        self.script = (SCRIPT.replace("READY", json.dumps(ready)).replace("LANG", json.dumps(locale))
                       .replace("MARKS", json.dumps(MARKS)).replace("FACES", json.dumps(self.faces)).replace("CELL", str(CELL)))

    def problems(self, answer, surface):
        if not self.latin or not self.cjk:
            return [f"needs a Latin face of {LATIN_FACES} and a CJK face of {CJK_FACES} (scripts/setup installs them)"]
        data, stride = surface.get_data(), surface.get_stride()

        def crop(key):
            x, y = answer["cells"][key]
            return b"".join(bytes(data[(y + r) * stride + x * 4:(y + r) * stride + (x + CELL) * 4]) for r in range(CELL))

        want, other = (self.latin, self.cjk) if self.locale == "en" else (self.cjk, self.latin)
        out = []
        for mark in MARKS:
            page = crop(f"{mark} page")
            like = [f for f in self.faces if page == crop(f"{mark} {f}")]
            if not any(f in want for f in like) or any(f in other for f in like):
                out.append(f"{mark!r} in {self.locale} is drawn like {like or 'no reference face'}, not by one of {want} "
                           f"(font list: {answer['family']})")
        return out
