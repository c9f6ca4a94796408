#!/usr/bin/env bash
# What the summoned panel shows from the moment its window maps, with the real program over a seeded
# history, its real global hotkey (Ctrl+`), a private X server (1280x1024), session bus and window
# manager (openbox). Every frame the X server holds for the window is read from the map until the
# picture settles (first_frames.py) and kept as a screenshot in SHOTS; from the first frame the
# program paints:
#   - the first summon after start, pressed as soon as the hotkey is registered, shows the list's
#     rows (fading in, whatever their opacity), never a blank page or a partial list;
#   - so does a later summon with nothing changed;
#   - after an item is copied while the panel is hidden, the next summon shows the new item at the
#     top from its first frame, never the list as it was at the last showing.
# Every wait is a bounded poll. Usage: first_frame_e2e.sh zorvane zorvane_seed_history SHOTS
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  rm -rf "$3" && mkdir -p "$3"
  export X_SCREEN=1280x1024x24
  run_session_script "$0" first_frame_e2e Xvfb dbus-run-session xdotool xprop xclip xmessage openbox sqlite3 \
    /usr/bin/python3 -- "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")"
fi

ZORVANE="$2" SEED="$3" SHOTS="$4" T="$5"
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
private_home "$T"
start_unlocked_keyring
D="$T/data"
L="$T/logs"
LOG="$L/zorvane.log"
export ZORVANE_LOG_DIR="$L" ZORVANE_DATA_DIR="$D"
APP=
cleanup_inner() {
  kill_children "$APP" "${WM_PID:-}"
}
trap cleanup_inner EXIT
fail() {
  echo "first_frame_e2e: FAIL: $*"
  [[ -f "$LOG" ]] && { echo "--- $LOG"; tail -n 40 "$LOG"; }
  [[ -f "$T/run.err" ]] && { echo "--- stderr"; tail -n 40 "$T/run.err"; }
  echo "screenshots: $SHOTS"
  exit 1
}
pass() { echo "first_frame_e2e: ok: $*"; }

# A history that fills the panel; seeded items have long titles that run to the row's end.
"$SEED" "$D" 3000 >/dev/null || fail "seeding the history"
start_window_manager "$T/openbox.log"
xdotool mousemove 400 300

panel_window() {
  local w
  for w in $(xdotool search --name '^Zorvane$' 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q UTILITY && { echo "$w"; return; }
  done
}
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
hide_panel() {
  xdotool key ctrl+grave
  wait_for "the panel to hide" 20 bash -c "! xwininfo -id $W 2>/dev/null | grep -q IsViewable"
  sleep 0.3
}

# summon NAME: presses the hotkey, records the frames into $T/NAME.frames and checks that every
# frame from the first painted one shows as many lines of text in the list as the settled frame
# (within two: the last row may be cut) and the same first row (its title's right end within
# 12 px: the panel slides a few px as it fades in). Leaves the settled first row's end in TOP_END.
summon() {
  local name="$1" out="$T/$1.frames"
  /usr/bin/python3 "$HERE/first_frames.py" "$W" "$SHOTS" "$name" 60 800 >"$out" 2>"$T/$name.err" ||
    fail "$name: recording the frames: $(cat "$T/$name.err")"
  local final_lines final_top
  read -r _ final_lines final_top < <(grep '^final ' "$out")
  ((final_lines >= 16)) || fail "$name: the settled panel shows $final_lines lines of text, not a full list"
  local n ms black lines top painted=0
  while read -r _ n ms black lines top; do
    ((black == 1)) && ((painted == 0)) && continue
    painted=$((painted + 1))
    ((lines >= final_lines - 2)) ||
      fail "$name: frame $n (${ms} ms after the map) shows $lines lines of text, the settled panel $final_lines"
    ((top >= final_top - 12 && top <= final_top + 12)) ||
      fail "$name: frame $n (${ms} ms after the map) shows another first row (its end at $top px, settled $final_top px)"
  done < <(grep '^frame ' "$out")
  ((painted > 0)) || fail "$name: no painted frame"
  TOP_END="$final_top"
  pass "$name: $painted frames from the first paint on show the settled list"
}

"$ZORVANE" --autostart >"$T/run.out" 2>"$T/run.err" &
APP=$!
wait_for "the start-up" 60 logged "$LOG" "[INFO] quiet launch; staying in the tray"
wait_for "the panel window" 20 bash -c "xdotool search --name '^Zorvane\$' >/dev/null"
W="$(panel_window)"
[[ -n "$W" ]] || fail "no panel window"
wait_for "the summon hotkey" 20 logged "$LOG" "[INFO] global hotkey registered: Ctrl+\`"

summon first
hide_panel
summon again
SEEDED_END="$TOP_END"
hide_panel

# A short item copied while hidden: its title ends far left of the seeded ones.
printf 'fresh copy %s' "$RANDOM" | xclip -selection clipboard -i
wait_for "the copy to be recorded" 20 bash -c \
  "[[ \$(sqlite3 -batch -noheader '$D/zorvane.db' 'SELECT count(*) FROM items') -gt 3000 ]]"
sleep 0.5
summon after_copy
((TOP_END < SEEDED_END - 60)) || fail "after_copy: the first row is not the new item (its end at $TOP_END px, a seeded one's at $SEEDED_END px)"
pass "after a copy while hidden the first frame shows the new item"
hide_panel
