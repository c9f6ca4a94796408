#!/usr/bin/python3
"""What the settings and onboarding windows cost the real program, as the system sees it: the PSS of
the program's whole process tree (web processes included, smaps_rollup) before the settings window
opens, while it is open and idle, and after it is closed, twice over (closed, reopened, closed
again); the CPU ticks of IDLE_S seconds idle with the window open (on the General page, and on
the Sync page, long enough to scroll, and there once more with a pairing code shown: LAN sync
turned on and "Add device" pressed, from the keyboard), beside as long idle before it opened,
summed over the tree;
whether the web process the window brought is gone after the close; then the same memory figures
for the onboarding window. The settings window is opened from
the tray menu's "Settings…" (a right click on the docked icon), the onboarding window by a second
manual launch (the history was never onboarded), both closed with the window manager's close key
(Alt+F4). Run inside an X session with openbox; bench/settings_window.sh starts one.

Usage: settings_window.py NAME TRAY_HOST IDLE_S -- COMMAND...   (COMMAND starts the program quietly,
with ZORVANE_DATA_DIR and ZORVANE_LOG_DIR set; NAME labels the lines)"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from panel_versus import CLK_TCK, memory, ticks, tree  # noqa: E402

SETTLE_S = float(os.environ.get("SETTINGS_SETTLE_S", "5"))
WEB = "WebKitWebProces"  # the web process's name, as the kernel cuts it


class Failed(Exception):
    pass


def wait(what, limit, check):
    deadline = time.monotonic() + limit
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise Failed(f"timed out waiting for {what}")
        time.sleep(0.1)


def run(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout


def windows_named(pid, pattern):
    """The program's mapped windows whose title matches the pattern."""
    out = []
    for w in run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", pattern).split():
        if "IsViewable" in run("xwininfo", "-id", w):
            out.append(w)
    return out


def web_processes(pid):
    found = set()
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip() == WEB:
                    found.add(p)
        except OSError:
            pass
    return found


def logged(log, text):
    try:
        with open(log, errors="replace") as f:
            return f.read().count(text)
    except OSError:
        return 0


def tray_settings(pid):
    """The tray menu's second item, "Settings…"; again when no menu came up."""
    for _ in range(3):
        run("xdotool", "mousemove", "16", "16", "click", "3")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for w in run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "").split():
                if "POPUP_MENU" in run("xprop", "-id", w, "_NET_WM_WINDOW_TYPE"):
                    run("xdotool", "key", "Down", "Down", "Return")
                    return
            time.sleep(0.1)
        run("xdotool", "key", "Escape")
    raise Failed("the tray menu did not open")


def close_window(w):
    """The window manager's close key, pressed while the window has the focus, until it is gone."""
    deadline = time.monotonic() + 20
    while "IsViewable" in run("xwininfo", "-id", w):
        if time.monotonic() > deadline:
            raise Failed(f"window {w} did not close")
        run("xdotool", "windowactivate", "--sync", w)
        if run("xdotool", "getactivewindow").strip() == str(int(w, 0)):
            run("xdotool", "key", "alt+F4")
        time.sleep(0.3)


def from_sync_entry(w, *keys):
    """Clicks the page list's Sync entry (the fifth, below the sync card) and presses the keys."""
    run("xdotool", "windowactivate", "--sync", w)
    run("xdotool", "mousemove", "--window", w, "60", "241", "click", "1")
    run("xdotool", "mousemove", "1270", "1010")
    time.sleep(0.5)
    run("xdotool", "key", *keys)


def show_pairing_code(w, log):
    """LAN sync turned on (the Sync page's first control, "Turn on LAN sync"), its banner dismissed,
    then "Add device" (after the banner of a hosting problem, which shows where no advertising
    daemon runs); True once the code shows."""
    enabled = "peer: sync enabled"
    if not logged(log, enabled):
        from_sync_entry(w, "Tab", "Return")
        try:
            wait("LAN sync to be turned on", 20, lambda: logged(log, enabled))
        except Failed:
            return False
        time.sleep(2)
        from_sync_entry(w, "Tab", "Return")
        time.sleep(1)
    from_sync_entry(w, *["Tab"] * (2 if logged(log, "advertising failed") else 1), "Return")
    try:
        wait("a pairing code", 10, lambda: logged(log, "started (code shown)"))
        return True
    except Failed:
        return False


def pss_mb(pid):
    """The tree's PSS in MB, and its parts by process name."""
    parts = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        parts[name] = parts.get(name, 0) + memory([p])[0] / 1024
    return sum(parts.values()), " ".join(f"{k} {v:.0f}" for k, v in sorted(parts.items()))


def idle_cpu(pid, seconds):
    """Percent of one CPU over `seconds`, and the ticks by process name."""
    pids = tree(pid)
    before = ticks(pids)
    time.sleep(seconds)
    after = ticks(tree(pid))
    by_name = {}
    for k, v in before.items():
        d = after.get(k, v) - v
        if d:
            by_name[k[1]] = by_name.get(k[1], 0) + d
    total = sum(by_name.values())
    return 100.0 * total / CLK_TCK / seconds, total, by_name


def open_window(name, pid, log, opener, pattern, marker):
    webs = web_processes(pid)
    seen = logged(log, marker) if marker else 0
    opener()
    if marker:
        wait(f"{name} to be made", 30, lambda: logged(log, marker) > seen)
    w = wait(f"{name} to map", 30, lambda: windows_named(pid, pattern))[0]
    new = wait(f"{name}'s web process", 30, lambda: web_processes(pid) - webs)
    time.sleep(SETTLE_S)
    return w, new


def closed(pid, w, new):
    close_window(w)
    # A closed window's web process ends on its own time: wait for it a while, and say so if not.
    deadline = time.monotonic() + 20
    while new & web_processes(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(SETTLE_S)
    return not (new & web_processes(pid))


def main():
    name, host, idle_s = sys.argv[1], sys.argv[2], int(sys.argv[3])
    cmd = sys.argv[sys.argv.index("--") + 1:]
    log = os.path.join(os.environ["ZORVANE_LOG_DIR"], "zorvane.log")
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.environ.get("SETTINGS_LOG", os.devnull), "a"))
    tray = None
    try:
        # The tray host comes once the program's tray is up, so that the icon docks once.
        wait("the program's tray", 60, lambda: logged(log, "[INFO] system tray initialized"))
        tray = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if tray.stdout.readline().strip() != "ready":
            raise Failed("the tray host did not start")
        if not tray.stdout.readline().startswith("docked"):
            raise Failed("the tray icon did not dock")

        # The icon answers clicks once it has drawn its picture.
        def drawn():
            tray.stdin.write("pixel 16 4\n")
            tray.stdin.flush()
            colour = tray.stdout.readline().split()[-1]
            return colour not in ("000000", "none")
        wait("the tray icon's picture", 30, drawn)
        wait("the summon hotkey", 60, lambda: logged(log, "[INFO] global hotkey registered"))
        time.sleep(SETTLE_S)
        pid = proc.pid

        base, n = pss_mb(pid)
        base_cpu, base_ticks, base_by = idle_cpu(pid, idle_s)
        print(f"{name}: before the settings window: PSS {base:.1f} MB ({n}); "
              f"idle {idle_s} s: {base_cpu:.2f} % CPU ({base_ticks} ticks {base_by or ''})")

        settings = lambda: open_window("the settings window", pid, log, lambda: tray_settings(pid),  # noqa: E731
                                       "^Zorvane Settings$", "[INFO] created and opened settings window")
        for cycle in ("first", "reopened"):
            w, new = settings()
            now, n = pss_mb(pid)
            line = f"{name}: settings open ({cycle}): PSS {now:.1f} MB (+{now - base:.1f}, {n})"
            if cycle == "first":
                cpu, t, by = idle_cpu(pid, idle_s)
                line += f"; idle {idle_s} s on General: {cpu:.2f} % CPU ({t} ticks {by or ''})"
                # The sidebar's sync card, the first control, opens the Sync page, which scrolls.
                run("xdotool", "windowactivate", "--sync", w)
                run("xdotool", "key", "Tab", "Return")
                time.sleep(SETTLE_S)
                cpu, t, by = idle_cpu(pid, idle_s)
                line += f"; on Sync: {cpu:.2f} % CPU ({t} ticks {by or ''})"
                if show_pairing_code(w, log):
                    time.sleep(SETTLE_S)
                    cpu, t, by = idle_cpu(pid, idle_s)
                    line += f"; on Sync with a pairing code: {cpu:.2f} % CPU ({t} ticks {by or ''})"
                else:
                    line += "; no pairing code could be shown"
            print(line)
            gone = closed(pid, w, new)
            now, n = pss_mb(pid)
            print(f"{name}: settings closed ({cycle}): PSS {now:.1f} MB ({now - base:+.1f}, "
                  f"{100 * (now - base) / base:+.1f} % of before); its web process {sorted(new)} "
                  f"{'gone' if gone else 'still running'} ({n})")

        # A manual launch of a history never onboarded opens the onboarding window.
        before, _ = pss_mb(pid)
        w, new = open_window("the onboarding window", pid, log,
                             lambda: subprocess.run(cmd[:1], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                    timeout=60),
                             "^Zorvane$", None)
        now, n = pss_mb(pid)
        print(f"{name}: onboarding open: PSS {now:.1f} MB (+{now - before:.1f}, {n})")
        gone = closed(pid, w, new)
        now, n = pss_mb(pid)
        print(f"{name}: onboarding closed: PSS {now:.1f} MB ({now - before:+.1f}, "
              f"{100 * (now - before) / before:+.1f} % of before); its web process {sorted(new)} "
              f"{'gone' if gone else 'still running'} ({n})")
        return 0
    except Failed as e:
        print(f"{name}: {e} (log: {log})")
        return 1
    finally:
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
        if tray is not None:
            try:
                tray.stdin.write("quit\n")
                tray.stdin.flush()
                tray.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                tray.kill()


if __name__ == "__main__":
    sys.exit(main())
