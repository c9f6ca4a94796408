#!/usr/bin/env bash
# End-to-end test of the tray, notifications, signals and private files on a private X server
# (Xvfb) and a private session bus, with a small XEmbed tray host and a stub notification service
# of the test's own:
#   - under umask 022 the data and log folders are 0700 and the database, its -wal/-shm, the log
#     and the files already there 0600;
#   - started before any tray host, the icon docks once one appears and shows the Rest picture;
#   - a left click on the icon starts the hotkey flow with the source tray (a double click once,
#     a right click not); the menu's "Pause Recording" (opened
#     with a right click, chosen with the keyboard) stores paused true and the icon turns grey;
#   - the extra pause hotkey resumes recording with a notification that reaches the
#     org.freedesktop.Notifications service on the bus (the menu's toggle shows none); a service
#     that never answers holds up neither that toggle nor the next, nor the quit;
#   - killed, the tray host takes the icon's window with it: the program keeps running, and the
#     icon docks again in the next tray host;
#   - the menu's Quit (the fourth item, after the separator) ends the program with code 0 and a
#     checkpointed database, and so do SIGTERM, SIGINT and SIGHUP, also during start-up.
# Every wait is a bounded poll. Usage: tray_e2e.sh /path/to/zorvane /path/to/tray_host
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" tray_e2e Xvfb dbus-run-session xdotool sqlite3 /usr/bin/python3 -- \
    "$(realpath "$1")" "$(realpath "$2")"
fi

ZORVANE="$2" HOST="$3" T="$4"
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
private_home "$T"
start_unlocked_keyring
export ZORVANE_LOCALE=en

fail() {
  echo "tray_e2e: FAIL: $*"
  for f in "$T"/logs/zorvane.log "$T"/*.err "$T"/*.out; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
pass() { echo "tray_e2e: ok: $*"; }
mode() { stat -c '%a' "$1"; }

D="$T/data"
L="$T/logs"
LOG="$L/zorvane.log"
export ZORVANE_DATA_DIR="$D" ZORVANE_LOG_DIR="$L"

# ---- 1. The notification service on the session bus.
/usr/bin/python3 "$HERE/notify_service.py" >"$T/notify.out" 2>"$T/notify.err" &
NOTIFY_PID=$!
trap 'kill_children "$NOTIFY_PID"' EXIT
wait_for "the notification service" 30 logged "$T/notify.out" "ready"

# ---- 2. Started under umask 022 before any tray host, with a data folder an earlier run left
# open to others and a pause hotkey: private files, the tray waits.
(
  umask 022
  mkdir -p "$D"
  printf '{"togglePause":"Ctrl+Alt+P"}' >"$D/extra-hotkeys.json"
  exec "$ZORVANE" --autostart >"$T/run.out" 2>"$T/run.err"
) &
PID=$!
wait_for "the tray" 60 logged "$LOG" "[INFO] system tray initialized (paused=false, show_permissions_item=false)"
wait_for "the write-ahead log" 30 test -e "$D/zorvane.db-wal"
for p in "$D" "$L"; do [[ "$(mode "$p")" == 700 ]] || fail "$p is $(mode "$p")"; done
for p in "$D/zorvane.db" "$D/zorvane.db-wal" "$D/zorvane.db-shm" "$LOG" "$D/device-id" "$D/extra-hotkeys.json"; do
  [[ "$(mode "$p")" == 600 ]] || fail "$p is $(mode "$p")"
done
pass "private files under umask 022"

# ---- 3. The icon docks in a tray host that appears later, with the Rest picture.
coproc TRAY { exec "$HOST"; }
read -r -t 10 line <&"${TRAY[0]}" || fail "the tray host did not start"
[[ "$line" == ready ]] || fail "tray host: $line"
read -r -t 30 line <&"${TRAY[0]}" || fail "the icon did not dock"
[[ "$line" == docked* ]] || fail "tray host: $line"
# The tile's colour, above the glyph.
pixel() {
  echo "pixel 16 4" >&"${TRAY[1]}"
  read -r -t 10 line <&"${TRAY[0]}" || fail "the tray host did not answer"
  echo "${line#pixel }"
}
is_pixel() { [[ "$(pixel)" == "$1" ]]; }
wait_for "the Rest picture" 20 is_pixel a5d6a7
pass "icon docked with the Rest picture"

# ---- 4. A left click; then the menu's pause item.
flows() { grep -c 'INFO\] hotkey flow triggered (source=tray)' "$LOG" || true; }
flows_are() { [[ "$(flows)" == "$1" ]]; }
xdotool mousemove 16 16 click 1
wait_for "the flow from the tray" 20 flows_are 1
# A double click counts once: its second release is not a click of its own (after a pause longer
# than the double-click time, so that it does not join the click before).
sleep 1
xdotool click --repeat 2 --delay 80 1
wait_for "the flow of the double click" 20 flows_are 2
sleep 0.5
flows_are 2 || fail "a double click started $(($(flows) - 1)) flows"
kill -0 "$PID" 2>/dev/null || fail "the program ended after a left click"
paused() { [[ "$(sqlite3 -batch -noheader "$D/zorvane.db" "SELECT json_extract(CAST(v AS TEXT), '\$.paused') FROM kv WHERE k = 'settings'")" == 1 ]]; }
xdotool mousemove 16 16 click 3
sleep 0.5
xdotool key Down Down Down Return
wait_for "paused stored" 20 paused
flows_are 2 || fail "the right click or the menu started the flow"
wait_for "the pause line" 20 logged "$LOG" "[INFO] clipboard recording paused"
wait_for "the Paused picture" 20 is_pixel b0b0b0
pass "pause from the tray menu"

# ---- 5. The pause hotkey resumes with a notification on the bus; the menu's toggle showed none.
! grep -q '^notify' "$T/notify.out" || fail "the tray menu's toggle showed a notification"
xdotool key ctrl+alt+p
wait_for "the notification" 20 logged "$T/notify.out" "notify	Zorvane	Clipboard recording resumed"
wait_for "the Rest picture again" 20 is_pixel a5d6a7
paused && fail "still paused after the hotkey"
pass "pause hotkey with its notification"

# ---- 5b. A notification service that takes the call and never answers (a hung service; the bus
# gives up after 25 s) holds up neither the hotkey's toggle nor the next one.
kill "$NOTIFY_PID"
wait "$NOTIFY_PID" 2>/dev/null || true
/usr/bin/python3 "$HERE/notify_service.py" --silent >"$T/notify-silent.out" 2>"$T/notify-silent.err" &
NOTIFY_PID=$!
wait_for "the silent notification service" 30 logged "$T/notify-silent.out" "ready"
xdotool key ctrl+alt+p
wait_for "the unanswered notification" 20 logged "$T/notify-silent.out" "notify	Zorvane	Clipboard recording paused"
wait_for "paused stored" 10 paused
xdotool key ctrl+alt+p
not_paused() { ! paused; }
wait_for "the resume while the service keeps the pause's notification" 10 not_paused
wait_for "the Rest picture with the notification unanswered" 10 is_pixel a5d6a7
pass "a notification service that never answers holds up nothing"

# ---- 6. The tray host goes away with the icon's window (killed: it hands nothing back): the
# program keeps running, and the icon docks again, with its picture, in the next tray host.
old_host="$TRAY_PID"
kill -KILL "$old_host"
wait "$old_host" 2>/dev/null || true
wait_for "the lost icon noticed" 20 logged "$LOG" "[WARN] the tray host went away with the tray icon"
sleep 2
kill -0 "$PID" 2>/dev/null || fail "the program ended when the tray host went away"
coproc TRAY { exec "$HOST"; }
read -r -t 10 line <&"${TRAY[0]}" || fail "the second tray host did not start"
[[ "$line" == ready ]] || fail "tray host: $line"
read -r -t 30 line <&"${TRAY[0]}" || fail "the icon did not dock in the second tray host"
[[ "$line" == docked* ]] || fail "tray host: $line"
wait_for "the Rest picture in the second host" 20 is_pixel a5d6a7
pass "the program outlives its tray host, and the icon comes back in the next one"

# ---- 7. The menu's fourth item after its separator is Quit: exit code 0, a checkpointed database.
xdotool mousemove 16 16 click 3
sleep 0.5
xdotool key Down Down Down Down Return
wait_exit "$PID" 60
[[ "$EXIT_RC" == 0 ]] || fail "Quit: exit code $EXIT_RC"
[[ ! -s "$D/zorvane.db-wal" ]] || fail "Quit: write-ahead log left behind"
echo quit >&"${TRAY[1]}"
pass "Quit from the tray menu"

# ---- 8. Each exit signal during start-up is handled once setup is done, through the quit path.
for sig in TERM INT HUP; do
  mark="$(grep -c 'ClipboardWatcher started' "$LOG")" starts="$(grep -c 'Zorvane starting' "$LOG")"
  "$ZORVANE" --autostart >"$T/sig.out" 2>"$T/sig.err" &
  PID=$!
  wait_for "start-up" 60 bash -c "[[ \$(grep -c 'Zorvane starting' '$LOG') -gt $starts ]]"
  kill -"$sig" "$PID"
  wait_exit "$PID" 60
  [[ "$EXIT_RC" == 0 ]] || fail "SIG$sig during start-up: exit code $EXIT_RC"
  [[ "$(grep -c 'ClipboardWatcher started' "$LOG")" -gt "$mark" ]] || fail "SIG$sig: setup did not finish"
  [[ ! -s "$D/zorvane.db-wal" ]] || fail "SIG$sig: write-ahead log left behind"
done
pass "exit signals during start-up"
echo "tray_e2e: all checks passed"
