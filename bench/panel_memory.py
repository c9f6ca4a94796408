#!/usr/bin/python3
"""Where the program's memory is while it waits: the PSS of each of its processes (the
program, its web and network processes) split by kind of mapping (malloc heap and other
anonymous memory, JIT code, fonts, GL and shared-memory surfaces, the history's database map,
libraries, other files), read from /proc/PID/smaps, and the physical pages all of them hold
resident, each counted once (from /proc/PID/pagemap, as root). Taken after one show and a rest,
and after 16 summons, both right away and after a rest. Run inside an X session with a window manager;
bench/panel_memory.sh starts one and runs this for the program at a few history sizes.

Usage: panel_memory.py NAME REST_S -- COMMAND...   (the hotkey is Ctrl+grave)"""

import array
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from panel_versus import Display, hide, program, show_first, summon, tree  # noqa: E402

KINDS = ("heap", "anon", "jit", "stack", "fonts", "surfaces", "database", "libraries", "files")


def kind_of(path, perms):
    if path == "[heap]":
        return "heap"
    if path in ("[stack]",) or path.startswith("[stack:"):
        return "stack"
    if path == "" or path.startswith("[anon"):
        # The JavaScript engine's executable pool is anonymous memory it may execute.
        return "jit" if "x" in perms else "anon"
    if path.startswith("[") or path.startswith("/memfd:") or path.startswith("/dev/shm") \
            or path.startswith("/SYSV") or path.startswith("/dev/dri") or "(deleted)" in path:
        return "surfaces" if not path.startswith("[") else "anon"
    if "/fonts/" in path or path.endswith((".ttf", ".otf", ".pcf.gz", ".ttc", ".woff2")) or "fontconfig" in path:
        return "fonts"
    if ".db" in path or path.endswith(("-shm", "-wal")):
        return "database"
    if ".so" in path or path.endswith(("WebKitWebProcess", "WebKitNetworkProcess", "/zorvane")):
        return "libraries"
    return "files"


def smaps(pid, files=None, resident=None):
    """PSS in kB by kind of mapping (and by file into `files`, when given), and the private part;
    the address ranges that hold resident pages are added to `resident`, when given."""
    out = dict.fromkeys(KINDS, 0)
    private = 0
    path = perms = ""
    span = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split(None, 1)[0]
                if "-" in head and not head.endswith(":"):
                    parts = line.split(None, 5)
                    span = tuple(int(x, 16) for x in parts[0].split("-"))
                    perms = parts[1]
                    path = parts[5].strip() if len(parts) > 5 else ""
                elif head == "Rss:":
                    if resident is not None and int(line.split()[1]) > 0 and span[0] < 1 << 47:
                        resident.append(span)
                elif head == "Pss:":
                    kb = int(line.split()[1])
                    out[kind_of(path, perms)] += kb
                    if files is not None and path.startswith("/"):
                        files[path] = files.get(path, 0) + kb
                elif head in ("Private_Clean:", "Private_Dirty:"):
                    private += int(line.split()[1])
    except OSError:
        return None
    return out, private


def resident_pages(pid, spans, pages):
    """Adds the physical pages the process has resident in `spans` to `pages`; False where they
    cannot be read (their frame numbers need root)."""
    present, frame_bits = 1 << 63, (1 << 55) - 1
    seen = False
    try:
        with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            for start, end in spans:
                pagemap.seek(start // 4096 * 8)
                entries = array.array("Q", pagemap.read((end - start) // 4096 * 8))
                frames = {e & frame_bits for e in entries if e & present}
                frames.discard(0)
                seen = seen or bool(frames)
                pages |= frames
    except OSError:
        return False
    return seen


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def report(name, when, root):
    total = total_private = 0
    rows = []
    pages = set()
    readable = True
    for p in tree(root):
        files = {} if os.environ.get("MEMORY_FILES") else None
        spans = []
        r = smaps(p, files, spans)
        if r is None or sum(r[0].values()) == 0:
            continue
        readable = resident_pages(p, spans, pages) and readable
        k, private = r
        s = sum(k.values())
        total += s
        total_private += private
        rows.append((comm(p), s, private, k, files))
    # PSS shares a library's pages with every process on the machine that maps it, so it moves with
    # whatever else runs; the processes' resident pages, each counted once, do not.
    own = f", resident once {len(pages) * 4 / 1024:.1f} MB" if readable else ""
    print(f"{name}: {when}: PSS {total / 1024:.1f} MB (private {total_private / 1024:.1f} MB{own})")
    for proc_name, s, private, k, files in sorted(rows, key=lambda r: -r[1]):
        split = " ".join(f"{kind} {v / 1024:.1f}" for kind, v in k.items() if v >= 512)
        print(f"{name}:   {proc_name:<22} {s / 1024:6.1f} MB, private {private / 1024:5.1f}  ({split})")
        for path, kb in sorted((files or {}).items(), key=lambda f: -f[1])[:15]:
            print(f"{name}:       {kb / 1024:6.1f} MB  {path}")
    return total


def main():
    name, rest = sys.argv[1], float(sys.argv[2])
    cmd = sys.argv[sys.argv.index("--") + 1:]
    d = Display()
    others = set(d.viewable_tops())
    with program(cmd) as proc:
        first = show_first(name, d, others)
        if first is None:
            return 1
        win = first[3]
        time.sleep(rest)
        report(name, f"one show, {rest:.0f} s rest", proc.pid)
        for _ in range(15):
            summon(d, others, analyse=False)
            hide(d, win)
            time.sleep(0.3)
        report(name, "right after 16 summons", proc.pid)
        time.sleep(rest)
        report(name, f"16 summons, {rest:.0f} s rest", proc.pid)
        return 0


if __name__ == "__main__":
    sys.exit(main())
