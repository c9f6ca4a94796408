#!/usr/bin/python3
"""CPU ticks of the program's whole process tree (web processes included) while it idles with its
panel hidden, per process and per thread, so that what still wakes is named. Run inside an X
session with a window manager (bench/idle_ticks.sh starts one).

Usage: idle_ticks.py NAME IDLE_S SETTLE_S [--show] -- COMMAND...
  The command is started, left SETTLE_S seconds to settle (with --show its panel is first summoned
  with the hotkey Ctrl+grave and hidden again), then its ticks are read over IDLE_S seconds."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import panel_versus as pv  # noqa: E402


def main():
    name, idle_s, settle_s = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    show = "--show" in sys.argv[4:sys.argv.index("--")]
    cmd = sys.argv[sys.argv.index("--") + 1:]
    d = pv.Display() if show else None
    others = set(d.viewable_tops()) if d else set()
    proc = pv.subprocess.Popen(cmd, stdout=pv.subprocess.DEVNULL,
                               stderr=open(os.environ.get("VERSUS_LOG", os.devnull), "a"))
    try:
        if show:
            first = None
            deadline = time.monotonic() + 60
            while first is None and time.monotonic() < deadline:
                first = pv.summon(d, others, None)
                if first is None:
                    time.sleep(0.2)
            if first is None:
                print(f"{name}: the window never came")
                return 1
            pv.hide(d, first[3])
        time.sleep(settle_s)
        pids = pv.tree(proc.pid)
        before = pv.thread_ticks(pids)
        time.sleep(idle_s)
        after = pv.thread_ticks(pv.tree(proc.pid))
        spent = {k: after.get(k, v) - v for k, v in before.items() if after.get(k, v) - v}
        spent.update({k: v for k, v in after.items() if k not in before and v})  # threads born meanwhile
        per_process = {}
        for (pid, _, pname, _), n in spent.items():  # keys: pid, tid, process, thread
            per_process[(pid, pname)] = per_process.get((pid, pname), 0) + n
        print(f"{name}: idle {idle_s} s, panel hidden{' after one show' if show else ''}: "
              f"{sum(spent.values())} ticks in {len(pids)} processes")
        for (pid, pname) in sorted({(k[0], k[2]) for k in before}):
            threads = sorted(((k[3] + (" (main)" if k[1] == pid else f" ({k[1]})"), n)
                              for k, n in spent.items() if k[0] == pid), key=lambda x: -x[1])
            detail = ", ".join(f"{t} {n}" for t, n in threads)
            print(f"  {pname} ({pid}): {per_process.get((pid, pname), 0)} ticks{'  [' + detail + ']' if detail else ''}")
        return 0
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except pv.subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    sys.exit(main())
