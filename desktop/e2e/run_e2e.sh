#!/usr/bin/env bash
# End-to-end test of the program on a private X server (Xvfb) and a private session bus:
#   - start-up that cannot prepare its data directory, or finds an unreadable settings row, ends
#     with its error on standard error, in the log and in a dialog, and changes nothing;
#   - a normal start logs its first lines, creates the history, and records text copied by a real
#     X client (xclip);
#   - a copy from an application on the blacklist is skipped with its log line;
#   - a second launch is handed to the running instance and exits;
#   - SIGTERM shuts down cleanly and leaves a consistent database.
# Every wait is a bounded poll. Usage: run_e2e.sh /path/to/zorvane
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" desktop_e2e Xvfb dbus-run-session xclip sqlite3 xdotool -- "$(realpath "$1")"
fi

ZORVANE="$2"
T="$3"
# shellcheck source=/dev/null
source "$(dirname "$0")/x_session.sh"
private_home "$T"
start_unlocked_keyring

fail() {
  echo "desktop_e2e: FAIL: $*"
  for f in "$T"/logs*/zorvane.log; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  for f in "$T"/*.err; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
pass() { echo "desktop_e2e: ok: $*"; }

# Copies text with an xclip-like client that serves the selection from its own process (a forking
# xclip leaves the X server knowing only its exited parent, so no source application).
copy_with() {
  printf '%s' "$2" | "$1" -quiet -selection clipboard >/dev/null 2>&1 &
}

sql() { sqlite3 -batch -noheader "$D/zorvane.db" "$1"; }
# Runs a start-up that must fail: waits for its error dialog (titled "Zorvane"),
# dismisses it with Escape and leaves the exit code in EXIT_RC.
# Usage: run_fatal ERRFILE LOGFILE COMMAND...
run_fatal() {
  local err="$1" log="$2"
  shift 2
  "$@" 2>"$err" &
  local pid=$!
  wait_fatal_dialog "$pid"
  xdotool windowfocus --sync "$FATAL_DIALOG" key Escape
  wait_exit "$pid" 30
  [[ -f "$log" ]] || fail "no log at $log"
}

# 64-bit FNV-1a of a text's bytes, as 16 lowercase hex digits.
fnv1a() {
  local LC_ALL=C s="$1" h=$((0xcbf29ce484222325)) i c
  for ((i = 0; i < ${#s}; i++)); do
    printf -v c '%d' "'${s:i:1}"
    h=$(((h ^ (c & 255)) * 0x100000001b3))
  done
  printf '%016x' "$h"
}

D="$T/data"
L="$T/logs"
LOG="$L/zorvane.log"

# ---- 1. A data directory that cannot be created ends start-up; nothing is written there.
touch "$T/afile"
run_fatal "$T/bad-dir.err" "$T/logs-bad/zorvane.log" \
  env ZORVANE_LOG_DIR="$T/logs-bad" ZORVANE_DATA_DIR="$T/afile/data" "$ZORVANE"
[[ "$EXIT_RC" == 1 ]] || fail "start with an unusable data directory exited with $EXIT_RC"
want="start-up failed: could not prepare data directory $T/afile/data: Not a directory"
grep -qF "zorvane: $want" "$T/bad-dir.err" || fail "no clear error on standard error"
logged "$T/logs-bad/zorvane.log" "[ERROR] $want" || fail "no clear error in the log"
head -n1 "$T/logs-bad/zorvane.log" | grep -q '\[INFO\] Zorvane starting' || fail "the log lacks its start line"
pass "unusable data directory"

# ---- 2. A normal start.
export ZORVANE_LOG_DIR="$L" ZORVANE_DATA_DIR="$D"
"$ZORVANE" >"$T/first.out" 2>"$T/first.err" &
PID=$!
wait_for "the watcher" 60 logged "$LOG" "[INFO] ClipboardWatcher started"
canon="$(realpath "$D")"
hash="$(fnv1a "$canon")"
mapfile -t lines <"$LOG"
[[ "${lines[0]}" =~ ^\[[0-9]+\]\ \[INFO\]\ Zorvane\ starting\ \(pid=$PID,\ log=$L/zorvane\.log\)$ ]] ||
  fail "first line: ${lines[0]}"
[[ "${lines[1]}" == *"] [INFO] Core opened at $canon" ]] || fail "second line: ${lines[1]}"
[[ "${lines[2]}" == *"] [INFO] keychain service com.vantero.zorvane.sync.$hash (data directory override)" ]] ||
  fail "third line: ${lines[2]}"
[[ -f "$D/zorvane.db" ]] || fail "no database"
pass "start-up lines and database"

# ---- 3. Text copied by a real X client lands in the history.
text="e2e copy $$"
copy_with xclip "$text"
has_row() { [[ "$(sql "SELECT COUNT(*) FROM items WHERE preview = '$1'")" == "$2" ]]; }
wait_for "the copied row" 30 has_row "$text" 1
src="$(sql "SELECT source_app FROM items WHERE preview = '$text'")"
[[ "$src" == "xclip" ]] || fail "source application: $src"
pass "copy recorded"

# ---- 4. Second launches are handed over and exit; the first keeps running.
rc=0
timeout 60 "$ZORVANE" --toggle --autostart 2>"$T/second.err" || rc=$?
[[ "$rc" == 0 ]] || fail "quiet second launch exited with $rc"
wait_for "the hand-over line" 20 logged "$LOG" "[INFO] second instance detected (autostart); staying quiet"
rc=0
timeout 60 "$ZORVANE" 2>"$T/third.err" || rc=$?
[[ "$rc" == 0 ]] || fail "plain second launch exited with $rc"
kill -0 "$PID" 2>/dev/null || fail "the first instance ended"
[[ "$(grep -c 'Zorvane starting' "$LOG")" == 1 ]] || fail "a second launch started its own instance"
pass "second launch handed over"

# ---- 5. SIGTERM shuts down cleanly.
kill -TERM "$PID"
wait_exit "$PID" 60
[[ "$EXIT_RC" == 0 ]] || fail "shut-down exited with $EXIT_RC"
[[ "$(sql 'PRAGMA integrity_check')" == "ok" ]] || fail "integrity check"
[[ ! -s "$D/zorvane.db-wal" ]] || fail "write-ahead log left behind"
has_row "$text" 1 || fail "the row did not survive the restart"
pass "clean shut-down"

# ---- 6. A blacklisted application's copy is skipped; others still land.
sql "INSERT OR REPLACE INTO kv (k, v) VALUES ('settings', CAST('{\"blacklist\":[\" SecretKeeper \"]}' AS BLOB))"
mkdir -p "$T/bin"
cp "$(command -v xclip)" "$T/bin/secretkeeper"
mark="$(grep -c 'ClipboardWatcher started' "$LOG")"
"$ZORVANE" --autostart >"$T/again.out" 2>"$T/again.err" &
PID=$!
wait_for "the watcher" 60 bash -c "[[ \$(grep -c 'ClipboardWatcher started' '$LOG') -gt $mark ]]"
secret="e2e secret $$"
copy_with "$T/bin/secretkeeper" "$secret"
wait_for "the blacklist line" 30 logged "$LOG" "[INFO] capture skipped (blacklisted_app)"
after="e2e after $$"
copy_with xclip "$after"
wait_for "the next row" 30 has_row "$after" 1
has_row "$secret" 0 || fail "the blacklisted copy was stored"
kill -TERM "$PID"
wait_exit "$PID" 60
[[ "$EXIT_RC" == 0 ]] || fail "second shut-down exited with $EXIT_RC"
pass "blacklisted copy skipped"

# ---- 7. An unreadable settings row ends start-up and stays as it was.
sql "INSERT OR REPLACE INTO kv (k, v) VALUES ('settings', CAST('{not json' AS BLOB))"
run_fatal "$T/bad-settings.err" "$LOG" "$ZORVANE"
[[ "$EXIT_RC" == 1 ]] || fail "start with unreadable settings exited with $EXIT_RC"
grep -qF "zorvane: start-up failed: Core::open failed: serialization error" "$T/bad-settings.err" ||
  fail "no clear error on standard error"
logged "$LOG" "[ERROR] start-up failed: Core::open failed: serialization error" || fail "no clear error in the log"
[[ "$(sql "SELECT CAST(v AS TEXT) FROM kv WHERE k = 'settings'")" == "{not json" ]] || fail "the settings row changed"
pass "unreadable settings"

# ---- 8. The former data-directory variable works, with its warning (twice: the entry's comes
# before the log is open).
rc=0
(
  unset ZORVANE_DATA_DIR
  export CLIP_DATA_DIR="$T/former" ZORVANE_LOG_DIR="$T/logs-former"
  "$ZORVANE" --autostart 2>"$T/former.err" &
  pid=$!
  wait_for "the watcher" 60 logged "$T/logs-former/zorvane.log" "[INFO] ClipboardWatcher started"
  kill -TERM "$pid"
  wait_exit "$pid" 60
  exit "$EXIT_RC"
) || rc=$?
[[ "$rc" == 0 ]] || fail "run with CLIP_DATA_DIR exited with $rc"
[[ "$(grep -c 'WARN\] CLIP_DATA_DIR is deprecated; use ZORVANE_DATA_DIR' "$T/logs-former/zorvane.log")" == 2 ]] ||
  fail "deprecation warnings"
[[ -f "$T/former/zorvane.db" ]] || fail "no database in the former variable's folder"
pass "former data-directory variable"

# Captures never reach standard error.
for f in "$T"/first.err "$T"/again.err; do
  ! grep -qF "$text" "$f" || fail "clipboard text on standard error"
done
echo "desktop_e2e: all checks passed"
