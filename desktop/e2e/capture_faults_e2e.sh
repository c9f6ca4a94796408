#!/usr/bin/env bash
# End-to-end test of clipboard owners that break their transfer, on a private X server (Xvfb) and
# session bus: an owner that announces an incremental (INCR) transfer of 1 MiB and then sends a
# 64 KiB part every 0.9 s without end (with or without waiting for each part to be taken) costs
# the program no more than its transfer bound: nothing of it is stored, the skip is logged once
# with its reason, and the next copy lands as usual.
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

# ---- 1. Owners that never end their transfer: one that sends its parts without waiting for each
# to be taken (it loses them, which is noticed at once, or it runs into the bound), and one that
# waits for each but keeps sending. Each is skipped within the transfer bound (10 s) and its
# settling, with margin, and nothing of it is stored.
endless() {
  local name="$1"
  shift
  # The skips so far, counted before the owner starts: its own can be logged before it says ready.
  local started=$SECONDS skips
  skips="$(count "capture skipped (transfer_incomplete)")"
  "$OFFER" --target-size UTF8_STRING=1048576 --incr-chunk 65536 --incr-endless --incr-gap-ms 900 "$@" \
    >"$T/$name.out" 2>"$T/$name.err" &
  PIDS+=($!)
  wait_for "the $name owner" 10 logged "$T/$name.out" "ready"
  wait_for "the $name owner's skip line" 30 bash -c "[[ \$(grep -cF 'capture skipped (transfer_incomplete)' '$LOG') -gt $skips ]]"
  echo "capture_faults_e2e: the $name owner skipped after $((SECONDS - started)) s"
  [[ "$(sql 'SELECT COUNT(*) FROM items')" == 0 ]] || fail "a part of the $name owner's transfer was stored"
}
endless eager --incr-eager
endless patient
pass "broken transfers skipped"

# ---- 2. The next copy lands, and the broken ones were neither retried nor stored meanwhile.
text="after the stall $$"
printf '%s' "$text" | xclip -quiet -selection clipboard >/dev/null 2>&1 &
PIDS+=($!)
has_row() { [[ "$(sql "SELECT COUNT(*) FROM items WHERE preview = '$text'")" == 1 ]]; }
wait_for "the next copy" 30 has_row
[[ "$(sql 'SELECT COUNT(*) FROM items')" == 1 ]] || fail "more rows than the one copy"
[[ "$(count "capture skipped (transfer_incomplete)")" == 2 ]] || fail "a skip was logged more than once"
[[ "$(count "unavailable)")" == 0 ]] || fail "a broken transfer was retried"
pass "the next copy recorded"

kill -TERM "$PID"
wait_exit "$PID" 60
[[ "$EXIT_RC" == 0 ]] || fail "shut-down exited with $EXIT_RC"
echo "capture_faults_e2e: all checks passed"
