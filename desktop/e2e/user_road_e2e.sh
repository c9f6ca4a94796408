#!/usr/bin/env bash
# The real program through a new user's first minutes, on a private X server (1280x1024), session
# bus, unlocked keyring and window manager (openbox), with a fresh data folder and home, and only
# real input (xclip, xdotool, wmctrl):
#   - the first start shows the guided tour; Enter starts it and passes the setup step, a copy made
#     with xclip is taken, the panel hotkey summons the panel, Enter in the panel pastes the copy
#     (copied only: the program's own window is never a paste target, the tour fills its field
#     itself, and no notification says to paste by hand), and Enter on its last step finishes it:
#     "completed" is stored and the window closes;
#   - a copy made with Ctrl+C in a GTK window titled "Report draft — Editor" is stored with that
#     title (not the name of GTK's hidden clipboard window);
#   - the "open favourites" hotkey opens the panel on the Favorites scope: its page differs from the
#     panel opened by the panel hotkey (the All scope), and the scope key (Ctrl+Shift+P) brings it
#     back to that very page;
#   - in settings (Ctrl+, in the panel), a click on the hotkey's Record and, 2 s later, a new
#     shortcut: it is stored, it summons the panel, and the old one no longer does;
#   - the settings window closes with its title bar's close button (wmctrl -c).
# Each step's window is kept as a screenshot in SHOTS. Every wait is a bounded poll.
# Usage: user_road_e2e.sh zorvane SHOTS
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  mkdir -p "$2"
  rm -f "$2"/*.png
  export X_SCREEN=1280x1024x24
  run_session_script "$0" user_road Xvfb dbus-run-session gnome-keyring-daemon xdotool xwininfo xprop xclip \
    wmctrl openbox sqlite3 /usr/bin/python3 -- "$(realpath "$1")" "$(realpath "$2")"
fi

ZORVANE="$2" SHOTS="$3" T="$4"
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
program_session en

fail() {
  echo "user_road_e2e: FAIL: $*"
  describe_windows
  echo "settings: $(settings_json 2>/dev/null || true)"
  for f in "$LOG" "$T"/*.err "$T"/*.out; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
pass() { echo "user_road_e2e: ok: $*"; }
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
closed() { ! mapped "$1"; }
count() { grep -cF -- "$1" "$LOG" 2>/dev/null || true; }
more_than() { [[ "$(count "$2")" -gt "$1" ]]; }
active_is() { [[ "$(xdotool getactivewindow 2>/dev/null)" == "$(($1))" ]]; }
utility() { xprop -id "$1" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_UTILITY; }
settings_json() { sqlite3 -readonly -batch -noheader "$D/zorvane.db" "SELECT CAST(v AS TEXT) FROM kv WHERE k = 'settings'"; }
stored() { settings_json 2>/dev/null | grep -qF -- "$1"; }
# The first mapped page window (at least 300 px wide, unlike the tray's) of the program whose title
# matches $1; "panel" for the panel (the only utility window), "page" for any other.
window_of() {
  local w width
  for w in $(xdotool search --all --pid "$APP" --name "$1" 2>/dev/null); do
    mapped "$w" || continue
    width="$(xwininfo -id "$w" 2>/dev/null | awk '/Width:/ {print $2}')"
    ((${width:-0} >= 300)) || continue
    if [[ "$2" == panel ]]; then utility "$w" || continue; else utility "$w" && continue; fi
    echo "$w"
    return
  done
}
find_window() {
  local deadline=$((SECONDS + 60)) found=""
  until found="$(window_of "$2" "$3")" && [[ -n "$found" ]]; do
    ((SECONDS < deadline)) || fail "timed out waiting for the window $2 ($3)"
    sleep 0.1
  done
  printf -v "$1" '%s' "$found"
}
panel_shown() { [[ -n "$(window_of '^Zorvane$' panel)" ]]; }
panel_gone() { ! panel_shown; }
# As settled, the page unchanged over 2.5 s: longer than the tour shows a step's "done" state
# before it moves on by itself.
steady() {
  local last=""
  shoot "$1" "$2" || return 1
  ((COLOURS > 8)) || return 1
  [[ "$SHOT" != "$3" ]] || return 1
  last="$SHOT"
  sleep 2.5
  shoot "$1" "$2" || return 1
  [[ "$SHOT" == "$last" ]]
}
# Presses keys $2... in window $1 once it has the focus (the window manager gives it on a request).
press_in() {
  local w="$1" deadline=$((SECONDS + 30))
  shift
  until active_is "$w"; do
    ((SECONDS < deadline)) || fail "window $w never got the focus"
    xdotool windowactivate --sync "$w" 2>/dev/null || true
    sleep 0.1
  done
  xdotool key --clearmodifiers "$@"
}
wait_quietly() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
# Shows the panel with the hotkey $2 of the source $1 (pressed in window $3 when given, as the
# paste's target) and waits for it to have the focus.
summon() {
  local shown
  shown=$(count "$1: panel shown")
  if [[ -n "${3:-}" ]]; then press_in "$3" "$2"; else xdotool key --clearmodifiers "$2"; fi
  wait_for "the panel from $1" 30 more_than "$shown" "$1: panel shown"
  find_window panel '^Zorvane$' panel
  wait_for "the panel's focus" 30 active_is "$panel"
}
dismiss() {
  xdotool key --clearmodifiers Escape
  wait_for "the panel to hide" 30 panel_gone
}
# "X Y W H" of the client area in root coordinates.
client_geometry() {
  local info
  info="$(xwininfo -id "$1")"
  echo "$(awk '/Absolute upper-left X/ {print $4}' <<<"$info") $(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")" \
    "$(awk '/^ *Width:/ {print $2}' <<<"$info") $(awk '/^ *Height:/ {print $2}' <<<"$info")"
}

start_window_manager "$T/openbox.err"
PIDS+=("$WM_PID")
/usr/bin/python3 "$HERE/notify_service.py" >"$T/notify.out" 2>"$T/notify.err" &
PIDS+=("$!")
wait_for "the notification service" 30 logged "$T/notify.out" "ready"
# The favourites hotkey as the settings' shortcuts would store it.
mkdir -p "$D"
printf '{\n  "openFavorites": "Ctrl+Alt+F"\n}\n' >"$D/extra-hotkeys.json"

# ---- The first start: the guided tour's welcome.
xdotool mousemove 1270 1010
"$ZORVANE" >"$T/run.out" 2>"$T/run.err" &
APP=$!
PIDS+=("$APP")
find_window tour '^Zorvane$' page
wait_for "the tour's welcome" 60 steady "$tour" 1-welcome ""
wait_for "the favourites hotkey" 30 logged "$LOG" "extra hotkey registered: OpenFavorites = Ctrl+Alt+F"
pass "the first start shows the guided tour (1-welcome.png)"

# Enter starts it (once the page has read the settings; until then it is pressed again while the
# welcome stays), and again passes the setup step.
WELCOME="$SHOT"
deadline=$((SECONDS + 60))
press_in "$tour" Return
until wait_quietly 15 settled "$tour" 2-setup "$WELCOME"; do
  ((SECONDS < deadline)) || fail "Enter does not start the tour"
  shoot "$tour" 2-setup && [[ "$SHOT" == "$WELCOME" ]] && press_in "$tour" Return
done
press_in "$tour" Return
wait_for "the copy step" 30 settled "$tour" 3-copy "$SHOT"
pass "Enter passes the welcome and the setup (2-setup.png, 3-copy.png)"

# A copy somewhere else is taken into the history and the tour moves on to the summon step.
SAMPLE="the road of a new user"
printf '%s' "$SAMPLE" | xclip -selection clipboard -i
wait_for "the copied item" 30 bash -c "sqlite3 -readonly -batch -noheader '$D/zorvane.db' \"SELECT count(*) FROM items\" 2>/dev/null | grep -qx 1"
wait_for "the summon step" 30 steady "$tour" 4-summon "$SHOT"
pass "a copy is taken and the tour asks for the hotkey (4-summon.png)"

# The panel hotkey summons the panel; the tour moves on to the paste step, and Enter in the panel
# pastes the copy (copied only, into the tour's field by the tour), which ends the practice.
summon hotkey ctrl+grave "$tour"
SKIP=48
wait_for "the panel's list" 30 settled "$panel" 5-panel
SKIP=0
pasted=$(count "paste command completed")
xdotool key --clearmodifiers Return
wait_for "the paste" 30 more_than "$pasted" "paste command completed"
wait_for "the panel to hide for the paste" 30 panel_gone
wait_for "the done step" 60 steady "$tour" 6-done "$SHOT"
# The tour showed the copy pasted into its field: no notice says otherwise.
grep -F "notify	" "$T/notify.out" && fail "a notification came with the practice's paste"
pass "the hotkey summons the panel, Enter pastes the copy without a notice, the tour shows its last step (5-panel.png, 6-done.png)"

# Enter on the last step finishes: "completed" is stored and the window closes.
press_in "$tour" Return
wait_for "the stored outcome" 30 stored '"onboardingStatus":"completed"'
wait_for "the tour window to close" 30 closed "$tour"
pass "Enter on the last step stores completed and closes the tour"

# ---- A copy from a GTK editor (Ctrl+A, Ctrl+C in its text field): GTK owns the clipboard with a
# hidden helper window named after the script, yet the stored title is that of the editor's window.
EDITOR_TITLE="Report draft — Editor"
EDITOR_TEXT="the first line of the report"
/usr/bin/python3 "$HERE/gtk_editor.py" "$EDITOR_TITLE" "$EDITOR_TEXT" >"$T/editor.out" 2>"$T/editor.err" &
EDITOR=$!
PIDS+=("$EDITOR")
wait_for "the editor window" 30 logged "$T/editor.out" "ready "
editor="$(awk '/^ready / {print $2; exit}' "$T/editor.out")"
copied_title() {
  sqlite3 -readonly -batch -noheader "$D/zorvane.db" \
    "SELECT coalesce(i.source_title, '(none)') FROM items i JOIN item_bodies b ON b.item_rowid = i.rowid WHERE b.text = '$EDITOR_TEXT'" 2>/dev/null
}
copied() { [[ -n "$(copied_title)" ]]; }
press_in "$editor" ctrl+a ctrl+c
wait_for "the editor's copy" 30 copied
shoot "$editor" 6b-editor || true
[[ "$(copied_title)" == "$EDITOR_TITLE" ]] || fail "the editor's copy is stored with the title '$(copied_title)', not '$EDITOR_TITLE'"
kill "$EDITOR"
wait_exit "$EDITOR" 30
pass "a copy from a GTK window is stored with that window's title (6b-editor.png)"

# ---- The favourites hotkey: the panel on the Favorites scope. The selected scope tab is the
# white one of the two ("All" at x 12-44, "Favorites" at x 46-116, the row at y 50-74); the other
# has the bar's grey.
tab_colour() {
  /usr/bin/python3 -c '
import sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
px, r, n = p.get_pixels(), p.get_rowstride(), p.get_n_channels()
print(" ".join("%02x%02x%02x" % tuple(px[56 * r + x * n:56 * r + x * n + 3]) for x in (16, 52)))' "$SHOTS/$1.png"
}
# Whether the panel's page, settled, shows the scope tab $1 selected (its shot named $2).
scope_shown() {
  settled "$panel" "$2" || return 1
  local all fav
  read -r all fav <<<"$(tab_colour "$2")"
  case "$1" in
    all) [[ "$all" == ffffff && "$fav" != ffffff ]] ;;
    favorites) [[ "$fav" == ffffff && "$all" != ffffff ]] ;;
  esac
}
SKIP=48
summon hotkey ctrl+grave
wait_for "the panel on All" 30 scope_shown all 7-panel-all
dismiss
summon favorites ctrl+alt+f
wait_for "the panel on Favorites" 30 scope_shown favorites 8-panel-favorites
press_in "$panel" ctrl+shift+p
wait_for "the panel back on All" 30 scope_shown all 9-panel-all-again
pass "the favourites hotkey opens the panel on Favorites, the panel hotkey on All (7-panel-all.png, 8-panel-favorites.png)"

# ---- Settings (Ctrl+, in the panel).
created=$(count "[INFO] created and opened settings window")
press_in "$panel" ctrl+comma
wait_for "the settings window" 30 more_than "$created" "[INFO] created and opened settings window"
find_window settings '^Zorvane Settings$' page
SKIP=0
wait_for "the settings page" 60 settled "$settings" 10-settings
wait_for "the settings window's focus" 30 active_is "$settings"
pass "Ctrl+, opens the settings (10-settings.png)"

# A click at (X, Y) in window $1's client area.
click_in() {
  local x y
  read -r x y _ _ <<<"$(client_geometry "$1")"
  xdotool mousemove $((x + $2)) $((y + $3)) click 1
}
# ---- A new panel shortcut: Shortcuts, the panel shortcut's Record, and the keys 2 s later (the
# recorder listens until a shortcut, Escape or the focus leaving it).
click_in "$settings" 48 134
wait_for "the shortcuts" 30 settled "$settings" 11-shortcuts "$SHOT"
click_in "$settings" 769 119
xdotool mousemove 1270 1010
wait_for "the recorder" 30 settled "$settings" 12-recording "$SHOT"
RECORDING="$SHOT"
sleep 2
shoot "$settings" 13-recording-2s || fail "no screenshot of the recorder"
[[ "$SHOT" == "$RECORDING" ]] || fail "the recorder changed within 2 s without a key (13-recording-2s.png)"
press_in "$settings" ctrl+alt+k
wait_for "the stored shortcut" 30 stored '"hotkey":"Ctrl+Alt+K"'
wait_for "the new shortcut's grab" 30 logged "$LOG" "re-registered global hotkey: Ctrl+Alt+K"
wait_for "the recorded shortcut shown" 30 settled "$settings" 14-recorded "$RECORDING"
pass "Record, and keys 2 s later, store the shortcut Ctrl+Alt+K (12-recording.png, 14-recorded.png)"

# The new shortcut summons the panel; the old one no longer does: after Ctrl+` the new one is
# the only request (were the old one still grabbed, it would have shown the panel first and the
# new one toggled it closed).
summon hotkey ctrl+alt+k
SKIP=48
wait_for "the panel from the new shortcut" 30 settled "$panel" 15-panel-new-shortcut
dismiss
triggered=$(count "hotkey flow triggered (source=hotkey)")
press_in "$settings" ctrl+grave
summon hotkey ctrl+alt+k
[[ "$(count "hotkey flow triggered (source=hotkey)")" == $((triggered + 1)) ]] || fail "the old shortcut Ctrl+\` still summons the panel"
dismiss
pass "the new shortcut summons the panel and the old one no longer does (15-panel-new-shortcut.png)"

# ---- The settings window's close button (the window manager's close request).
wmctrl -i -c "$settings"
wait_for "the settings window to close" 30 closed "$settings"
kill -0 "$APP" 2>/dev/null || fail "the program ended with the settings window"
pass "the title bar's close button closes the settings window"

kill -TERM "$APP"
wait_exit "$APP" 30
[[ "$EXIT_RC" == 0 ]] || fail "exit code $EXIT_RC after SIGTERM"
pass "the program ends cleanly"
