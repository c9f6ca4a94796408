#!/usr/bin/python3
"""What one show and hide of the panel page costs in processor time, summed over this process and
its web processes, with the page drawn through GL compositing (the engine's choice) and without it
(what the program chooses where no GPU render node exists), in the same run: the real panel page in
a WebKitGTK window with the tests' stand-in program holding 10,000 rows; the window is shown, the
page told `panel_shown`, then `panel_will_hide`, hidden and told `panel_hidden`, as the program
does. Also the ticks of 30 s idle with the window hidden.
Run: dbus-run-session -- xvfb-run -a bench/panel_page_cost.py"""

import os
import subprocess
import sys

CYCLES = 10
IDLE_S = int(os.environ.get("COST_IDLE_S", "30"))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def tree_ticks():
    parents, stat = {}, {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2:].split()
        parents[int(d)] = int(fields[1])
        stat[int(d)] = int(fields[11]) + int(fields[12])
    todo, total = [os.getpid()], 0
    while todo:
        p = todo.pop()
        total += stat.get(p, 0)
        todo.extend(c for c, pp in parents.items() if pp == p)
    return total


def child(mode):
    # The tests' page module leaves compositing off unless told otherwise before it loads.
    os.environ["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1" if mode == "never" else "0"
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "ui", "tests"))
    import webkit_panel  # noqa: E402
    from gi.repository import GLib, WebKit2  # noqa: E402

    webkit_panel.register_schemes()
    page = webkit_panel.Page("en")
    policy = WebKit2.HardwareAccelerationPolicy.NEVER if mode == "never" else WebKit2.HardwareAccelerationPolicy.ALWAYS
    page.view.get_settings().set_hardware_acceleration_policy(policy)
    page.load("zorvane-app://localhost/panel.html?rows=10000")
    page.wait("document.querySelectorAll('.list .row').length >= 7", "the seeded rows")

    def pump(seconds):
        loop = GLib.MainLoop()
        GLib.timeout_add(int(seconds * 1000), loop.quit)
        loop.run()

    pump(2)
    epoch = 10
    before = tree_ticks()
    for _ in range(CYCLES):
        page.window.show_all()
        epoch += 1
        page.js(f"window.__zorvaneTest.emit('panel_shown', {{seq: {epoch}, passive: false, source: 'hotkey', epoch: {epoch}}}); return 1;")
        pump(0.4)
        page.js(f"window.__zorvaneTest.emit('panel_will_hide', {{seq: {epoch}, reason: 'hotkey', delayMs: 90, epoch: {epoch}}}); return 1;")
        pump(0.09)
        page.window.hide()
        epoch += 1
        page.js(f"window.__zorvaneTest.emit('panel_hidden', {{forPaste: false, seq: {epoch}, transient: false, epoch: {epoch}}}); return 1;")
        pump(0.5)
    cpu = (tree_ticks() - before) / CLK_TCK / CYCLES
    pump(3)
    before = tree_ticks()
    pump(IDLE_S)
    idle = tree_ticks() - before
    print(f"{mode:>6}: one show and hide {cpu:.3f} CPU-s (all processes); {IDLE_S} s hidden: {idle} ticks")
    sys.stdout.flush()
    os._exit(0)


def main():
    if len(sys.argv) > 1:
        child(sys.argv[1])
    for mode in ("always", "never"):
        subprocess.run([sys.executable, os.path.abspath(__file__), mode], check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
