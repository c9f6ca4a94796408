#!/usr/bin/env bash
# End-to-end test of a clipboard owner that breaks its transfer, on a private X server (Xvfb) and
# session bus: an owner that announces an incremental (INCR) transfer of 1 MiB and then sends a
# 64 KiB part every 0.9 s without end, never waiting for a part to be taken, costs the program no
# more than its transfer bound: nothing of it is stored, the skip is logged once with its reason,
# and the next copy lands as usual.
# Every wait is a bounded poll. Usage: capture_faults_e2e.sh /path/to/zorvane /path/to/zorvane-x11-offer
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" capture_faults_e2e Xvfb dbus-run-session xclip sqlite3 -- "$(realpath "$1")" "$(realpath "$2")"
fi

ZORVANE="$2"
OFFER="$3"
T="$4"
# shellcheck source=/dev/null
source "$(dirname "$0")/x_session.sh"
program_session en

fail() {
  echo "capture_faults_e2e: FAIL: $*"
  [[ -f "$LOG" ]] && { echo "--- $LOG"; cat "$LOG"; }
  for f in "$T"/*.err; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
pass() { echo "capture_faults_e2e: ok: $*"; }
sql() { sqlite3 -batch -noheader "$D/zorvane.db" "$1"; }
count() { grep -cF -- "$1" "$LOG" || true; }

"$ZORVANE" --autostart >"$T/run.out" 2>"$T/run.err" &
PID=$!
PIDS+=("$PID")
wait_for "the watcher" 60 logged "$LOG" "[INFO] ClipboardWatcher started"

# ---- 1. The endless owner: skipped within the transfer bound (10 s) and its settling, with margin.
"$OFFER" --target-size UTF8_STRING=1048576 --incr-chunk 65536 --incr-eager --incr-endless --incr-gap-ms 900 \
  >"$T/offer.out" 2>"$T/offer.err" &
PIDS+=($!)
wait_for "the owner" 10 logged "$T/offer.out" "ready"
started=$SECONDS
wait_for "the skip line" 30 logged "$LOG" "[INFO] capture skipped (transfer_incomplete)"
echo "capture_faults_e2e: skipped after $((SECONDS - started)) s"
[[ "$(sql 'SELECT COUNT(*) FROM items')" == 0 ]] || fail "a part of the broken transfer was stored"
pass "broken transfer skipped"

# ---- 2. The next copy lands, and the broken one was neither retried nor stored meanwhile.
text="after the stall $$"
printf '%s' "$text" | xclip -quiet -selection clipboard >/dev/null 2>&1 &
PIDS+=($!)
has_row() { [[ "$(sql "SELECT COUNT(*) FROM items WHERE preview = '$text'")" == 1 ]]; }
wait_for "the next copy" 30 has_row
[[ "$(sql 'SELECT COUNT(*) FROM items')" == 1 ]] || fail "more rows than the one copy"
[[ "$(count "capture skipped (transfer_incomplete)")" == 1 ]] || fail "the skip was logged more than once"
[[ "$(count "unavailable)")" == 0 ]] || fail "the broken transfer was retried"
pass "the next copy recorded"

kill -TERM "$PID"
wait_exit "$PID" 60
[[ "$EXIT_RC" == 0 ]] || fail "shut-down exited with $EXIT_RC"
echo "capture_faults_e2e: all checks passed"
