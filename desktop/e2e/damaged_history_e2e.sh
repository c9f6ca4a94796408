#!/usr/bin/env bash
# The real program on a history with one damaged page, on a private X server and session bus with
# a notification service (notify_service.py): a seeded history of 3,000 items has one leaf page of
# `items` (the middle one, found with dbstat) overwritten with random bytes, then the program is
# started quietly. It must
#   - still be running 8 s after its start;
#   - tell the user once, by a notification naming the history file, and log the file;
#   - record three new copies made with xclip, or say in its log why each was not recorded;
#   - end with code 0 on SIGTERM;
#   - leave the damaged page as the test wrote it and every other leaf page of `items` but the
#     last (where new rows go) byte for byte as it was: nothing is repaired, deleted or replaced.
# Every wait is bounded. Usage: damaged_history_e2e.sh en|zh-CN /path/to/zorvane /path/to/zorvane_seed_history
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" "damaged_history_$1" Xvfb dbus-run-session xclip sqlite3 dd cmp gnome-keyring-daemon \
    /usr/bin/python3 -- "$1" "$(realpath "$2")" "$(realpath "$3")"
fi

UI="$2" ZORVANE="$3" SEED="$4" T="$5"
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
program_session "$UI"

PID=""
VERDICT=""
fail() {
  VERDICT=fail
  echo "damaged_history_e2e[$UI]: FAIL: $*"
  if [[ -n "$PID" ]] && kill -0 "$PID" 2>/dev/null; then
    echo "--- the program's stacks"
    dump_stacks "$PID"
    kill -KILL "$PID" 2>/dev/null || true
  fi
  for f in "$LOG" "$T"/*.err "$T"/*.out; do [[ -f "$f" ]] && { echo "--- $f"; tail -n 80 "$f"; }; done
  exit 1
}
trap 'rc=$?; cleanup_inner; if ((rc != 0)) && [[ -z "$VERDICT" ]]; then VERDICT=fail; fail "ended by an error (exit $rc) in: $BASH_COMMAND"; fi' EXIT
pass() { echo "damaged_history_e2e[$UI]: ok: $*"; }
now_ms() { date +%s%3N; }
DB="$D/zorvane.db"
# The history, read-only, each query cut after 10 s.
sql() { timeout 10 sqlite3 -readonly -batch -noheader "$DB" "$1"; }

# ---- 1. The history, checkpointed into its main file, and the page to damage.
"$SEED" "$D" 3000 >/dev/null || fail "seeding the history"
timeout 10 sqlite3 -batch "$DB" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null || fail "checkpointing the seeded history"
PAGE_SIZE="$(sql 'PRAGMA page_size')"
# The leaf pages of `items` in the order of their rows.
mapfile -t LEAVES < <(sql "SELECT pageno FROM dbstat WHERE name = 'items' AND pagetype = 'leaf' ORDER BY path")
((${#LEAVES[@]} >= 8)) || fail "the seeded items fill only ${#LEAVES[@]} leaf pages"
BAD="${LEAVES[$((${#LEAVES[@]} / 2))]}"
dd if=/dev/urandom of="$DB" bs="$PAGE_SIZE" seek=$((BAD - 1)) count=1 conv=notrunc status=none || fail "overwriting page $BAD"
cp "$DB" "$T/damaged.db"
INODE="$(stat -c %i "$DB")"
echo "damaged_history_e2e[$UI]: page $BAD, the middle one of the ${#LEAVES[@]} leaf pages of items, overwritten (page size $PAGE_SIZE)"

# ---- 2. The notification service, then the program, started quietly.
/usr/bin/python3 "$HERE/notify_service.py" >"$T/notify.out" 2>"$T/notify.err" &
PIDS+=($!)
wait_for "the notification service" 30 logged "$T/notify.out" "ready"
START="$(now_ms)"
"$ZORVANE" --silent >"$T/program.out" 2>"$T/program.err" &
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

# The notification's text in the UI's language, with what the user can do.
if [[ "$UI" == en ]]; then
  NOTICE="notify	Zorvane	The history file $DB is damaged. Zorvane keeps running and shows what it can read. Keep a copy of the file; Export history in Settings saves what can still be read."
else
  NOTICE="notify	Zorvane	历史文件 $DB 已损坏。Zorvane 仍在运行，显示能读取的内容。请保留该文件的副本；在设置中“导出历史”可保存仍能读取的内容。"
fi
notified() { grep -qxF "$NOTICE" "$T/notify.out"; }
notified_or_ended() { notified || ! kill -0 "$PID" 2>/dev/null; }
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

# ---- 3. Three copies: each recorded (the newest rows, read without touching the damaged page), or
# the log says why not.
recorded() { sql "SELECT preview FROM items ORDER BY rowid DESC LIMIT 10" 2>/dev/null | grep -qxF "$1"; }
errors_before="$(grep -c 'clipboard ingest error: ' "$LOG" || true)"
recorded_count=0
for i in 1 2 3; do
  text="damaged history copy $i $$"
  printf '%s' "$text" | xclip -quiet -selection clipboard >/dev/null 2>&1 &
  xclip_pid=$!
  deadline=$((SECONDS + 20))
  until recorded "$text" || (($(grep -c 'clipboard ingest error: ' "$LOG" || true) > errors_before)); do
    ((SECONDS < deadline)) || fail "the copy '$text' was neither recorded nor its failure logged within 20 s"
    kill -0 "$PID" 2>/dev/null || fail "the program ended"
    sleep 0.05
  done
  kill "$xclip_pid" 2>/dev/null || true
  wait "$xclip_pid" 2>/dev/null || true
  if recorded "$text"; then
    recorded_count=$((recorded_count + 1))
  else
    errors_before="$(grep -c 'clipboard ingest error: ' "$LOG" || true)"
    echo "damaged_history_e2e[$UI]: copy $i not recorded: $(grep -F 'clipboard ingest error: ' "$LOG" | tail -n 1)"
  fi
done
pass "$recorded_count of 3 copies recorded, the others' failures logged"

# ---- 4. SIGTERM ends it with code 0, once.
kill -TERM "$PID"
wait_exit "$PID" 15
[[ "$EXIT_RC" == 0 ]] || fail "the program exited with $EXIT_RC after SIGTERM"
PID=""
pass "SIGTERM ends it with code 0"
(($(grep -cF "$NOTICE" "$T/notify.out") == 1)) || fail "the damage was notified more than once"

# ---- 5. Nothing repaired or replaced: the same file, the damaged page as written, the leaf pages
# of the old rows unchanged.
[[ "$(stat -c %i "$DB")" == "$INODE" ]] || fail "the history file was replaced"
page_of() { dd if="$1" bs="$PAGE_SIZE" skip=$(($2 - 1)) count=1 status=none; }
changed=()
for page in "${LEAVES[@]:0:$((${#LEAVES[@]} - 1))}"; do
  cmp -s <(page_of "$T/damaged.db" "$page") <(page_of "$DB" "$page") || changed+=("$page")
done
((${#changed[@]} == 0)) || fail "pages ${changed[*]} of items changed (the damaged one is $BAD)"
pass "the damaged page and the other $((${#LEAVES[@]} - 2)) leaf pages of the old rows are byte for byte as they were"
echo "--- what the log says of the damage"
grep -E '\[(ERROR|WARN)\]' "$LOG" | cut -c1-400
VERDICT=pass
