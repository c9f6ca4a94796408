#!/usr/bin/env bash
# End-to-end test of the summon hotkey on a private X server (Xvfb) and a private session bus:
#   - the program registers its hotkey (Ctrl+` by default) and logs it;
#   - a press of it (xdotool) starts the hotkey flow, whose first step has no paste target while
#     no window of another program has the focus, and captures one when an X client's window has it;
#   - it fires with NumLock and CapsLock on, and once for a held press;
#   - a combination another X client has grabbed already is a warning at start, and start-up goes on.
# Every wait is a bounded poll. Usage: hotkey_e2e.sh /path/to/zorvane /path/to/zorvane-x11-client
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" hotkey_e2e Xvfb dbus-run-session xdotool -- "$(realpath "$1")" "$(realpath "$2")"
fi

ZORVANE="$2"
XCLIENT="$3"
T="$4"
# shellcheck source=/dev/null
source "$(dirname "$0")/x_session.sh"
private_home "$T"
start_unlocked_keyring

PIDS=()
fail() {
  echo "hotkey_e2e: FAIL: $*"
  for f in "$T"/logs*/zorvane.log "$T"/*.out "$T"/*.err; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  kill_children -KILL "${PIDS[@]}"
  exit 1
}
pass() { echo "hotkey_e2e: ok: $*"; }
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
# Starts the X client with the arguments after $1 (a name); it stays until its input is closed
# (stop_client NAME). Its pid goes to CLIENT_PID.
start_client() {
  local name="$1"
  shift
  mkfifo "$T/$name.in"
  "$XCLIENT" "$@" <"$T/$name.in" >"$T/$name.out" 2>&1 &
  CLIENT_PID=$!
  PIDS+=("$CLIENT_PID")
  exec {CLIENT_FD}>"$T/$name.in"
  eval "CLIENT_FD_$name=$CLIENT_FD"
  wait_for "the X client $name" 20 grep -q '^ready\|^refused\|^no ' "$T/$name.out"
}
stop_client() {
  local fd_var="CLIENT_FD_$1"
  eval "exec ${!fd_var}>&-"
}

L="$T/logs"
LOG="$L/zorvane.log"
export ZORVANE_LOG_DIR="$L" ZORVANE_DATA_DIR="$T/data"

# ---- 1. The hotkey is registered; a press without a focused window of another program.
"$ZORVANE" --autostart >"$T/first.out" 2>"$T/first.err" &
PID=$!
PIDS+=("$PID")
wait_for "the hotkey registration" 60 logged "$LOG" "[INFO] global hotkey registered: Ctrl+\`"
xdotool key ctrl+grave
wait_for "the trigger" 20 logged "$LOG" "[INFO] hotkey flow triggered (source=hotkey)"
wait_for "step 1" 20 logged "$LOG" "[INFO] hotkey flow step 1: target unavailable (paste will copy only) (source=hotkey)"
pass "registered; a press with no target"

# ---- 1b. With NumLock, then CapsLock on too, each press fires once; a held press fires once.
triggers() { count "$LOG" "hotkey flow triggered (source=hotkey)"; }
for lock in Num_Lock Caps_Lock; do
  before="$(triggers)"
  xdotool key "$lock"
  xdotool key ctrl+grave
  wait_for "a press with $lock on" 20 bash -c "[[ \$(grep -cF 'hotkey flow triggered (source=hotkey)' '$LOG') -gt $before ]]"
done
xdotool key Num_Lock Caps_Lock
before="$(triggers)"
xdotool keydown ctrl+grave
sleep 1
xdotool keyup ctrl+grave
wait_for "the held press" 20 bash -c "[[ \$(grep -cF 'hotkey flow triggered (source=hotkey)' '$LOG') -gt $before ]]"
sleep 0.5
[[ "$(triggers)" == $((before + 1)) ]] || fail "a held press fired $(($(triggers) - before)) times"
pass "locks on and off, a held key"

# ---- 2. With an X client's window focused, the press captures it as the paste target.
start_client window window normal
grep -q '^ready' "$T/window.out" || fail "the X client has no window"
xdotool key ctrl+grave
wait_for "the captured target" 20 logged "$LOG" "[INFO] hotkey flow step 1: target captured (source=hotkey)"
[[ "$(triggers)" == $((before + 2)) ]] || fail "one press did not give one trigger"
stop_client window
pass "a press captures the focused window"

kill -TERM "$PID"
wait_exit "$PID" 60
[[ "$EXIT_RC" == 0 ]] || fail "shut-down exited with $EXIT_RC"

# ---- 3. A combination another client holds: a warning, and start-up goes on.
start_client grabber grab grave 0x4
grep -q '^ready' "$T/grabber.out" || fail "the X client could not grab Ctrl+grave"
"$ZORVANE" --autostart >"$T/second.out" 2>"$T/second.err" &
PID=$!
PIDS+=("$PID")
wait_for "the quiet launch" 60 bash -c "[[ \$(grep -cF 'quiet launch; staying in the tray' '$LOG') == 2 ]]"
# The hotkey is registered once the panel's page has its list, after the launch itself.
wait_for "the warning for the taken hotkey" 20 logged "$LOG" \
  "[WARN] failed to register initial hotkey 'Ctrl+\`': hotkey registration failed: RegisterHotKey(Ctrl+\`) failed (may be occupied by another app): "
[[ "$(count "$LOG" "global hotkey registered")" == 1 ]] || fail "the taken hotkey was reported registered"
kill -TERM "$PID"
wait_exit "$PID" 60
[[ "$EXIT_RC" == 0 ]] || fail "second shut-down exited with $EXIT_RC"
stop_client grabber
pass "a taken hotkey is a warning"
echo "hotkey_e2e: all checks passed"
