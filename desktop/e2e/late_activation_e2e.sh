#!/usr/bin/env bash
# The summoned panel shows its rows while the window manager has yet to activate it: the real
# program over a seeded history, its real global hotkey (Ctrl+`), a private X server and session
# bus, and for window manager a stand-in (late_activation_wm.py) that activates the panel only once
# the server shows it painted and pings it as it maps it. For the first summon after start and two
# later ones:
#   - the panel's first painted frame comes before the program's main loop has answered the ping
#     (it was drawn while the show waited for the activation, not after), and shows the rows of the
#     settled list;
#   - the show took the panel for active (no "shown without activation" in the log).
# Screenshots of each showing's first and settled frame in SHOTS. Every wait is a bounded poll.
# Usage: late_activation_e2e.sh zorvane zorvane_seed_history SHOTS
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  rm -rf "$3" && mkdir -p "$3"
  export X_SCREEN=1280x1024x24
  run_session_script "$0" late_activation_e2e Xvfb dbus-run-session xdotool xwininfo sqlite3 /usr/bin/python3 -- \
    "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")"
fi

ZORVANE="$2" SEED="$3" SHOTS="$4" T="$5"
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
program_session en_US.UTF-8
fail() {
  echo "late_activation_e2e: FAIL: $*"
  [[ -f "$LOG" ]] && { echo "--- $LOG"; tail -n 40 "$LOG"; }
  [[ -f "$T/run.err" ]] && { echo "--- stderr"; tail -n 40 "$T/run.err"; }
  [[ -f "$T/wm.err" ]] && { echo "--- window manager"; tail -n 20 "$T/wm.err"; }
  echo "screenshots: $SHOTS"
  exit 1
}
pass() { echo "late_activation_e2e: ok: $*"; }

"$SEED" "$D" 600 >/dev/null || fail "seeding the history"
WM_OUT="$T/wm.out"
/usr/bin/python3 "$HERE/late_activation_wm.py" "$SHOTS" >"$WM_OUT" 2>"$T/wm.err" &
PIDS+=($!)
wait_for "the window manager stand-in" 20 grep -qx ready "$WM_OUT"
xdotool mousemove 400 300

"$ZORVANE" --autostart >"$T/run.out" 2>"$T/run.err" &
PIDS+=($!)
wait_for "the start-up" 60 logged "$LOG" "[INFO] quiet launch; staying in the tray"
wait_for "the summon hotkey" 20 logged "$LOG" "[INFO] global hotkey registered: Ctrl+\`"

panel_viewable() {
  local w
  for w in $(xdotool search --name '^Zorvane$' 2>/dev/null); do
    xwininfo -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}

for n in 1 2 3; do
  xdotool key ctrl+grave
  wait_for "showing $n to settle" 30 bash -c "[[ \$(grep -c '^shown ' '$WM_OUT') -ge $n ]]"
  read -r _ _ pong_first black first_lines final_lines < <(grep '^shown ' "$WM_OUT" | sed -n "${n}p")
  ((first_lines >= 0)) || fail "showing $n: the panel was never painted"
  ((pong_first == 0)) ||
    fail "showing $n: the program's main loop ran before the panel was drawn ($black unpainted frames first)"
  ((final_lines >= 16)) || fail "showing $n: the settled panel shows $final_lines lines of text, not a full list"
  ((first_lines >= final_lines - 2)) ||
    fail "showing $n: its first painted frame shows $first_lines lines of text, the settled panel $final_lines"
  xdotool key ctrl+grave
  wait_for "the panel to hide after showing $n" 20 bash -c "$(declare -f panel_viewable); ! panel_viewable"
  # The next summon only once the program's main loop has taken in the hide (its focus loss too).
  wait_for "the program to take in hide $n" 20 grep -qx "hidden $n" "$WM_OUT"
done
if grep -F "panel shown without activation" "$LOG"; then
  fail "a show did not see the activation that followed its first frame"
fi
pass "three summons drew the settled list before the window manager activated the panel"
