#!/usr/bin/python3
"""The panel page in a real WebKitGTK view with the tests' stand-in program holding 100,000 rows:
from a hide-and-show cycle (the hide resets the view and queries its first 50 rows) to those rows
drawn, against the stand-in's own `query` round trip in the same run (median, p95).
Run: dbus-run-session -- xvfb-run -a bench/panel_page_webkit_bench.py"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "ui", "tests"))
import webkit_panel  # noqa: E402

ROWS = 100_000
CYCLES = 30


def pct(xs, p):
    s = sorted(xs)
    return s[min(len(s) - 1, int(p / 100 * len(s)))]


def main():
    webkit_panel.register_schemes()
    page = webkit_panel.Page("en")
    page.load(f"zorvane-app://localhost/panel.html?rows={ROWS}")
    page.wait("document.querySelectorAll('.list .row').length >= 7", "the seeded rows")
    results = page.js(f"""
      const out = [];
      let epoch = 10;
      const drawn = (before) => new Promise((resolve) => {{
        const check = () => {{
          const q = window.__zorvaneTest.calls.slice(before).find((c) => c.name === 'query' && c.args.limit === 50 && c.done);
          if (q && document.querySelectorAll('.list .row').length >= 12) {{ resolve({{ t: performance.now(), q }}); return true; }}
          return false;
        }};
        if (check()) return;
        const mo = new MutationObserver(() => {{ if (check()) mo.disconnect(); }});
        mo.observe(document.querySelector('.list-inner'), {{ childList: true, subtree: true }});
      }});
      for (let i = 0; i < {CYCLES}; i += 1) {{
        const search = document.getElementById('search');
        search.value = 'Row';
        search.dispatchEvent(new InputEvent('input', {{ bubbles: true }}));
        await new Promise((r) => setTimeout(r, 30));
        const before = window.__zorvaneTest.calls.length;
        const t0 = performance.now();
        window.__zorvaneTest.emit('panel_hidden', {{ forPaste: false, seq: epoch, transient: false, epoch }});
        epoch += 1;
        window.__zorvaneTest.emit('panel_shown', {{ seq: epoch, passive: false, source: 'hotkey', epoch }});
        const {{ t, q }} = await drawn(before);
        out.push({{ total: t - t0, query: q.done - q.at, after: t - q.done }});
        await new Promise((r) => requestAnimationFrame(() => r()));
      }}
      return out;
    """)
    for key, label in (("total", "hide and show to the first rows drawn"), ("query", "stand-in query round trip"),
                       ("after", "drawn after the query answer")):
        xs = [r[key] for r in results]
        print(f"{label}: median {statistics.median(xs):.2f} ms, p95 {pct(xs, 95):.2f} ms")
    return 0


if __name__ == "__main__":
    code = main()
    sys.stdout.flush()
    os._exit(code)
