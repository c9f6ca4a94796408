#!/usr/bin/env bash
# End-to-end test of paste back on a private X server (Xvfb), session bus and window manager
# (openbox), with the real program:
#   - a copy made by a program with a desktop entry in XDG_DATA_HOME is stored under the entry's Name;
#   - over a focused test window (which asks for CLIPBOARD on its paste keys and records what it
#     gets), the summon hotkey shows the panel and Enter pastes the newest item: the exact text
#     arrives in the window, the panel hides and the command logs "status=Ok";
#   - the clipboard is still served after the panel is gone, until xclip takes it over;
#   - a second instance with its own data folder does not record the text our paste wrote;
#   - a window whose class is a terminal's receives Ctrl+Shift+V;
#   - a window closed while the panel is shown gives copied only, the item on the clipboard;
#   - with the panel pinned, a click into it while another window is active makes that window the
#     paste's target: the paste after it arrives there;
#   - a copy made in the program's own window is stored under the program's executable name.
# Every wait is a bounded poll. Usage: paste_e2e.sh /path/to/zorvane /path/to/zorvane-x11-client
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" paste_e2e Xvfb dbus-run-session xdotool xwininfo xprop xclip xmessage openbox sqlite3 -- \
    "$(realpath "$1")" "$(realpath "$2")"
fi

ZORVANE="$2"
CLIENT="$3"
T="$4"
# shellcheck source=/dev/null
source "$(dirname "$0")/x_session.sh"
private_home "$T"
start_unlocked_keyring
D="$T/data"
L="$T/logs"
LOG="$L/zorvane.log"
PIDS=()
cleanup_inner() {
  kill_children "${PIDS[@]}"
  exec 7>&- 8>&- 9>&- 2>/dev/null || true
}
trap cleanup_inner EXIT

fail() {
  echo "paste_e2e: FAIL: $*"
  for f in "$L/zorvane.log" "$T/logs2/zorvane.log" "$T"/*.err "$T"/*.out; do
    [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }
  done
  exit 1
}
pass() { echo "paste_e2e: ok: $*"; }
sql() { sqlite3 -batch -noheader "$1/zorvane.db" "$2"; }
rows_with() { [[ "$(sql "$1" "SELECT COUNT(*) FROM items WHERE preview = '$2'")" == "$3" ]]; }
# The panel (the utility window named "Zorvane") of the instance with process id $1.
panel_window() {
  local w
  for w in $(xdotool search --all --pid "$1" --name '^Zorvane$' 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q UTILITY && { echo "$w"; return; }
  done
}
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
unmapped() { ! mapped "$1"; }

start_window_manager "$T/openbox.err"
PIDS+=("$WM_PID")

# The copying program has a desktop entry whose Name the history shows. xclip serves from its own
# process with -quiet, so the X server knows its pid.
mkdir -p "$XDG_DATA_HOME/applications"
printf '[Desktop Entry]\nType=Application\nName=Clip Tester\nExec=xclip -i %%F\n' \
  >"$XDG_DATA_HOME/applications/clip-tester.desktop"

ZORVANE_LOG_DIR="$L" ZORVANE_DATA_DIR="$D" "$ZORVANE" --autostart >"$T/run.out" 2>"$T/run.err" &
APP=$!
PIDS+=("$APP")
wait_for "the watcher" 60 grep -qsF "[INFO] ClipboardWatcher started" "$LOG"
wait_for "the summon hotkey" 20 grep -qsF "[INFO] global hotkey registered" "$LOG"

text="paste e2e $$ ünï 中文"
printf '%s' "$text" | xclip -quiet -selection clipboard >/dev/null 2>&1 &
XCLIP=$!
PIDS+=("$XCLIP")
wait_for "the copied row" 30 rows_with "$D" "$text" 1
name="$(sql "$D" "SELECT source_app_name FROM items WHERE preview = '$text'")"
[[ "$name" == "Clip Tester" ]] || fail "source application name: '$name'"
pass "a copy is stored under its desktop entry's Name"
kill "$XCLIP" 2>/dev/null || true

# A second instance with its own data folder watches the same clipboard.
mkdir -p "$T/data2"
ZORVANE_LOG_DIR="$T/logs2" ZORVANE_DATA_DIR="$T/data2" "$ZORVANE" --autostart >"$T/run2.out" 2>"$T/run2.err" &
SECOND=$!
PIDS+=("$SECOND")
wait_for "the second watcher" 60 grep -qsF "[INFO] ClipboardWatcher started" "$T/logs2/zorvane.log"

# Starts a test window of WM_CLASS $2 whose output goes to $T/$1.out (its input held open by the
# file descriptor $3) and waits until it is the active window.
start_target() {
  mkfifo "$T/$1.in"
  "$CLIENT" paste-target "$2" <"$T/$1.in" >"$T/$1.out" 2>"$T/$1.err" &
  PIDS+=("$!")
  eval "exec $3>\"\$T/$1.in\""
  wait_for "the window $1" 20 grep -q '^ready' "$T/$1.out"
  local id
  id="$(awk '/^ready/ {print $2; exit}' "$T/$1.out")"
  xdotool windowactivate --sync "$id" 2>/dev/null || true
  wait_for "the focus of $1" 20 bash -c "[[ \"\$(xdotool getactivewindow 2>/dev/null)\" == \"\$(( $id ))\" ]]"
}
# What the test window $1 printed for a text under 64 bytes: "got {keys} {size} {digest} {hex}".
received() { awk -v k="$2" -v n="$3" -v h="$4" '$1 == "got" && $2 == k && $3 == n && $5 == h {f = 1} END {exit !f}' "$T/$1.out"; }
completed() { [[ "$(grep -csF "[INFO] paste command completed" "$LOG")" -gt "$1" ]]; }
# Summons the panel over the active window, runs "$@" (once the panel is shown) and presses Enter
# (the selected row is the newest) until the paste command completes; its log line in LAST.
summon_and_enter() {
  local before w
  before="$(grep -csF "[INFO] paste command completed" "$LOG" || true)"
  xdotool key ctrl+grave
  w="$(panel_window "$APP")"
  [[ -n "$w" ]] || fail "no panel window"
  wait_for "the panel to map" 20 mapped "$w"
  "$@"
  # Enter does nothing until the page has rendered its list.
  local deadline=$((SECONDS + 30))
  until completed "$before"; do
    ((SECONDS < deadline)) || fail "no paste after Enter in the panel"
    mapped "$w" && xdotool key Return 2>/dev/null
    sleep 0.5
  done
  LAST="$(grep -F "[INFO] paste command completed" "$LOG" | tail -n1)"
  wait_for "the panel to hide" 20 unmapped "$w"
}
# The window $1 must receive text $3 with keys $2 from a paste of the newest row.
paste_newest() {
  summon_and_enter true
  [[ "$LAST" == *"] [INFO] paste command completed: status=Ok, stayed_open=false" ]] || fail "paste did not report pasted"
  local bytes hex
  bytes="$(printf '%s' "$3" | wc -c)"
  hex="$(printf '%s' "$3" | od -An -tx1 | tr -d ' \n')"
  wait_for "the text in $1" 20 received "$1" "$2" "$bytes" "$hex"
}

start_target target test-target 7
paste_newest target ctrl+v "$text"
pass "Enter in the summoned panel pastes the exact text into the focused window"

# Served after the panel is gone, until another owner takes it.
served="$(timeout 10 xclip -o -selection clipboard -t UTF8_STRING)" || fail "the clipboard is not served"
[[ "$served" == "$text" ]] || fail "served '$served'"
other="taken over $$"
printf '%s' "$other" | xclip -quiet -i -selection clipboard >/dev/null 2>&1 &
PIDS+=("$!")
wait_for "the new owner" 20 bash -c "[[ \"\$(timeout 5 xclip -o -selection clipboard)\" == '$other' ]]"
pass "the clipboard is served after the panel hides, until xclip takes it over"

# The second instance recorded xclip's later copy but not our own write of the pasted text.
wait_for "the second instance's copy" 30 rows_with "$T/data2" "$other" 1
rows_with "$T/data2" "$text" 0 || fail "the second instance recorded our own write"
pass "the watcher of a second instance ignores our writes"

# A window whose class names a terminal gets that terminal's keystroke.
start_target terminal kitty 8
paste_newest terminal ctrl+shift+v "$other"
pass "a window of a terminal class receives Ctrl+Shift+V"

# The window the panel was summoned over closes before Enter: the item is only copied.
start_target closing test-closing 9
close_closing() {
  exec 9>&-
  wait_for "the window to close" 20 bash -c "! xdotool search --classname '^test-closing$' >/dev/null 2>&1"
}
summon_and_enter close_closing
[[ "$LAST" == *"status=CopiedOnly, stayed_open=false" ]] || fail "a closed window did not give copied only"
[[ "$(timeout 10 xclip -o -selection clipboard)" == "$other" ]] || fail "the item is not on the clipboard"
pass "a window closed in between gives copied only, the item on the clipboard"

# ---- The pinned panel: a click into it while another window is active makes that window the
# paste's target. The panel is summoned over "first" and pinned (the pin button, second from the
# right in its header); then "second" is activated, and a click on the newest row of the panel
# and Enter paste into "second", not into the window the panel was shown over.
# A click at ($2, $3) of window $1's client area.
click_in() {
  local info
  info="$(xwininfo -id "$1")"
  xdotool mousemove $(($(awk '/Absolute upper-left X/ {print $4}' <<<"$info") + $2)) \
    $(($(awk '/Absolute upper-left Y/ {print $4}' <<<"$info") + $3)) click 1
}
pin_lines() { grep -csF "[INFO] panel pinned = " "$LOG" || true; }
more_pin_lines() { [[ "$(pin_lines)" -gt "$1" ]]; }
pinned() { [[ "$(grep -F "[INFO] panel pinned = " "$LOG" | tail -n1)" == *"pinned = true" ]]; }
start_target first test-first 10
W="$(panel_window "$APP")"
width="$(xwininfo -id "$W" | awk '/^ *Width:/ {print $2}')"
pins="$(pin_lines)"
xdotool key ctrl+grave
wait_for "the panel to map" 20 mapped "$W"
# Until the page has drawn its header a click does nothing; each click waits for its answer, so
# that a late one never unpins the panel again.
deadline=$((SECONDS + 60))
until more_pin_lines "$pins" && pinned; do
  ((SECONDS < deadline)) || fail "the pin button does not pin the panel"
  pins="$(pin_lines)"
  click_in "$W" $((width - 54)) 24
  answer_by=$((SECONDS + 5))
  until more_pin_lines "$pins" || ((SECONDS >= answer_by)); do sleep 0.1; done
done
# Clicks at ($1, $2) of the panel and presses Enter until the paste command completes; the text
# must then arrive in the window $3.
click_and_paste() {
  local before deadline bytes hex
  before="$(grep -csF "[INFO] paste command completed" "$LOG" || true)"
  click_in "$W" "$1" "$2"
  deadline=$((SECONDS + 30))
  until completed "$before"; do
    ((SECONDS < deadline)) || fail "no paste after a click into the pinned panel and Enter"
    xdotool key Return 2>/dev/null
    sleep 0.5
  done
  LAST="$(grep -F "[INFO] paste command completed" "$LOG" | tail -n1)"
  [[ "$LAST" == *"status=Ok"* ]] || fail "the paste after the click did not report pasted: $LAST"
  bytes="$(printf '%s' "$other" | wc -c)"
  hex="$(printf '%s' "$other" | od -An -tx1 | tr -d ' \n')"
  wait_for "the text in $3" 20 received "$3" ctrl+v "$bytes" "$hex"
}
panel_active() { [[ "$(xdotool getactivewindow 2>/dev/null)" == "$((W))" ]]; }
# A click while the panel itself is active leaves the target as it was.
wait_for "the panel's focus" 20 panel_active
click_and_paste $((width / 2)) 110 first
pass "a click into the active panel leaves the paste's target"
start_target second test-second 11
mapped "$W" || fail "the pinned panel hid when another window became active"
click_and_paste $((width / 2)) 110 second
[[ "$(grep -c '^got' "$T/first.out")" == 1 ]] || fail "the paste went to the window the panel was shown over"
pass "a click into the pinned panel makes the active window the paste's target"

# ---- A copy made in the program's own window (Ctrl+C in the panel's search field) is stored as
# this program's; what the program wrote itself for the pastes above is stored under no name.
own_text="typed in the panel $$"
mapped "$W" || fail "the pinned panel hid after its paste"
click_in "$W" 120 24
wait_for "the panel's focus" 20 panel_active
xdotool type --delay 20 "$own_text"
xdotool key ctrl+a ctrl+c
wait_for "the copy made in the panel" 30 rows_with "$D" "$own_text" 1
src="$(sql "$D" "SELECT coalesce(source_app, '(none)') FROM items WHERE preview = '$own_text'")"
[[ "$src" == "$(basename "$ZORVANE")" ]] || fail "a copy in the program's own window is stored from '$src'"
ours="$(sql "$D" "SELECT COUNT(*) FROM items WHERE source_app = '$(basename "$ZORVANE")'")"
[[ "$ours" == 1 ]] || fail "$ours items are stored as the program's own"
pass "a copy in the program's own window is stored as the program's, its paste writes are not"

for p in "$APP" "$SECOND"; do
  kill -TERM "$p"
  wait_exit "$p" 30
  [[ "$EXIT_RC" == 0 ]] || fail "exit code $EXIT_RC after SIGTERM"
done
pass "both instances end cleanly"
