#!/usr/bin/env bash
# End-to-end test of the program on a private X server (Xvfb) with a keyring that does not answer:
# copies are recorded and SIGTERM ends the program with its history closed, whatever the keyring
# is doing. One case per run:
#   silent  a secret service that owns org.freedesktop.secrets and never answers; the second start
#           is signed in, so the data key is read at start-up too;
#   locked  gnome-keyring with its login collection locked: the LAN identity made while it was
#           unlocked is still this device's after it is unlocked again;
#   nobus   no session bus at all (DISPLAY set): no bus, accessibility bus or keyring daemon is
#           started for the program, and none is left behind;
#   refused a refused start (a history of a newer schema) with its error dialog up ends on SIGTERM.
# Every wait is bounded, and each outside command (sqlite3, xdotool, gdbus, the keyring daemon) is
# cut after a few seconds; a failure names what it waited for and shows the program's stacks; an
# end on an unchecked error names the command. The measured times are printed ("copy recorded
# after N ms", "SIGTERM to exit N ms"). Usage: keyring_quit_e2e.sh CASE /path/to/zorvane
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" "keyring_quit_$1" Xvfb dbus-run-session xclip sqlite3 xdotool xprop gdbus \
    gnome-keyring-daemon /usr/bin/python3 -- "$1" "$(realpath "$2")"
fi

CASE="$2"
ZORVANE="$3"
T="$4"
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
private_home "$T"

# Generous against a loaded machine running the sanitizer build (the release build quits in well
# under 100 ms); the times are printed as measured. The quit is timed up to the sanitizer's leak
# check at exit (x_session.sh's in_leak_check), which alone takes seconds on a loaded machine and is
# bounded on its own.
COPY_LIMIT_MS=4000
QUIT_LIMIT_MS=6000

PID=""
VERDICT=""
fail() {
  VERDICT=fail
  echo "keyring_quit_e2e[$CASE]: FAIL: $*"
  if [[ -n "$PID" ]] && kill -0 "$PID" 2>/dev/null; then
    echo "--- the program's stacks"
    dump_stacks "$PID"
    kill -KILL "$PID" 2>/dev/null || true
  fi
  for f in "$T"/logs/zorvane.log "$T"/*.err "$T"/*.out; do [[ -f "$f" ]] && { echo "--- $f"; tail -n 400 "$f"; }; done
  exit 1
}
# A command whose error ends the script (set -e) is named, as a failure would be.
trap 'rc=$?; if ((rc != 0)) && [[ -z "$VERDICT" ]]; then VERDICT=fail; fail "ended by an error (exit $rc) in: $BASH_COMMAND"; fi' EXIT
pass() { echo "keyring_quit_e2e[$CASE]: ok: $*"; }
now_ms() { date +%s%3N; }

D="$T/data"
LOG="$T/logs/zorvane.log"
export ZORVANE_LOG_DIR="$T/logs" ZORVANE_DATA_DIR="$D"
# The history, read-only: the program is the only writer. A query that does not answer within 10 s
# fails as an error would.
sql() { timeout 10 sqlite3 -readonly -batch -noheader "$D/zorvane.db" "$1"; }
# A change of the history while the program is not running.
sql_write() {
  local rc=0 out
  out="$(timeout 10 sqlite3 -batch "$D/zorvane.db" "$1" 2>&1)" || rc=$?
  ((rc == 0)) || fail "could not change the history (exit $rc${out:+: $out}): $1"
}
has_row() { [[ "$(sql "SELECT COUNT(*) FROM items WHERE preview = '$1'" 2>/dev/null)" == 1 ]]; }
# How often the log holds a text (0 before the log exists).
count_logged() { cat "$LOG" 2>/dev/null | grep -cF -- "$1" || true; }
watchers_started() { count_logged "[INFO] ClipboardWatcher started"; }
quit_lines() { count_logged "[INFO] panel monitors torn down"; }
more_watchers_than() { (($(watchers_started) > $1)); }
# Whether the log holds the text $2 more often than $1 times.
logged_more_than() { (($(count_logged "$2") > $1)); }
# The lines that say how the start-up's hotkey registration went.
hotkey_lines() { echo $(($(count_logged "global hotkey registered") + $(count_logged "failed to register initial hotkey"))); }
more_hotkey_lines_than() { (($(hotkey_lines) > $1)); }

# Starts the program quietly (extra environment first, as for env) and waits for its watcher.
start_program() {
  local before
  before="$(watchers_started)"
  env "$@" "$ZORVANE" --autostart >>"$T/program.out" 2>>"$T/program.err" &
  PID=$!
  wait_for "the watcher" 60 more_watchers_than "$before"
}

# A copy from an xclip that serves the selection from its own process; waits for its row.
copy_and_wait() {
  local text="$1" start elapsed
  start="$(now_ms)"
  printf '%s' "$text" | xclip -quiet -selection clipboard >/dev/null 2>&1 &
  until has_row "$text"; do
    elapsed=$(($(now_ms) - start))
    ((elapsed < COPY_LIMIT_MS)) || fail "the copy '$text' was not recorded within ${COPY_LIMIT_MS} ms"
    kill -0 "$PID" 2>/dev/null || fail "the program ended"
    sleep 0.05
  done
  elapsed=$(($(now_ms) - start))
  ((elapsed > COPY_MAX)) && COPY_MAX=$elapsed
  return 0
}

ten_copies() {
  COPY_MAX=0
  local i
  for i in $(seq 10); do copy_and_wait "keyring $CASE $1 copy $i $$"; done
  echo "keyring_quit_e2e[$CASE]: 10 copies recorded, the slowest after ${COPY_MAX} ms"
}

# SIGTERM, then the program's end within the limit, with exit code 0 and its quit line.
terminate() {
  local lines start elapsed
  lines="$(quit_lines)"
  start="$(now_ms)"
  kill -TERM "$PID" 2>/dev/null || fail "the program had ended before SIGTERM"
  while kill -0 "$PID" 2>/dev/null && ! in_leak_check "$PID"; do
    elapsed=$(($(now_ms) - start))
    ((elapsed < QUIT_LIMIT_MS)) || fail "still running ${QUIT_LIMIT_MS} ms after SIGTERM"
    sleep 0.02
  done
  elapsed=$(($(now_ms) - start))
  wait_leak_check "$PID"
  local rc=0
  wait "$PID" || rc=$?
  echo "keyring_quit_e2e[$CASE]: SIGTERM to exit ${elapsed} ms"
  [[ "$rc" == 0 ]] || fail "the program exited with $rc"
  (($(quit_lines) > lines)) || fail "no quit line in the log"
  [[ "$(sql 'PRAGMA integrity_check')" == ok ]] || fail "integrity check"
}

# Whether the refused start's error dialog is up; a search the X server does not answer within 5 s
# is counted in X_STALLS.
dialog_shown() {
  local found rc=0
  found="$(timeout 5 xdotool search --onlyvisible --name '^Zorvane$' 2>/dev/null)" || rc=$?
  ((rc != 124)) || X_STALLS=$((X_STALLS + 1))
  [[ -n "$found" ]]
}

device_id() { sql "SELECT device FROM peer_self WHERE id = 1" 2>/dev/null || true; }
has_device_id() { [[ -n "$(device_id)" ]]; }
login_unlocked() {
  timeout 10 gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/collection/login \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null |
    grep -qF '(<false>,)'
}

case "$CASE" in
  silent)
    /usr/bin/python3 "$HERE/silent_secret_service.py" >"$T/secrets.out" 2>"$T/secrets.err" &
    SECRETS_PID=$!
    wait_for "the silent secret service" 30 grep -q '^ready$' "$T/secrets.out"
    start_program
    ten_copies first
    grep -q '^call' "$T/secrets.out" || fail "the program never asked the keyring"
    terminate
    pass "copies and quit while the secret service never answers"

    # Signed in: the start-up reads the data key, which never comes. The watcher, the hotkey and the
    # tray are up all the same.
    sql_write "INSERT INTO sync_state (id, server_url, account, account_id, device_id, logged_in_at)
      VALUES (1, 'https://127.0.0.1:9', 'e2e@example.invalid', 'acct-e2e', 'dev-e2e', 1700000000000)"
    # The first start's lines are in the log too: only this start's count.
    calls_before="$(grep -c '^call' "$T/secrets.out")"
    trays="$(count_logged "[INFO] system tray initialized")" hotkeys="$(hotkey_lines)"
    start_program
    wait_for "the tray" 10 logged_more_than "$trays" "[INFO] system tray initialized"
    wait_for "the hotkey's registration" 30 more_hotkey_lines_than "$hotkeys"
    ten_copies signed-in
    [[ "$(grep -c '^call' "$T/secrets.out")" -gt "$calls_before" ]] || fail "the signed-in start never asked the keyring"
    terminate
    pass "a signed-in start-up works while the data key never comes"
    kill "$SECRETS_PID" 2>/dev/null || true
    ;;

  locked)
    start_unlocked_keyring || fail "no keyring daemon"
    start_program
    wait_for "the LAN identity" 30 has_device_id
    device="$(device_id)"
    terminate
    timeout 10 gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "[objectpath '/org/freedesktop/secrets/collection/login']" >/dev/null ||
      fail "the keyring did not lock its login collection within 10 s"
    locked="$(timeout 10 gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/collection/login \
      --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked)" ||
      fail "the keyring did not say within 10 s whether its login collection is locked"
    [[ "$locked" == "(<true>,)" ]] || fail "the login collection did not lock: $locked"
    start_program
    ten_copies locked
    terminate
    [[ "$(device_id)" == "$device" ]] || fail "the locked keyring replaced the device id $device by $(device_id)"
    # The user logs in again: the daemon starts over with the login password and unlocks it.
    printf 'zorvane-e2e' | timeout 30 gnome-keyring-daemon --replace --daemonize --unlock --components=secrets >/dev/null 2>&1 ||
      fail "the keyring daemon did not start over within 30 s"
    wait_for "the unlocked collection" 20 login_unlocked
    listening="$(count_logged "peer: listening on port")"
    start_program
    wait_for "the LAN group" 30 logged_more_than "$listening" "peer: listening on port"
    [[ "$(device_id)" == "$device" ]] || fail "the device id changed from $device to $(device_id) once unlocked"
    terminate
    pass "a locked keyring costs no copy and keeps the identity ($device)"
    ;;

  nobus)
    # Nothing the program starts may be mistaken for the test's own: each carries this mark.
    mark="zorvane-e2e-nobus-$$-$RANDOM"
    export XDG_RUNTIME_DIR="$T/run"
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
    # Accessibility as a desktop has it by default: the bridge would ask the session bus for its own.
    # The accessibility bridge's leak at a failed start is only seen through the slow unwinder.
    start_program -u DBUS_SESSION_BUS_ADDRESS -u NO_AT_BRIDGE ZORVANE_E2E_MARK="$mark" \
      LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}fast_unwind_on_malloc=0"
    ten_copies no-bus
    terminate
    sleep 0.5 # a process started for the program would still be there; give one the time to show
    left=""
    for env_file in /proc/[0-9]*/environ; do
      if grep -qaF "ZORVANE_E2E_MARK=$mark" "$env_file" 2>/dev/null; then
        pid="${env_file#/proc/}"
        pid="${pid%/environ}"
        left+=" $pid:$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      fi
    done
    [[ -z "$left" ]] || fail "processes started for the program are still running:$left"
    bus_prop="$(timeout 10 xprop -root _DBUS_SESSION_BUS_ADDRESS 2>&1)" || fail "xprop did not read the root window: $bus_prop"
    [[ "$bus_prop" != *=* ]] || fail "a session bus was autolaunched on the display"
    [[ ! -e "$HOME/.dbus" ]] || fail "a session bus was autolaunched (~/.dbus exists)"
    pass "no session bus: copies, quit and nothing left behind"
    ;;

  refused)
    start_program
    terminate
    sql_write "UPDATE kv SET v = CAST('17' AS BLOB) WHERE k = 'schema_version'"
    "$ZORVANE" >>"$T/program.out" 2>>"$T/program.err" &
    PID=$!
    deadline=$((SECONDS + 60))
    X_STALLS=0
    until dialog_shown; do
      if ((SECONDS >= deadline)); then
        # An X server that does not answer holds everything up; its stack says why.
        ((X_STALLS == 0)) || { echo "--- the X server's stacks ($X_STALLS searches had no answer within 5 s)"; dump_stacks "$XVFB_PID"; }
        fail "no start-up error dialog within 60 s"
      fi
      kill -0 "$PID" 2>/dev/null || fail "start-up ended without its error dialog"
      sleep 0.1
    done
    logged "$LOG" "[ERROR] start-up failed: Core::open failed" || fail "no start-up error in the log"
    start="$(now_ms)"
    kill -TERM "$PID" 2>/dev/null || fail "the refused start had ended before SIGTERM"
    elapsed=0
    while kill -0 "$PID" 2>/dev/null && ! in_leak_check "$PID"; do
      elapsed=$(($(now_ms) - start))
      ((elapsed < QUIT_LIMIT_MS)) || fail "the refused start with its dialog up was still running ${QUIT_LIMIT_MS} ms after SIGTERM"
      sleep 0.02
    done
    elapsed=$(($(now_ms) - start))
    wait_leak_check "$PID"
    echo "keyring_quit_e2e[$CASE]: SIGTERM to exit ${elapsed} ms (error dialog up)"
    rc=0
    wait "$PID" || rc=$?
    [[ "$rc" == 1 ]] || fail "the refused start exited with $rc"
    [[ "$(sql "SELECT CAST(v AS TEXT) FROM kv WHERE k = 'schema_version'")" == 17 ]] || fail "the history was changed"
    pass "a refused start ends on SIGTERM with its dialog up"
    ;;

  *) fail "unknown case $CASE" ;;
esac
echo "keyring_quit_e2e[$CASE]: all checks passed"
