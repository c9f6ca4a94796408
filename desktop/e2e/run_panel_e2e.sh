#!/usr/bin/env bash
# End-to-end test of the panel window on a private X server (Xvfb, 1280x1024) and session bus:
#   - the summon hotkey (pressed with xdotool) maps the panel at the size and place its placement
#     gives for the pointer and the monitor, and the hotkey again hides it; a second launch with
#     --toggle does the same;
#   - a resize is written to the key-value entry "window_state" after 500 ms of quiet and the next
#     show after a restart uses it;
#   - with a window manager (openbox), the shown panel has the focus, and a click into another
#     window hides it (blur);
#   - over a focused GTK 3 entry of the test's own (with the accessibility bridge), the summon
#     hotkey places the panel 8 logical px below the entry's caret;
#   - SIGTERM ends the program with its panel teardown and exit code 0.
# Every wait is a bounded poll. Usage: run_panel_e2e.sh /path/to/zorvane /path/to/zorvane-gtk-entry
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  ZORVANE="$(realpath "$1")"
  ENTRY="$(realpath "$2")"
  for tool in Xvfb dbus-run-session xdotool xwininfo xmessage openbox sqlite3; do
    command -v "$tool" >/dev/null || { echo "panel_e2e: missing $tool (scripts/setup installs it)"; exit 1; }
  done
  T="$(mktemp -d /tmp/zorvane-panel-e2e.XXXXXX)"
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  cleanup() {
    kill_children "${WM_PID:-}"
    stop_x_server
    rm -rf "$T"
  }
  trap cleanup EXIT
  start_x_server "$T" 1280x1024x24 || exit 1
  status=0
  # The session bus, and the services it starts (dconf, the accessibility bus), get the private home.
  (private_dirs "$T" && exec dbus-run-session -- bash "$0" --inner "$ZORVANE" "$ENTRY" "$T") \
    2> >(grep -v '^dbus-daemon' >&2) || status=$?
  exit "$status"
fi

ZORVANE="$2"
ENTRY="$3"
T="$4"
# shellcheck source=/dev/null
source "$(dirname "$0")/x_session.sh"
private_home "$T"
start_unlocked_keyring
D="$T/data"
L="$T/logs"
LOG="$L/zorvane.log"
export ZORVANE_LOG_DIR="$L" ZORVANE_DATA_DIR="$D"
PIDS=()
cleanup_inner() {
  kill_children "${PIDS[@]}"
}
trap cleanup_inner EXIT

fail() {
  echo "panel_e2e: FAIL: $*"
  [[ -f "$LOG" ]] && { echo "--- $LOG"; cat "$LOG"; }
  for f in "$T"/*.err; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
pass() { echo "panel_e2e: ok: $*"; }
wait_for() {
  local what="$1" limit="$2"
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.05
  done
}
count() { grep -cF -- "$1" "$LOG" 2>/dev/null || true; }
more_than() { [[ "$(count "$2")" -gt "$1" ]]; }
# The panel's own window (GTK also names its unmapped client leader window after the program):
# the one of type utility.
panel_window() {
  local w
  for w in $(xdotool search --name '^Zorvane$' 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q UTILITY && { echo "$w"; return; }
  done
}
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
unmapped() { ! mapped "$1"; }
# The panel's client geometry as "X Y W H".
geometry() {
  local info
  info="$(xwininfo -id "$1")"
  echo "$(awk '/Absolute upper-left X/ {print $4}' <<<"$info") $(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")" \
    "$(awk '/^ *Width:/ {print $2}' <<<"$info") $(awk '/^ *Height:/ {print $2}' <<<"$info")"
}
toggle() { timeout 30 "$ZORVANE" --toggle 2>>"$T/toggle.err" >/dev/null || fail "--toggle failed"; }
hotkey() { xdotool key ctrl+grave; }
start() {
  "$ZORVANE" --autostart >"$T/run.out" 2>>"$T/run.err" &
  APP=$!
  PIDS+=("$APP")
  wait_for "the start-up" 60 more_than "$1" "[INFO] quiet launch; staying in the tray"
}
stop() {
  kill -TERM "$APP"
  local rc=0 deadline=$((SECONDS + 30))
  while kill -0 "$APP" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the program did not end after SIGTERM"
    sleep 0.05
  done
  wait "$APP" || rc=$?
  [[ "$rc" == 0 ]] || fail "exit code $rc after SIGTERM"
}
window_state() { sqlite3 -batch -noheader "$D/zorvane.db" "SELECT CAST(v AS TEXT) FROM kv WHERE k = 'window_state'"; }

# ---- without a window manager ----
start 0
W="$(panel_window)"
[[ -n "$W" ]] || fail "no panel window"
unmapped "$W" || fail "the panel is mapped before any toggle"

wait_for "the summon hotkey" 20 more_than 0 "[INFO] global hotkey registered: Ctrl+\`"
xdotool mousemove 300 200
hotkey
wait_for "the panel to map" 20 mapped "$W"
grep -qF "[INFO] panel placement: anchor=mouse screen=screen rect=(312,212 440x560)" "$LOG" ||
  fail "placement line missing"
[[ "$(geometry "$W")" == "312 212 440 560" ]] || fail "panel at $(geometry "$W"), want 312 212 440 560"
pass "the summon hotkey maps the panel 12 px right of and below the pointer at 440x560"

hotkey
wait_for "the panel to hide" 20 unmapped "$W"
pass "the hotkey again hides it"

# Over a focused GTK entry: the panel goes 8 logical px below the entry's caret. The entry loads
# the accessibility bridge (the rest of the run keeps it off).
NO_AT_BRIDGE= "$ENTRY" 200 150 >"$T/entry.out" 2>"$T/entry.err" &
ENTRY_PID=$!
PIDS+=("$ENTRY_PID")
wait_for "the entry's caret" 30 grep -q '^caret ' "$T/entry.out"
read -r _ CX CY _ CH <"$T/entry.out"
ENTRY_WIN="$(xdotool search --onlyvisible --pid "$ENTRY_PID" --name '^caret-entry$' | head -n1)"
[[ -n "$ENTRY_WIN" ]] || fail "no entry window"
xdotool mousemove 700 700
want="[INFO] panel placement: anchor=caret screen=screen rect=($CX,$((CY + CH + 8)) 440x560)"
# The caret lookup has a 200 ms budget. The first one into a freshly started application is the
# slow one (the application builds its accessible objects then): on a loaded machine it can take
# 400 ms, and the panel then goes by the pointer, as it should; the next ones take a few ms.
# Up to five presses, each fully checked, two seconds apart (a lookup that overran makes the
# presses while it still runs go by the pointer too). Without a window manager nobody gives the
# entry its focus back when the panel hides (the focus falls to the root, and a press then has
# no target at all): each press first focuses it again.
for attempt in 1 2 3 4 5; do
  timeout 10 xdotool windowfocus --sync "$ENTRY_WIN" || fail "the entry did not take the focus"
  placements=$(count "[INFO] panel placement: anchor=")
  hotkey
  wait_for "the panel to map over the entry" 20 mapped "$W"
  more_than "$placements" "[INFO] panel placement: anchor=" || fail "no placement line"
  grep -F '[INFO] panel placement:' "$LOG" | tail -n1 | grep -qF "$want" && break
  ((attempt < 5)) || fail "want '$want', got '$(grep -F '[INFO] panel placement:' "$LOG" | tail -n1)'"
  hotkey
  wait_for "the panel to hide" 20 unmapped "$W"
  sleep 2
done
[[ "$(geometry "$W")" == "$CX $((CY + CH + 8)) 440 560" ]] || fail "panel at $(geometry "$W"), want $CX $((CY + CH + 8))"
pass "over a focused GTK entry the panel goes 8 logical px below its caret"
hotkey
wait_for "the panel to hide" 20 unmapped "$W"
kill "$ENTRY_PID"
wait "$ENTRY_PID" 2>/dev/null || true

# Near the bottom right corner: above the pointer, clamped to the work area.
xdotool mousemove 1200 900
toggle
wait_for "the panel to map" 20 mapped "$W"
[[ "$(geometry "$W")" == "840 328 440 560" ]] || fail "panel at $(geometry "$W"), want 840 328 440 560"
pass "near the corner it goes above the pointer and stays on the screen"

# A resize by the user: recorded after 500 ms of quiet.
xdotool windowsize "$W" 600 650
wait_for "the geometry record" 20 bash -c "sqlite3 -batch -noheader '$D/zorvane.db' \"SELECT CAST(v AS TEXT) FROM kv WHERE k = 'window_state'\" | grep -q '\"w\":600'"
grep -qF "\"size\":{\"w\":600.0,\"h\":650.0}" <<<"$(window_state)" || fail "window_state is $(window_state)"
pass "a resize is written to window_state"

stop
grep -qF "[INFO] panel monitors torn down" "$LOG" || fail "no teardown line"
pass "SIGTERM ends with the panel teardown and exit code 0"

# The next start shows the remembered size.
start 1
W="$(panel_window)"
xdotool mousemove 100 100
toggle
wait_for "the panel to map" 20 mapped "$W"
[[ "$(geometry "$W")" == "112 112 600 650" ]] || fail "panel at $(geometry "$W") after the restart, want 112 112 600 650"
pass "the next start uses the remembered size"
toggle
wait_for "the panel to hide" 20 unmapped "$W"

# ---- with a window manager ----
start_window_manager "$T/openbox.err"
PIDS+=("$WM_PID")
xmessage -geometry +900+800 "another application" &
PIDS+=($!)
wait_for "the other window" 20 bash -c "xdotool search --name '^xmessage$' >/dev/null"
# xmessage may have more than one window of that name; one of them must be shown.
other_mapped() {
  local w
  for w in $(xdotool search --name '^xmessage$' 2>/dev/null); do mapped "$w" && return 0; done
  return 1
}
wait_for "the other window to map" 20 other_mapped

xdotool mousemove 200 200
toggle
wait_for "the panel to map" 20 mapped "$W"
wait_for "the panel to be active" 20 bash -c "[[ \$(xdotool getactivewindow 2>/dev/null) == $W ]]"
pass "with a window manager the panel is shown with the focus"

hides=$(count "[INFO] panel lost focus; hiding")
xdotool mousemove 950 820 click 1
wait_for "the blur hide" 20 more_than "$hides" "[INFO] panel lost focus; hiding"
wait_for "the panel to hide" 20 unmapped "$W"
pass "a click into another window hides the panel"


stop
echo "panel_e2e: all passed"
