#!/usr/bin/env bash
# The onboarding and settings windows of the real program on a private X server (1920x1080 for
# English, 1280x1024 for Chinese), session bus and window manager (openbox), in the UI language LANG
# ("en" or "zh-CN"):
#   - the first manual start opens only the onboarding window: 720x540, centred with its window
#     manager's frame on the monitor under the pointer, with the focus; its close control (the
#     window manager's Alt+F4) stores "skipped" and version 1 and closes it;
#   - the tray's "Settings…" opens one settings window: 820x760, its title by the language, a
#     minimum size of 480x480, centred with its frame on the monitor under the pointer, with the focus;
#   - both are normal windows with the window manager's title bar; a second request while another window has the
#     focus brings it forward with the focus, and a third one un-minimises it;
#   - closing the settings window (the window manager's Alt+F4) ends the web process its page
#     ran in, as closing the onboarding window ends that window's; the tray's "Settings…" then
#     makes the window again, which draws its page;
#   - the summoned panel over a seeded history;
#   - each window is kept as a screenshot in SHOTS/LANG; in Chinese, the pages' text is drawn
#     with a CJK font: no missing-glyph box in any of them (glyph_boxes.py, which first must find
#     the boxes in the same window drawn without any CJK font);
#   - GTK, GDK and GObject report no misuse of their API ("Gdk-CRITICAL **: ..." and the like)
#     on the program's stderr, from its start with the tray host there to its end.
# Every wait is a bounded poll.
# Usage: windows_e2e.sh zorvane tray_host zorvane_seed_history LANG SHOTS
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  mkdir -p "$5/$4"
  if [[ "$4" == en ]]; then export X_SCREEN=1920x1080x24; else export X_SCREEN=1280x1024x24; fi
  run_session_script "$0" windows_e2e Xvfb dbus-run-session xdotool xwininfo xprop xmessage openbox sqlite3 \
    fc-list /usr/bin/python3 -- "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")" "$4" "$(realpath "$5/$4")"
fi

ZORVANE="$2" HOST="$3" SEED="$4" LANG_TAG="$5" SHOTS="$6" T="$7"
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
program_session "$LANG_TAG"

fail() {
  echo "windows_e2e[$LANG_TAG]: FAIL: $*"
  describe_windows
  for f in "$LOG" "$T"/*.err "$T"/*.out; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
pass() { echo "windows_e2e[$LANG_TAG]: ok: $*"; }
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
count() { grep -cF -- "$1" "$LOG" 2>/dev/null || true; }
more_than() { [[ "$(count "$2")" -gt "$1" ]]; }
active_is() { [[ "$(xdotool getactivewindow 2>/dev/null)" == "$(($1))" ]]; }
iconic() { xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: Iconic'; }
# The first mapped page window (at least 300 px wide, unlike the tray's and its menu's) of the
# program whose title matches $1.
window_of() {
  local w width
  for w in $(xdotool search --all --pid "$APP" --name "$1" 2>/dev/null); do
    mapped "$w" || continue
    width="$(xwininfo -id "$w" 2>/dev/null | awk '/Width:/ {print $2}')"
    ((${width:-0} >= 300)) && { echo "$w"; return; }
  done
}
# How many mapped page windows the program shows.
page_windows() {
  local w width n=0
  for w in $(xdotool search --all --pid "$APP" --name 'Zorvane' 2>/dev/null); do
    mapped "$w" || continue
    width="$(xwininfo -id "$w" 2>/dev/null | awk '/Width:/ {print $2}')"
    ((${width:-0} >= 300)) && n=$((n + 1))
  done
  echo "$n"
}
find_window() {
  local deadline=$((SECONDS + 30)) found=""
  until found="$(window_of "$2")" && [[ -n "$found" ]]; do
    ((SECONDS < deadline)) || fail "timed out waiting for the window $2"
    sleep 0.1
  done
  printf -v "$1" '%s' "$found"
}
# "X Y W H" of the client area in root coordinates.
client_geometry() {
  local info
  info="$(xwininfo -id "$1")"
  echo "$(awk '/Absolute upper-left X/ {print $4}' <<<"$info") $(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")" \
    "$(awk '/^ *Width:/ {print $2}' <<<"$info") $(awk '/^ *Height:/ {print $2}' <<<"$info")"
}
# The window manager's frame around the client: "LEFT RIGHT TOP BOTTOM".
frame_extents() { xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ','; }
SCREEN_W="${X_SCREEN%%x*}" SCREEN_H="${X_SCREEN#*x}" SCREEN_H="${SCREEN_H%%x*}"
# Fails unless window $1 (named $2), frame and all, is centred on the screen (its one monitor):
# halves rounded away from zero, never left of or above the screen.
centred_framed() {
  local x y w h fl fr ft fb want_x want_y
  read -r x y w h <<<"$(client_geometry "$1")"
  read -r fl fr ft fb <<<"$(frame_extents "$1")"
  want_x=$(((SCREEN_W - w - fl - fr + 1) / 2)) want_y=$(((SCREEN_H - h - ft - fb + 1) / 2))
  ((want_x < 0)) && want_x=0
  ((want_y < 0)) && want_y=0
  [[ "$((x - fl)) $((y - ft))" == "$want_x $want_y" ]] ||
    fail "$2: frame ${fl},${fr},${ft},${fb} at $((x - fl)),$((y - ft)), want $want_x,$want_y on ${SCREEN_W}x${SCREEN_H}"
}
settings_json() { sqlite3 -batch -noheader "$D/zorvane.db" "SELECT CAST(v AS TEXT) FROM kv WHERE k = 'settings'"; }
# The program's mapped popup menu window (the tray's menu).
menu_shown() {
  local w
  for w in $(xdotool search --all --pid "$APP" --onlyvisible --name '' 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q POPUP_MENU && return 0
  done
  return 1
}
# The tray menu's second item, "Settings…" (the same place in both languages): a right click on
# the icon, again when no menu came up.
tray_settings() {
  local attempt
  for attempt in 1 2 3; do
    xdotool mousemove 8 8 click 3
    if wait_quietly 10 menu_shown; then
      xdotool key Down Down Return
      return 0
    fi
    xdotool key Escape
  done
  fail "the tray menu did not open"
}
# The web processes of the program's pages (its descendants named so), one pid a line.
web_processes() {
  local todo=("$APP") p kids
  while ((${#todo[@]})); do
    p="${todo[0]}"
    todo=("${todo[@]:1}")
    kids="$(pgrep -P "$p" || true)"
    for k in $kids; do
      todo+=("$k")
      [[ "$(cat "/proc/$k/comm" 2>/dev/null)" == WebKitWebProces ]] && echo "$k"
    done
  done
}
# The web processes now that $1 (a list from web_processes) did not hold.
new_web_processes() { comm -13 <(sort <<<"$1") <(web_processes | sort); }
gone() { ! kill -0 "$1" 2>/dev/null; }
fewer_web_processes() { [[ "$(web_processes | wc -l)" -lt "$1" ]]; }
# The window manager's close key (Alt+F4) on window $1 (named $2 in a failure) until it is gone.
# The key goes to whichever window has the focus, and a window shown meanwhile (the tray icon
# docks about when the onboarding window shows) can take it: the key is pressed only while the
# window has it, and again if the window is still shown a few seconds later.
close_with_key() {
  local deadline=$((SECONDS + 20))
  while mapped "$1"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $2 to close"
    if active_is "$1"; then
      xdotool key alt+F4
      for _ in $(seq 30); do mapped "$1" || break; sleep 0.1; done
    else
      xdotool windowactivate --sync "$1" 2>/dev/null || true
      sleep 0.1
    fi
  done
}
wait_quietly() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

start_window_manager "$T/openbox.err"
PIDS+=("$WM_PID")
"$SEED" "$D" 12 >"$T/seed.out" 2>"$T/seed.err" || fail "seeding the history"
coproc TRAY { exec "$HOST"; }
PIDS+=("$TRAY_PID")
read -r -t 10 line <&"${TRAY[0]}" || fail "the tray host did not start"
[[ "$line" == ready ]] || fail "tray host: $line"

# ---- The first manual start: the onboarding window only, centred on the monitor (the only
# one here) under the pointer.
xdotool mousemove 900 700
"$ZORVANE" >"$T/run.out" 2>"$T/run.err" &
APP=$!
PIDS+=("$APP")
find_window onboarding '^Zorvane$'
wait_for "the onboarding page" 30 settled "$onboarding" onboarding
read -r _ _ W H <<<"$(client_geometry "$onboarding")"
[[ "$W $H" == "720 540" ]] || fail "onboarding window is ${W}x${H}, want 720x540"
centred_framed "$onboarding" "the onboarding window"
wait_for "the onboarding window's focus" 20 active_is "$onboarding"
# A normal window with the window manager's title bar (and so its close button).
normal_framed() {
  xprop -id "$1" _NET_WM_WINDOW_TYPE | grep -q '_NET_WM_WINDOW_TYPE_NORMAL' || fail "window type $(xprop -id "$1" _NET_WM_WINDOW_TYPE)"
  local top
  read -r _ _ top _ <<<"$(frame_extents "$1")"
  ((${top:-0} > 0)) || fail "no title bar: frame $(frame_extents "$1")"
}
normal_framed "$onboarding"
sleep 1
[[ "$(page_windows)" == 1 ]] || fail "$(page_windows) windows are shown, not only the onboarding window"
pass "the first start opens the onboarding window 720x540, centred, with the focus (onboarding.png)"

# ---- Its close control: skipped, version 1, closed, and its web process ended.
open_webs="$(web_processes | wc -l)"
close_with_key "$onboarding" "the onboarding window"
wait_for "the stored outcome" 20 bash -c "sqlite3 -batch -noheader '$D/zorvane.db' \"SELECT CAST(v AS TEXT) FROM kv WHERE k = 'settings'\" | grep -q '\"onboardingStatus\":\"skipped\"'"
grep -qF '"onboardingVersion":1' <<<"$(settings_json)" || fail "settings are $(settings_json)"
# The panel's page stays (its window is only ever hidden): one web process fewer.
wait_for "the onboarding window's web process to end" 20 fewer_web_processes "$open_webs"
pass "its close control stores skipped and version 1, and its web process ends"

# ---- The settings window from the tray.
read -r -t 30 line <&"${TRAY[0]}" || fail "the icon did not dock"
[[ "$line" == docked* ]] || fail "tray host: $line"
xprop -id "${line#docked }" WM_CLASS | grep -qF '"zorvane-tray", "zorvane-tray"' || fail "the icon's $(xprop -id "${line#docked }" WM_CLASS)"
if [[ "$LANG_TAG" == en ]]; then title="Zorvane Settings"; else title="Zorvane 设置"; fi
created=$(count "[INFO] created and opened settings window")
webs_before="$(web_processes)"
tray_settings
wait_for "the settings window" 20 more_than "$created" "[INFO] created and opened settings window"
find_window settings "^$title\$"
[[ "$(xprop -id "$settings" _NET_WM_NAME | sed -n 's/.*= "\(.*\)"$/\1/p')" == "$title" ]] || fail "title $(xprop -id "$settings" _NET_WM_NAME)"
read -r _ _ W H <<<"$(client_geometry "$settings")"
[[ "$W $H" == "820 760" ]] || fail "settings window is ${W}x${H}, want 820x760"
xprop -id "$settings" WM_NORMAL_HINTS | grep -qF "program specified minimum size: 480 by 480" ||
  fail "minimum size: $(xprop -id "$settings" WM_NORMAL_HINTS)"
wait_for "the settings window's focus" 20 active_is "$settings"
wait_for "the settings page" 30 settled "$settings" settings
normal_framed "$settings"
# Centred on the monitor under the pointer (the tray's corner here), as the onboarding window.
centred_framed "$settings" "the settings window"
settings_web="$(new_web_processes "$webs_before")"
[[ "$(wc -w <<<"$settings_web")" == 1 ]] || fail "the settings window brought the web processes '$settings_web'"
pass "the tray opens the settings window '$title' 820x760, minimum 480x480, with the focus (settings.png)"

# A second request while another window has the focus: the same window comes forward.
xmessage -geometry +40+300 "another application" >/dev/null 2>"$T/xmessage.err" &
PIDS+=("$!")
other=""
wait_for "the other window" 20 bash -c "[[ -n \"\$(xdotool search --onlyvisible --name '^xmessage\$' 2>/dev/null)\" ]]"
other="$(xdotool search --onlyvisible --name '^xmessage$' | head -n1)"
xdotool windowactivate --sync "$other" 2>/dev/null || true
wait_for "the other window's focus" 20 active_is "$other"
focused=$(count "[INFO] focused existing settings window")
tray_settings
wait_for "the focus request" 20 more_than "$focused" "[INFO] focused existing settings window"
wait_for "the settings window's focus" 20 active_is "$settings"
[[ "$(window_of "^$title\$")" == "$settings" ]] || fail "a second settings window"
[[ "$(count "[INFO] created and opened settings window")" == $((created + 1)) ]] || fail "the window was made again"
pass "a second request brings the same window forward with the focus"

# Minimised, a request shows it again.
xdotool windowminimize --sync "$settings" 2>/dev/null || xdotool windowminimize "$settings"
wait_for "the minimised settings window" 20 iconic "$settings"
focused=$(count "[INFO] focused existing settings window")
tray_settings
wait_for "the focus request" 20 more_than "$focused" "[INFO] focused existing settings window"
wait_for "the settings window to map" 20 mapped "$settings"
wait_for "the settings window's focus" 20 active_is "$settings"
iconic "$settings" && fail "still minimised"
pass "a request un-minimises it"

# ---- Closed, the window takes its web process with it; a request makes it again.
close_with_key "$settings" "the settings window"
wait_for "the settings window's web process $settings_web to end" 20 gone "$settings_web"
[[ -z "$(window_of "^$title\$")" ]] || fail "a settings window is still shown"
created=$(count "[INFO] created and opened settings window")
webs_before="$(web_processes)"
tray_settings
wait_for "the settings window made again" 20 more_than "$created" "[INFO] created and opened settings window"
find_window settings "^$title\$"
wait_for "the settings window's focus" 20 active_is "$settings"
wait_for "the reopened settings page" 30 settled "$settings" settings-reopened
[[ "$(wc -w <<<"$(new_web_processes "$webs_before")")" == 1 ]] || fail "the reopened window has no web process of its own"
read -r _ _ W H <<<"$(client_geometry "$settings")"
[[ "$W $H" == "820 760" ]] || fail "the reopened settings window is ${W}x${H}, want 820x760"
pass "closing the settings window ends its web process $settings_web; the tray makes it again (settings-reopened.png)"

# ---- The panel over the seeded history.
xdotool key ctrl+grave
find_window panel '^Zorvane$'
SKIP=48
wait_for "the panel's list" 30 settled "$panel" panel
pass "the summoned panel draws its list (panel.png)"

kill -TERM "$APP"
wait_exit "$APP" 30
[[ "$EXIT_RC" == 0 ]] || fail "exit code $EXIT_RC after SIGTERM"
pass "the program ends cleanly"

if [[ "$LANG_TAG" != en ]]; then
  fc-list :lang=zh family | grep -q . || fail "no CJK font (scripts/setup installs fonts-wqy-microhei)"
  boxes() { /usr/bin/python3 "$HERE/glyph_boxes.py" count "$SHOTS/$1.png" 2>>"$T/shot.err" || echo error; }
  # The check must see the boxes where they are: the panel again, drawn without any CJK font
  # (the next manual start shows it, onboarding being over).
  cat >"$T/no-cjk.conf" <<'CONF'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont><pattern><patelt name="lang"><string>zh-cn</string></patelt></pattern></rejectfont></selectfont>
</fontconfig>
CONF
  FONTCONFIG_FILE="$T/no-cjk.conf" "$ZORVANE" >"$T/no-cjk.out" 2>"$T/no-cjk.err" &
  APP=$!
  PIDS+=("$APP")
  find_window panel '^Zorvane$'
  wait_for "the panel drawn without a CJK font" 30 settled "$panel" panel-without-cjk-font
  seen="$(boxes panel-without-cjk-font)"
  [[ "$seen" =~ ^[0-9]+$ ]] && ((seen >= 3)) || fail "the check finds $seen boxes in panel-without-cjk-font.png"
  for shot in onboarding settings panel; do
    [[ "$(boxes "$shot")" == 0 ]] || fail "$shot.png shows $(boxes "$shot") missing-glyph boxes"
  done
  pass "no missing-glyph box in the Chinese windows ($seen in the panel without a CJK font)"
  kill -TERM "$APP"
  wait_exit "$APP" 30
fi

# GTK's checks of how it is called print a line and carry on, so a fault there shows nowhere else.
for err in "$T/run.err" "$T/no-cjk.err"; do
  [[ -f "$err" ]] || continue
  criticals="$(grep -E '(Gdk|Gtk|GLib-GObject)-CRITICAL' "$err" || true)"
  [[ -z "$criticals" ]] || fail "$(basename "$err"): $criticals"
done
pass "no GTK, GDK or GObject critical on stderr"
