#!/usr/bin/python3
"""The settings page idle in the WebKitGTK engine of the program's windows (820 x 760, drawn without
GL compositing as where no GPU exists), over the tests' stand-in program (settings_shell.js, a LAN
host with a join request): the CPU ticks of IDLE_S seconds summed over this process and its web
processes, on the General page, and on the Sync page showing a pairing code with its QR code and
countdown; the threads that took the ticks follow each line. Each page bundle given runs in the same process one after the other, so that a bundle
with a change compares with one without it (git archive HEAD desktop/ui | tar -x -C DIR).
Scrollbars are plain ones, as the program gives the settings window; SETTINGS_OVERLAY_SCROLLBARS=1
keeps the toolkit's overlay scrollbars (the program's choice before).

Run under a private X server and session bus:
  dbus-run-session -- xvfb-run -a bench/settings_page_cpu.py IDLE_S NAME=UI_DIR [NAME=UI_DIR...]"""

import os
import sys


HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop", "ui", "tests"))
sys.path.insert(0, HERE)
import webkit_pages  # noqa: E402
import webkit_panel  # noqa: E402  (sets the drawing without GL compositing before WebKit loads)
from panel_versus import CLK_TCK, thread_report, thread_ticks, ticks, tree  # noqa: E402
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

SCENES = [
    ("general page", "settings.html?lan=host&page=general", "return Boolean(document.querySelector('.settings-page'));"),
    ("sync page with a pairing code", "settings.html?lan=host&page=sync", None),
]
SHOW_CODE = """
  const until = async (f) => { for (let i = 0; i < 200 && !f(); i++) await new Promise(r => setTimeout(r, 50)); };
  await until(() => document.querySelector('.device-row'));
  [...document.querySelectorAll('.btn-label')].find(b => b.textContent === 'Add device')?.click();
  await until(() => document.querySelector('svg.qr path'));
  return Boolean(document.querySelector('svg.qr path'));"""


def spin(seconds):
    """Runs the main loop for a while."""
    GLib.timeout_add(int(seconds * 1000), Gtk.main_quit)
    Gtk.main()


def main():
    idle_s = float(sys.argv[1])
    if os.environ.get("SETTINGS_OVERLAY_SCROLLBARS") != "1":
        Gtk.Settings.get_default().set_property("gtk-overlay-scrolling", False)
    context = WebKit2.WebContext.get_default()
    context.register_uri_scheme("zorvane-app", webkit_pages.serve)
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure("zorvane-app")
    security.register_uri_scheme_as_cors_enabled("zorvane-app")
    status = 0
    for arg in sys.argv[2:]:
        name, ui = arg.split("=", 1)
        webkit_pages.UI = os.path.realpath(ui)
        for scene, path, ready in SCENES:
            page = webkit_panel.Page("en")
            page.window.resize(820, 760)
            page.load(f"zorvane-app://localhost/{path}")
            try:
                page.wait("document.querySelector('.page-entry')", "the page")
                if not page.js(ready or SHOW_CODE):
                    raise AssertionError("the scene did not come up")
            except AssertionError as e:
                print(f"{name}: {scene}: {e}")
                status = 1
                page.window.destroy()
                continue
            spin(3)
            pids = tree(os.getpid())
            before = ticks(pids)
            threads_before = thread_ticks(pids)
            spin(idle_s)
            after = ticks(tree(os.getpid()))
            threads = thread_report(threads_before, thread_ticks(tree(os.getpid())), 1)
            by = {}
            for k, v in before.items():
                if after.get(k, v) - v:
                    by[k[1]] = by.get(k[1], 0) + after.get(k, v) - v
            total = sum(by.values())
            print(f"{name}: {scene}, idle {idle_s:.0f} s: {100 * total / CLK_TCK / idle_s:.2f} % CPU ({total} ticks {by or ''})")
            if threads:
                print("  by thread: " + ", ".join(f"{proc}/{thread} {round(s * CLK_TCK)}" for s, proc, thread in threads))
            page.window.destroy()
            spin(1)
    return status


if __name__ == "__main__":
    code = main()
    sys.stdout.flush()
    os._exit(code)  # WebKit's teardown at interpreter exit can crash; nothing is left to do
