#!/usr/bin/env bash
# The pages in the real program on a private X server, session bus and window manager (openbox),
# over a seeded history of twelve items:
#   - the summoned panel draws its list; a search typed into it narrows the list to one item, and
#     Enter pastes that item (not the newest) into the focused window;
#   - the tray menu's "Settings…" opens the settings window, which draws its page;
#   - a manual launch opens the onboarding window; Enter starts it, and a copy completes its first
#     practice step (the page changes on each).
# Screenshots of the WebKitGTK windows are kept in the folder SHOTS (panel.png, search.png,
# settings.png, onboarding-*.png). Every wait is a bounded poll.
# Usage: pages_e2e.sh zorvane zorvane-x11-client zorvane_seed_history tray_host SHOTS
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  mkdir -p "$5"
  run_session_script "$0" pages_e2e Xvfb dbus-run-session xdotool xwininfo xprop xclip xmessage openbox /usr/bin/python3 -- \
    "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")" "$(realpath "$4")" "$(realpath "$5")"
fi

ZORVANE="$2" CLIENT="$3" SEED="$4" HOST="$5" SHOTS="$6" T="$7"
panel="" settings="" onboarding=""
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
program_session en
cleanup_inner() {
  kill_children "${PIDS[@]}"
  exec 7>&- 2>/dev/null || true
}

fail() {
  echo "pages_e2e: FAIL: $*"
  describe_windows
  for f in "$LOG" "$T"/*.err "$T"/*.out; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
pass() { echo "pages_e2e: ok: $*"; }
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
# The first mapped page window (at least 300 px wide, unlike the tray's and its menu's) of the
# program named $1 (xdotool matches without case) other than the window $2. The panel and the
# onboarding window share a title.
window_of() {
  local w width
  for w in $(xdotool search --all --pid "$APP" --name "$1" 2>/dev/null); do
    if [[ "$w" == "${2:-}" ]] || ! mapped "$w"; then continue; fi
    width="$(xwininfo -id "$w" 2>/dev/null | awk '/Width:/ {print $2}')"
    ((${width:-0} >= 300)) && { echo "$w"; return; }
  done
}
# Waits until window_of "$2" "$3" finds a window and puts it in the variable named $1.
find_window() {
  local deadline=$((SECONDS + 30)) found=""
  until found="$(window_of "$2" "${3:-}")" && [[ -n "$found" ]]; do
    ((SECONDS < deadline)) || fail "timed out waiting for the window $2"
    sleep 0.1
  done
  printf -v "$1" '%s' "$found"
}

start_window_manager "$T/openbox.err"
PIDS+=("$WM_PID")

"$SEED" "$D" 12 >"$T/seed.out" 2>"$T/seed.err" || fail "seeding the history"
"$ZORVANE" --autostart >"$T/run.out" 2>"$T/run.err" &
APP=$!
PIDS+=("$APP")
wait_for "the summon hotkey" 60 grep -qsF "[INFO] global hotkey registered" "$LOG"

# ---- The panel over a focused window that records what it is pasted.
mkfifo "$T/target.in"
"$CLIENT" paste-target test-target <"$T/target.in" >"$T/target.out" 2>"$T/target.err" &
PIDS+=("$!")
exec 7>"$T/target.in"
wait_for "the test window" 20 grep -q '^ready' "$T/target.out"
target="$(awk '/^ready/ {print $2; exit}' "$T/target.out")"
xdotool windowactivate --sync "$target" 2>/dev/null || true
wait_for "the focus of the test window" 20 bash -c "[[ \"\$(xdotool getactivewindow 2>/dev/null)\" == \"\$(( $target ))\" ]]"

xdotool key ctrl+grave
wait_for "the panel" 20 bash -c "[[ -n \"\$(xdotool search --all --pid $APP --name '^Zorvane\$' 2>/dev/null)\" ]]"
find_window panel '^Zorvane$'
SKIP=48
wait_for "the panel's list" 30 settled "$panel" panel
listed="$SHOT"
pass "the summoned panel draws its list (panel.png)"

# Only the item numbered 7 holds "item 7:"; the newest is number 11.
xdotool type --delay 60 "item 7:"
wait_for "the search to narrow the list" 30 settled "$panel" search "$listed"
pass "a search redraws the list (search.png)"
before="$(grep -csF "[INFO] paste command completed" "$LOG" || true)"
xdotool key Return
wait_for "the paste" 20 bash -c "[[ \$(grep -csF '[INFO] paste command completed' '$LOG') -gt $before ]]"
grep -F "[INFO] paste command completed" "$LOG" | tail -n1 | grep -qF "status=Ok" || fail "the paste did not report pasted"
want="seeded item 7: the quick brown fox jumps over the lazy dog"
hex="$(printf '%s' "$want" | od -An -tx1 | tr -d ' \n')"
got() { awk -v n="${#want}" -v h="$hex" '$1 == "got" && $3 == n && $5 == h {f = 1} END {exit !f}' "$T/target.out"; }
wait_for "the searched item in the test window" 20 got
pass "Enter after the search pastes the one item it found"

SKIP=0

# ---- The settings window from the tray menu (its second item).
# The tray host stays until the end: the program is not to lose its tray here.
coproc TRAY { exec "$HOST"; }
PIDS+=("$TRAY_PID")
read -r -t 10 line <&"${TRAY[0]}" || fail "the tray host did not start"
[[ "$line" == ready ]] || fail "tray host: $line"
read -r -t 30 line <&"${TRAY[0]}" || fail "the icon did not dock"
[[ "$line" == docked* ]] || fail "tray host: $line"
xdotool mousemove 16 16 click 3
sleep 0.5
xdotool key Down Down Return
wait_for "the settings window" 20 grep -qsF "[INFO] created and opened settings window" "$LOG"
find_window settings '^Zorvane Settings$'
wait_for "the settings page" 30 settled "$settings" settings
pass "the tray opens the settings window on its page (settings.png)"

# ---- Onboarding: a manual launch of the seeded history, never onboarded, opens it.
# (Its exit code is not checked: the sanitizer build reports JavaScriptCore's teardown there.)
timeout 60 "$ZORVANE" >"$T/second.out" 2>"$T/second.err" || true
find_window onboarding '^Zorvane$' "$panel"
wait_for "the welcome step" 30 settled "$onboarding" onboarding-welcome
welcome="$SHOT"
xdotool windowactivate --sync "$onboarding" 2>/dev/null || true
xdotool key Return
wait_for "the setup step" 30 settled "$onboarding" onboarding-setup "$welcome"
setup="$SHOT"
xdotool key Return
wait_for "the first practice step" 30 settled "$onboarding" onboarding-copy "$setup"
copy="$SHOT"
printf 'onboarding copy %s' "$$" | xclip -quiet -selection clipboard >/dev/null 2>&1 &
PIDS+=("$!")
wait_for "the copy done" 30 settled "$onboarding" onboarding-copied "$copy"
pass "the onboarding window starts and a copy completes its first step (onboarding-*.png)"

kill -TERM "$APP"
wait_exit "$APP" 30
[[ "$EXIT_RC" == 0 ]] || fail "exit code $EXIT_RC after SIGTERM"
pass "the program ends cleanly"
