#!/usr/bin/env bash
# The real program on a history with one damaged page, on a private X server and session bus with
# a notification service (notify_service.py). A seeded history of 3,000 items has one page
# overwritten with random bytes, the page named by the first argument:
#   items_middle_leaf        the middle leaf page of `items` (found with dbstat)
#   items_last_leaf          the last leaf page of `items`, where new rows go
#   items_root               the root page of `items`, on the way to every row
#   recent_index_first_leaf  the first leaf page of `idx_items_recent`, where new rows' entries go
#   bodies_middle_leaf       the middle leaf page of `item_bodies`
#   kv_page                  the one page of `kv`, under the settings, the schema version and the
#                            hash keys: the program starts with the default settings held in memory
# The history is seeded once; then, in English and in Chinese in turn, the program is started
# quietly on a copy of the damaged file. It must
#   - still be running 8 s after its start;
#   - tell the user once, by a notification naming the history file, and log the file;
#   - record three new copies made with xclip or, where the damage is where new rows go, tell the
#     user once that new copies are not being saved (naming the file, and saying how to have them
#     saved again);
#   - end with code 0 on SIGTERM;
#   - leave the damaged page as the test wrote it and every other leaf page of `items` but the
#     last (where new rows go) byte for byte as it was: nothing is repaired, deleted or replaced.
# With the root page of `items` damaged, the panel summoned by its hotkey pastes its newest item (the
# program's own window is no paste target: copied only) and the clipboard holds that item's text.
# Then the pages' own commands run on another copy (zorvane-ipc), in English and in Chinese: the
# panel's list, read page by page as the panel scrolls, reaches the oldest readable item and holds
# every item whose text reads from its row or its body (and nothing when none reads, with the damage
# as the error); the export writes every item whose text reads from its row or its body and says
# how many could not be read; a paste reads (get_payload) exactly the texts the export holds; a
# clear that fails answers with the store's own text and removes nothing.
# With PAGE full_disk nothing is damaged: in each language the program runs on a new history in a
# small tmpfs of its own (in a mount namespace of the test's own, root only; left out otherwise and
# said so). The disk is filled to its last byte twice, and freed after each time. Copies made while
# it is full (texts, and an image first at the second fill) are not recorded, and the user is told
# once each time it fills, by a notification in the UI's language naming the history's folder, that
# new copies are not being saved; a copy made once space is freed is recorded; the program ends with
# code 0 on SIGTERM.
# Every wait is bounded.
# Usage: damaged_history_e2e.sh PAGE /path/to/zorvane /path/to/zorvane_seed_history /path/to/zorvane-ipc
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" "damaged_history_$1" Xvfb dbus-run-session xclip xdotool xwininfo xprop xmessage openbox \
    sqlite3 dd cmp gnome-keyring-daemon /usr/bin/python3 -- "$1" "$(realpath "$2")" "$(realpath "$3")" "$(realpath "$4")"
fi

PAGE="$2" ZORVANE="$3" SEED="$4" IPC="$5" T="$6"
HERE="$(dirname "$(realpath "$0")")"
# The full disk's tmpfs lives in a mount namespace of this script's own: it goes with the script's
# last process, whatever ends the run.
if [[ "$PAGE" == full_disk && -z "${ZORVANE_E2E_MOUNT_NS:-}" ]]; then
  if [[ "$(id -u)" != 0 ]] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "damaged_history_e2e[$PAGE]: left out: needs root and a mount namespace"
    exit 0
  fi
  exec env ZORVANE_E2E_MOUNT_NS=1 unshare -m --propagation private "$0" "$@"
fi
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
program_session en

UI=""
PID=""
VERDICT=""
fail() {
  VERDICT=fail
  echo "damaged_history_e2e[$PAGE${UI:+ $UI}]: FAIL: $*"
  if [[ -n "$PID" ]] && kill -0 "$PID" 2>/dev/null; then
    echo "--- the program's stacks"
    dump_stacks "$PID"
    kill -KILL "$PID" 2>/dev/null || true
  fi
  for f in "$LOG" "$T"/*.err "$T"/*.out; do [[ -f "$f" ]] && { echo "--- $f"; tail -n 80 "$f"; }; done
  exit 1
}
trap 'rc=$?; cleanup_inner; if ((rc != 0)) && [[ -z "$VERDICT" ]]; then VERDICT=fail; fail "ended by an error (exit $rc) in: $BASH_COMMAND"; fi' EXIT
pass() { echo "damaged_history_e2e[$PAGE${UI:+ $UI}]: ok: $*"; }
say() { echo "damaged_history_e2e[$PAGE${UI:+ $UI}]: $*"; }
now_ms() { date +%s%3N; }
# A history file, read-only, each query cut after 10 s.
sql_on() { timeout 10 sqlite3 -readonly -batch -noheader "$1" "$2"; }

# ---- 1. The notification service.
/usr/bin/python3 "$HERE/notify_service.py" >"$T/notify.out" 2>"$T/notify.err" &
PIDS+=($!)
wait_for "the notification service" 30 logged "$T/notify.out" "ready"

# Whether the history $DB holds the text among its newest rows (read without touching the rest).
recorded() { sql_on "$DB" "SELECT preview FROM items ORDER BY rowid DESC LIMIT 10" 2>/dev/null | grep -qxF "$1"; }
ingest_errors() { grep -c 'clipboard ingest error: ' "$LOG" || true; }
# Offers a copy with xclip (its options after "--") and waits until the command before "--" says it
# is recorded or a failure is logged: RECORDED is 1 or 0.
offer_and_wait() {
  local what="$1" errors_before xclip_pid deadline
  local -a is_recorded=()
  shift
  while [[ "$1" != -- ]]; do is_recorded+=("$1"); shift; done
  shift
  errors_before="$(ingest_errors)"
  xclip -quiet -selection clipboard "$@" >/dev/null 2>&1 &
  xclip_pid=$!
  deadline=$((SECONDS + 20))
  until "${is_recorded[@]}" || (($(ingest_errors) > errors_before)); do
    ((SECONDS < deadline)) || fail "$what was neither recorded nor its failure logged within 20 s"
    kill -0 "$PID" 2>/dev/null || fail "the program ended"
    sleep 0.05
  done
  kill "$xclip_pid" 2>/dev/null || true
  wait "$xclip_pid" 2>/dev/null || true
  if "${is_recorded[@]}"; then RECORDED=1; else RECORDED=0; fi
}
# Copies the text $1.
copy_text() { printf '%s' "$1" >"$T/offered.txt" && offer_and_wait "the copy '$1'" recorded "$1" -- -i "$T/offered.txt"; }
# Copies the PNG $1.
images() { sql_on "$DB" "SELECT COUNT(*) FROM items WHERE kind = 2"; }
more_images_than() { (($(images) > $1)); }
copy_image() { offer_and_wait "the image copy" more_images_than "$(images)" -- -t image/png -i "$1"; }

# ---- The full disk: the program in one language on a new history in a small tmpfs.
run_full_disk() {
  UI="$1"
  export ZORVANE_LOCALE="$UI"
  D="$T/$UI/data"
  L="$T/$UI/logs"
  LOG="$L/zorvane.log"
  DB="$D/zorvane.db"
  export ZORVANE_DATA_DIR="$D" ZORVANE_LOG_DIR="$L"
  mkdir -p "$D" "$L"
  mount -t tmpfs -o size=8m,mode=0700 tmpfs "$D" || fail "mounting the tmpfs"
  local notices_before FULL_NOTICE
  notices_before="$(wc -l <"$T/notify.out")"
  notices() { tail -n +"$((notices_before + 1))" "$T/notify.out" | grep '^notify	' || true; }
  if [[ "$UI" == en ]]; then
    FULL_NOTICE="notify	Zorvane	The disk of the history folder $D is full: new copies are not being saved. Free some space there; the copies made after that are saved again."
  else
    FULL_NOTICE="notify	Zorvane	历史文件夹 $D 所在的磁盘已满：新的复制内容不会被保存。请在那里释放一些空间；之后的复制内容会再次被保存。"
  fi
  full_notices() { notices | grep -cxF "$FULL_NOTICE" || true; }

  "$ZORVANE" --silent >"$T/program-$UI.out" 2>"$T/program-$UI.err" &
  PID=$!
  PIDS+=("$PID")
  started_or_ended() { logged "$LOG" "[INFO] ClipboardWatcher started" || ! kill -0 "$PID" 2>/dev/null; }
  wait_for "the clipboard watcher" 60 started_or_ended
  kill -0 "$PID" 2>/dev/null || fail "the program ended before its clipboard watcher started"
  copy_text "before the disk fills $$"
  ((RECORDED)) || fail "a copy before the disk fills was not recorded"

  local fill n i total_recorded=1 failed
  for fill in 1 2; do
    # To the last byte: whole pages first, then what is left byte by byte.
    dd if=/dev/zero of="$D/filler" bs=4096 status=none 2>/dev/null || true
    dd if=/dev/zero of="$D/filler-tail" bs=1 status=none 2>/dev/null || true
    [[ "$(df --output=avail -B1 "$D" | tail -n 1 | tr -d ' ')" == 0 ]] || fail "the tmpfs is not full"
    # The second fill is first met by an image: its file cannot be written, and that is told as
    # the full disk too.
    if ((fill == 2)); then
      copy_image "$T/pic.png"
      ((RECORDED == 0)) || fail "an image was recorded on the full disk"
      wait_for "the notification of the full disk met by an image" 10 test "$(full_notices)" -ge 2
      pass "full disk 2: an image not saved is told"
    fi
    # What SQLite's files still hold in room may take a copy or two; copies are made until five
    # have failed.
    n=0 failed=0
    while ((failed < 5)); do
      n=$((n + 1))
      ((n <= 40)) || fail "40 copies on a full disk, only $failed failed"
      copy_text "full disk $fill copy $n $$"
      if ((RECORDED)); then
        total_recorded=$((total_recorded + 1))
        ((failed == 0)) || say "full disk $fill: copy $n recorded after $failed failed"
      else
        failed=$((failed + 1))
      fi
    done
    say "full disk $fill: $((n - failed)) of $n copies recorded on the full disk"
    logged "$LOG" "clipboard ingest error: database error: database or disk is full" || fail "no full-disk error logged"
    wait_for "the notification of the full disk ($fill)" 10 test "$(full_notices)" -ge "$fill"
    logged "$LOG" "[INFO] telling the user new copies are not being saved: the disk of $D is full" ||
      fail "the log does not say the user was told of the full disk"
    (($(full_notices) == fill)) || fail "the full disk was told $(full_notices) times, at fill $fill"
    pass "full disk $fill: $failed copies not saved, told once"

    rm -f "$D/filler" "$D/filler-tail"
    copy_text "after space is freed $fill $$"
    ((RECORDED)) || fail "a copy after space was freed was not recorded"
    total_recorded=$((total_recorded + 1))
    pass "full disk $fill: once space is freed, a copy is recorded"
  done

  kill -TERM "$PID"
  wait_exit "$PID" 15
  [[ "$EXIT_RC" == 0 ]] || fail "the program exited with $EXIT_RC after SIGTERM"
  PID=""
  pass "SIGTERM ends it with code 0"
  local items
  items="$(sql_on "$DB" "SELECT COUNT(*) FROM items")"
  ((items == total_recorded)) || fail "the history holds $items items, $total_recorded copies were recorded"
  (($(full_notices) == 2)) || fail "the full disk was told $(full_notices) times for two fills"
  (($(notices | wc -l) == 2)) || fail "other notifications: $(notices | cut -f3 | tr '\n' '|')"
  say "the history holds $items items; the user saw: $(notices | cut -f3 | tr '\n' '|')"
  # The panel's list and the export hold the recorded copies, the newest first.
  mkdir -p "$HOME/Downloads" "$XDG_CONFIG_HOME"
  echo 'XDG_DOWNLOAD_DIR="$HOME/Downloads"' >"$XDG_CONFIG_HOME/user-dirs.dirs"
  printf '%s\n' 'panel query {"text":"","offset":0,"limit":200}' \
    "settings export_history {\"includeFiles\":false,\"stamp\":\"full-$UI\"}" >"$T/full-$UI.script"
  ZORVANE_LOG_DIR="$T/ipc-$UI/logs" timeout 120 "$IPC" --data-dir "$D" --script <"$T/full-$UI.script" \
    >"$T/full-ipc-$UI.out" 2>"$T/full-ipc-$UI.err" || fail "the command harness ended with $?"
  /usr/bin/python3 - "$T/full-ipc-$UI.out" "$HOME/Downloads" "$$" <<'PY' || fail "the list or the export"
import json, sys, zipfile, pathlib
out, downloads, tag = sys.argv[1:4]
answers = [(l[:2] == "ok", json.loads(l.split(" ", 1)[1])) for l in open(out, encoding="utf-8")
           if l.startswith("ok ") or l.startswith("err ")]
want = [f"after space is freed 2 {tag}", f"after space is freed 1 {tag}", f"before the disk fills {tag}"]
(ok, page), (ok_export, export) = answers
if not ok or [r["preview"] for r in page["items"]] != want: print("FAIL: the list:", page); sys.exit(1)
if not ok_export: print("FAIL: the export:", export); sys.exit(1)
items = json.loads(zipfile.ZipFile(pathlib.Path(downloads) / export["fileName"]).read("history.json"))["items"]
if sorted(i["text"] for i in items) != sorted(want) or export["unreadable"] != 0:
    print("FAIL: the export says", export, "and holds", [i["text"] for i in items]); sys.exit(1)
print(f"list: {len(page['items'])} items; export: {export['items']} items, {export['unreadable']} unreadable")
PY
  umount "$D" || fail "unmounting the tmpfs"
  UI=""
}

if [[ "$PAGE" == full_disk ]]; then
  # A small PNG for the image copy.
  /usr/bin/python3 - "$T/pic.png" <<'PY'
import struct, sys, zlib
w, h = 64, 48
rows = [bytes(v for x in range(w) for v in ((x * 7) % 256, (y * 3) % 256, 90, 255)) for y in range(h)]
def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d) & 0xffffffff)
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
                              + chunk(b'IDAT', zlib.compress(b''.join(b'\0' + r for r in rows))) + chunk(b'IEND', b''))
PY
  run_full_disk en
  run_full_disk zh-CN
  VERDICT=pass
  exit 0
fi

# ---- The history, checkpointed into its main file, and the page to damage.
SEEDED="$T/seeded"
SEEDED_DB="$SEEDED/zorvane.db"
"$SEED" "$SEEDED" 3000 >/dev/null || fail "seeding the history"
timeout 10 sqlite3 -batch "$SEEDED_DB" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null || fail "checkpointing the seeded history"
PAGE_SIZE="$(sql_on "$SEEDED_DB" 'PRAGMA page_size')"
# The leaf pages of a table or index in the order of their rows.
leaves() { sql_on "$SEEDED_DB" "SELECT pageno FROM dbstat WHERE name = '$1' AND pagetype = 'leaf' ORDER BY path"; }
mapfile -t LEAVES < <(leaves items)
((${#LEAVES[@]} >= 8)) || fail "the seeded items fill only ${#LEAVES[@]} leaf pages"
# Whether copies cannot be written: the damage is on the way of every new row.
WRITES_FAIL=0
case "$PAGE" in
  items_middle_leaf) BAD="${LEAVES[$((${#LEAVES[@]} / 2))]}" ;;
  items_last_leaf) BAD="${LEAVES[-1]}" WRITES_FAIL=1 ;;
  items_root) BAD="$(sql_on "$SEEDED_DB" "SELECT rootpage FROM sqlite_schema WHERE name = 'items'")" WRITES_FAIL=1 ;;
  recent_index_first_leaf) BAD="$(leaves idx_items_recent | head -n 1)" WRITES_FAIL=1 ;;
  bodies_middle_leaf)
    mapfile -t BODY_LEAVES < <(leaves item_bodies)
    BAD="${BODY_LEAVES[$((${#BODY_LEAVES[@]} / 2))]}"
    ;;
  kv_page)
    # The seed's few rows fit on the table's root page.
    (($(sql_on "$SEEDED_DB" "SELECT COUNT(*) FROM dbstat WHERE name = 'kv'") == 1)) || fail "kv spans more than one page"
    BAD="$(sql_on "$SEEDED_DB" "SELECT rootpage FROM sqlite_schema WHERE name = 'kv'")"
    ;;
  *) fail "unknown page $PAGE" ;;
esac
[[ "$BAD" =~ ^[0-9]+$ ]] || fail "no page to damage for $PAGE"
dd if=/dev/urandom of="$SEEDED_DB" bs="$PAGE_SIZE" seek=$((BAD - 1)) count=1 conv=notrunc status=none || fail "overwriting page $BAD"
cp "$SEEDED_DB" "$T/damaged.db"
say "page $BAD overwritten (page size $PAGE_SIZE; items has ${#LEAVES[@]} leaf pages)"

# What a lookup of its own reads of each item (rowids 1 to 3,000): its row, its body. Errors of
# the damaged rows are left out of the output (sqlite3 goes on after a failing statement).
readable_rows() {
  for ((n = 1; n <= 3000; n++)); do echo "SELECT rowid FROM $1 WHERE rowid = $n;"; done |
    timeout 60 sqlite3 -readonly -batch -noheader "$T/damaged.db" 2>/dev/null || true
}
mapfile -t ROWS_READ < <(readable_rows items)
mapfile -t BODIES_READ < <(readable_rows item_bodies)
say "${#ROWS_READ[@]} rows of items and ${#BODIES_READ[@]} bodies read by lookups of their own"

# ---- 2. A window manager for the panel's focus.
start_window_manager "$T/openbox.err"
PIDS+=("$WM_PID")

page_of() { dd if="$1" bs="$PAGE_SIZE" skip=$(($2 - 1)) count=1 status=none; }

# The panel (the utility window named "Zorvane") of the program.
panel_window() {
  local w
  for w in $(xdotool search --all --pid "$PID" --name '^Zorvane$' 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q UTILITY && { echo "$w"; return; }
  done
}
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
pastes() { grep -cF "[INFO] paste command completed" "$LOG" || true; }
clipboard_is() { [[ "$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" == "$1" ]]; }
# The hotkey summons the panel; Enter (once the page has drawn its list) pastes the selected row,
# the newest item: the seeded item of the highest rowid. Its text in PASTED.
paste_newest_from_panel() {
  wait_for "the summon hotkey" 20 logged "$LOG" "[INFO] global hotkey registered"
  local before w="" deadline newest line
  newest="$(printf '%s\n' "${BODIES_READ[@]}" | sort -n | tail -n 1)"
  PASTED="seeded item $((newest - 1)): the quick brown fox jumps over the lazy dog"
  before="$(pastes)"
  xdotool key ctrl+grave
  deadline=$((SECONDS + 20))
  until [[ -n "$w" ]] && mapped "$w"; do
    ((SECONDS < deadline)) || fail "the hotkey did not show the panel"
    sleep 0.2
    w="$(panel_window)"
  done
  deadline=$((SECONDS + 30))
  until (($(pastes) > before)); do
    ((SECONDS < deadline)) || fail "no paste after Enter in the panel"
    mapped "$w" && xdotool key Return 2>/dev/null
    sleep 0.5
  done
  line="$(grep -F "[INFO] paste command completed" "$LOG" | tail -n 1)"
  [[ "$line" == *"status=Ok"* || "$line" == *"status=CopiedOnly"* ]] || fail "the paste said: $line"
  wait_for "the pasted text on the clipboard" 10 clipboard_is "$PASTED"
}

# ---- 3. The program in one language on its own copy of the damaged file.
run_program() {
  UI="$1"
  export ZORVANE_LOCALE="$UI"
  D="$T/$UI/data"
  L="$T/$UI/logs"
  LOG="$L/zorvane.log"
  export ZORVANE_DATA_DIR="$D" ZORVANE_LOG_DIR="$L"
  mkdir -p "$D"
  cp "$T/damaged.db" "$D/zorvane.db"
  DB="$D/zorvane.db"
  local INODE notices_before
  INODE="$(stat -c %i "$DB")"
  notices_before="$(wc -l <"$T/notify.out")"
  # The notifications of this run.
  notices() { tail -n +"$((notices_before + 1))" "$T/notify.out" | grep '^notify	' || true; }

  local START
  START="$(now_ms)"
  "$ZORVANE" --silent >"$T/program-$UI.out" 2>"$T/program-$UI.err" &
  PID=$!
  PIDS+=("$PID")
  # The program ends the wait as well: a start-up that aborts is not waited out.
  started_or_ended() { logged "$LOG" "[INFO] ClipboardWatcher started" || ! kill -0 "$PID" 2>/dev/null; }
  ended() {
    local rc=0
    wait "$PID" || rc=$?
    PID=""
    fail "the program ended $(($(now_ms) - START)) ms after its start (exit $rc) $1"
  }
  wait_for "the clipboard watcher" 60 started_or_ended
  kill -0 "$PID" 2>/dev/null || ended "before its clipboard watcher started"

  # The notifications' texts in the UI's language, with what the user can do.
  local NOTICE COPIES_NOTICE
  if [[ "$UI" == en ]]; then
    NOTICE="notify	Zorvane	The history file $DB is damaged. Zorvane keeps running and shows what it can read. Keep a copy of the file; Export history in Settings saves what can still be read."
    COPIES_NOTICE="notify	Zorvane	The history file $DB is damaged where new copies are saved: new copies are not being saved. Keep a copy of the file; Export history in Settings saves what can still be read. To have new copies saved again, quit Zorvane, move the file (with zorvane.db-wal and zorvane.db-shm beside it, if they are there) into another folder, keeping it, then start Zorvane again: it starts with an empty history."
  else
    NOTICE="notify	Zorvane	历史文件 $DB 已损坏。Zorvane 仍在运行，显示能读取的内容。请保留该文件的副本；在设置中“导出历史”可保存仍能读取的内容。"
    COPIES_NOTICE="notify	Zorvane	历史文件 $DB 在保存新复制内容的位置已损坏：新的复制内容不会被保存。请保留该文件的副本；在设置中“导出历史”可保存仍能读取的内容。如要重新保存新的复制内容，请退出 Zorvane，把该文件（连同旁边的 zorvane.db-wal 和 zorvane.db-shm，如果有）移到另一个文件夹并保留，然后重新启动 Zorvane：它将以空的历史记录启动。"
  fi
  notified() { notices | grep -qxF "$1"; }
  notified_or_ended() { notified "$NOTICE" || ! kill -0 "$PID" 2>/dev/null; }
  wait_for "the notification of the damaged history" 30 notified_or_ended
  kill -0 "$PID" 2>/dev/null || ended "before it told of the damage"
  logged "$LOG" "[INFO] telling the user the history file is damaged: $DB" || fail "the log does not say the user was told"
  logged "$LOG" "[ERROR] database damaged: $DB: " || fail "the log does not name the damaged file"
  pass "the user is told of the damaged history"

  while (($(now_ms) - START < 8000)); do
    kill -0 "$PID" 2>/dev/null || ended ""
    sleep 0.1
  done
  pass "still running 8 s after its start"

  # Three copies: each recorded (the newest rows, read without touching the damaged page), or the
  # log says why not.
  local recorded_count=0 i
  for i in 1 2 3; do
    copy_text "damaged history copy $i $$"
    if ((RECORDED)); then
      recorded_count=$((recorded_count + 1))
    else
      say "copy $i not recorded: $(grep -F 'clipboard ingest error: ' "$LOG" | tail -n 1)"
    fi
  done
  if ((WRITES_FAIL)); then
    ((recorded_count == 0)) || say "$recorded_count of 3 copies recorded although the damage is where new rows go"
    if ((recorded_count < 3)); then
      wait_for "the notification that copies are not saved" 10 notified "$COPIES_NOTICE"
      logged "$LOG" "[INFO] telling the user new copies are not being saved to the damaged history file: $DB" ||
        fail "the log does not say the user was told copies are not saved"
      pass "$recorded_count of 3 copies recorded; the user is told new copies are not being saved"
    fi
  else
    ((recorded_count == 3)) || fail "$recorded_count of 3 copies recorded"
    pass "3 of 3 copies recorded"
  fi

  # The panel lists the items of a history whose `items` root cannot be read, and Enter pastes the
  # newest: its text is on the clipboard.
  if [[ "$PAGE" == items_root ]]; then
    paste_newest_from_panel
    pass "Enter in the summoned panel pastes the newest item: '$PASTED'"
  fi

  # SIGTERM ends it with code 0, once.
  kill -TERM "$PID"
  wait_exit "$PID" 15
  [[ "$EXIT_RC" == 0 ]] || fail "the program exited with $EXIT_RC after SIGTERM"
  PID=""
  pass "SIGTERM ends it with code 0"
  (($(notices | grep -cxF "$NOTICE") == 1)) || fail "the damage was notified more than once"
  (($(notices | grep -cxF "$COPIES_NOTICE") <= 1)) || fail "copies not being saved was notified more than once"
  if ((!WRITES_FAIL)) && notified "$COPIES_NOTICE"; then fail "copies were said not to be saved, yet they were"; fi
  say "the user saw: $(notices | cut -f3 | tr '\n' '|')"

  # Nothing repaired or replaced: the same file, the damaged page as written, the leaf pages of the
  # old rows unchanged.
  [[ "$(stat -c %i "$DB")" == "$INODE" ]] || fail "the history file was replaced"
  cmp -s <(page_of "$T/damaged.db" "$BAD") <(page_of "$DB" "$BAD") || fail "the damaged page $BAD changed"
  local changed=() page
  for page in "${LEAVES[@]:0:$((${#LEAVES[@]} - 1))}"; do
    cmp -s <(page_of "$T/damaged.db" "$page") <(page_of "$DB" "$page") || changed+=("$page")
  done
  ((${#changed[@]} == 0)) || fail "pages ${changed[*]} of items changed (the damaged one is $BAD)"
  pass "the damaged page and the other leaf pages of the old rows are byte for byte as they were"
  echo "--- what the log says of the damage"
  grep -E '\[(ERROR|WARN)\]' "$LOG" | cut -c1-400 | sort | uniq -c | sort -rn | head -n 20
  UI=""
}

run_program en
run_program zh-CN

# ---- 4. The pages' commands on a copy of the damaged file, in each language: the panel's list as
# it scrolls and a search; then, in English, the export.
mkdir -p "$HOME/Downloads" "$XDG_CONFIG_HOME"
echo 'XDG_DOWNLOAD_DIR="$HOME/Downloads"' >"$XDG_CONFIG_HOME/user-dirs.dirs"
run_commands() {
  UI="$1"
  local D="$T/ipc-$UI/data" L="$T/ipc-$UI/logs"
  LOG="$L/zorvane.log"
  mkdir -p "$D"
  cp "$T/damaged.db" "$D/zorvane.db"
  {
    # The panel asks for 200 rows from the number of rows it holds; the readable rows are at most
    # 3,000, so sixteen pages reach the end.
    for ((o = 0; o <= 3000; o += 200)); do echo "panel query {\"text\":\"\",\"offset\":$o,\"limit\":200}"; done
    echo 'panel query {"text":"quick brown","offset":0,"limit":200}'
    if [[ "$UI" == en ]]; then echo 'settings export_history {"includeFiles":false,"stamp":"e2e"}'; fi
  } >"$T/ipc-$UI.script"
  ZORVANE_LOCALE="$UI" ZORVANE_LOG_DIR="$L" timeout 120 "$IPC" --data-dir "$D" --script <"$T/ipc-$UI.script" \
    >"$T/ipc-$UI.out" 2>"$T/ipc-$UI.err" || fail "the command harness ended with $? (its output in ipc-$UI.out)"

  # The rows each answer holds, the texts of the export, and what the history reads, compared.
  /usr/bin/python3 - "$T/ipc-$UI.out" "$HOME/Downloads" "${#ROWS_READ[@]}" "${#BODIES_READ[@]}" \
    "$(printf '%s\n' "${ROWS_READ[@]}" "${BODIES_READ[@]}" | sort -un | tr '\n' ',')" <<'PY' || fail "the list or the export"
import json, sys, zipfile, pathlib
out, downloads, rows_read, bodies_read, either = sys.argv[1:6]
# Every item whose text reads from its row or from its body, newest first.
readable = sorted((int(r) for r in either.split(",") if r), reverse=True)
either_read = len(readable)
answers = []
for line in open(out, encoding="utf-8"):
    if line.startswith("ok ") or line.startswith("err "):
        answers.append((line[:2] == "ok", json.loads(line.split(" ", 1)[1])))
pages, search = answers[:16], answers[16]
export = answers[17] if len(answers) > 17 else None
def fail(what):
    print("FAIL:", what); sys.exit(1)
# The seeded item i (rowid i + 1) reads "seeded item i: ..."; the list is newest first.
expected = [f"seeded item {r - 1}: the quick brown fox jumps over the lazy dog" for r in readable]
if either_read == 0:
    if any(ok for ok, _ in pages): fail("rows listed of a history none of whose texts reads")
    print(f"list: the error '{pages[0][1]}' (no text reads)")
else:
    shown = []
    for ok, page in pages:
        if not ok: fail(f"a page of the list failed after {len(shown)} rows: {page}")
        items = page["items"]
        if len(shown) >= page["total"] and items: fail("rows past the total")
        shown += [r["preview"] for r in items if len(shown) < page["total"]]
        if len(shown) >= page["total"]: break
    if shown != expected:
        missing = [e for e in expected if e not in shown]
        fail(f"the list holds {len(shown)} rows, {len(expected)} read; missing {missing[:3]}, first rows {shown[:2]}")
    ok, found = search
    if not ok or [r["preview"] for r in found["items"]] != expected[:200] or found["total"] != len(expected):
        fail(f"the search answered {found if not ok else found['total']}")
    print(f"list: {len(shown)} rows down to '{shown[-1][:15]}', the oldest readable item; the search finds {found['total']}")
if export is None:
    sys.exit(0)
ok, result = export
if not ok: fail(f"the export failed: {result}")
archive = pathlib.Path(downloads) / result["fileName"]
items = json.loads(zipfile.ZipFile(archive).read("history.json"))["items"]
texts = {i["text"] for i in items}
if len(items) != either_read or result["items"] != either_read or result["unreadable"] != 3000 - either_read:
    fail(f"the export says {result}, holds {len(items)}; {either_read} items read from their row or body")
if any(not t.startswith("seeded item ") for t in texts) or len(texts) != len(items):
    fail("the export holds texts that are not the seeded ones")
print(f"export: {result['items']} items, {result['unreadable']} could not be read "
      f"(rows read: {rows_read}, bodies read: {bodies_read})")
PY
  if [[ "$UI" == en ]]; then reads_and_clear; fi
  UI=""
}

# Then, on the same copy: every listed item read as a paste reads it (get_payload), which holds
# exactly the texts the export holds; then the clear, whose failure is the store's own text (the
# page chooses the words) with nothing removed.
reads_and_clear() {
  /usr/bin/python3 - "$T/ipc-$UI.out" >"$T/reads-$UI.script" <<'PY' || fail "the listed ids"
import json, sys
seen = []
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("ok "):
        v = json.loads(line[3:])
        if isinstance(v, dict) and isinstance(v.get("items"), list) and "total" in v:
            seen += [r["id"] for r in v["items"] if r["id"] not in seen]
for i in dict.fromkeys(seen):
    print("panel get_payload " + json.dumps({"id": i}))
print('settings clear_history {}')
print('panel query {"text":"","offset":0,"limit":1}')
PY
  ZORVANE_LOCALE="$UI" ZORVANE_LOG_DIR="$L" timeout 120 "$IPC" --data-dir "$D" --script <"$T/reads-$UI.script" \
    >"$T/reads-$UI.out" 2>"$T/reads-$UI.err" || fail "the command harness ended with $? (its output in reads-$UI.out)"
  /usr/bin/python3 - "$T/ipc-$UI.out" "$T/reads-$UI.out" "$HOME/Downloads" <<'PY' || fail "the reads or the clear"
import json, sys, zipfile, pathlib
first, reads, downloads = sys.argv[1:4]
def answers(path):
    out = []
    for line in open(path, encoding="utf-8"):
        if line.startswith("ok ") or line.startswith("err "):
            out.append((line[:2] == "ok", json.loads(line.split(" ", 1)[1])))
    return out
def fail(what):
    print("FAIL:", what); sys.exit(1)
listed = answers(first)
export = listed[17][1] if len(listed) > 17 and listed[17][0] else None
got = answers(reads)
payloads, (clear_ok, cleared), (after_ok, after) = got[:-2], got[-2], got[-1]
left = after["total"] if after_ok else 0
read = [p["text"] for ok, p in payloads if ok]
refused = [p for ok, p in payloads if not ok]
if export is not None:
    items = json.loads(zipfile.ZipFile(pathlib.Path(downloads) / export["fileName"]).read("history.json"))["items"]
    texts = sorted(i["text"] for i in items)
    if sorted(read) != texts:
        fail(f"a paste reads {len(read)} items, the export holds {len(texts)}; refused: {refused[:2]}")
print(f"reads: {len(read)} of {len(payloads)} listed items read as a paste reads them, {len(refused)} refused")
if clear_ok:
    print(f"clear: {cleared} items removed; {left} left")
else:
    if "cannot open, read or write" in cleared or not cleared.startswith("database error: "):
        fail(f"the clear answered {cleared!r}, not the store's own text")
    before = listed[0][1]["total"] if listed[0][0] else 0
    if left != before:
        fail(f"the failed clear left {left} of {before} items listed")
    print(f"clear: refused with {cleared!r}; {left} items still listed")
PY
}
run_commands en
run_commands zh-CN
VERDICT=pass
