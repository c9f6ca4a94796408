#!/usr/bin/env bash
# The pages under each input-method module a session may name, with the real program over a seeded
# history, its real global hotkey (Ctrl+`), a private X server (1280x1024), session bus and window
# manager (openbox). GTK's XIM module is the one GTK picks for Chinese, Japanese, Korean and Thai
# locales when no ibus or fcitx runs: the table runs it without an input method server and with
# ibus's, and runs ibus's own module, the simple context and none. For each case of the table (the
# locale, GTK_IM_MODULE, the server):
#   - three summons each draw the settled list (first_frames.py records every frame from the map
#     on; the settled one shows a full list of rows, not a uniform window), and say how long after
#     the press the list was drawn;
#   - a search typed into the third narrows the list to one item, and Enter pastes that item into
#     the window that had the focus before the summon;
#   - the onboarding window, opened by a manual launch, draws its next step on Enter after the
#     panel has been shown over it.
# The Chinese locale is generated into a private LOCPATH (localedef). Frames in SHOTS/<case>.
# Every wait is a bounded poll.
# Usage: input_method_e2e.sh zorvane zorvane-x11-client zorvane_seed_history SHOTS
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  rm -rf "$4" && mkdir -p "$4"
  export X_SCREEN=1280x1024x24
  run_session_script "$0" input_method_e2e Xvfb dbus-run-session xdotool xwininfo xprop openbox localedef \
    ibus-daemon /usr/bin/python3 -- "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")" "$(realpath "$4")"
fi

ZORVANE="$2" CLIENT="$3" SEED="$4" SHOTS="$5" T="$6"
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
program_session zh-CN
APP=""
cleanup_inner() {
  kill_children "${PIDS[@]}"
  exec 7>&- 2>/dev/null || true
}
CASE=""
fail() {
  echo "input_method_e2e: FAIL: ${CASE:+$CASE: }$*"
  describe_windows
  [[ -f "$LOG" ]] && { echo "--- $LOG"; tail -n 40 "$LOG"; }
  for f in "$T"/*.err "$T/target.out"; do [[ -s "$f" ]] && { echo "--- $f"; tail -n 20 "$f"; }; done
  echo "screenshots: $SHOTS"
  exit 1
}
pass() { echo "input_method_e2e: ok: ${CASE:+$CASE: }$*"; }

export LOCPATH="$T/locale"
mkdir -p "$LOCPATH"
localedef -i zh_CN -f UTF-8 "$LOCPATH/zh_CN.UTF-8" 2>"$T/localedef.err" ||
  fail "localedef could not generate zh_CN.UTF-8 (Debian's locales package has its sources)"
LC_ALL=zh_CN.UTF-8 locale charmap 2>/dev/null | grep -qx UTF-8 || fail "the generated zh_CN.UTF-8 locale does not load"
# No input method server for XIM to find but the table's.
unset XMODIFIERS LC_ALL LC_CTYPE LANGUAGE

start_window_manager "$T/openbox.err"
PIDS+=("$WM_PID")

# A window of the test's own that records what it is pasted; the focus goes back to it before
# each summon.
mkfifo "$T/target.in"
"$CLIENT" paste-target im-target <"$T/target.in" >"$T/target.out" 2>"$T/target.err" &
PIDS+=("$!")
exec 7>"$T/target.in"
wait_for "the test window" 20 grep -q '^ready' "$T/target.out"
TARGET="$(awk '/^ready/ {print $2; exit}' "$T/target.out")"
focus_target() {
  xdotool windowactivate --sync "$TARGET" 2>/dev/null || true
  wait_for "the focus of the test window" 20 bash -c "[[ \"\$(xdotool getactivewindow 2>/dev/null)\" == \"\$(( $TARGET ))\" ]]"
}

panel_window() {
  local w
  for w in $(xdotool search --all --pid "$APP" --name '^Zorvane$' 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q UTILITY && { echo "$w"; return; }
  done
}
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
# The mapped page window of the program other than the panel (the two share a title; the tray's
# windows are narrower than 300 px).
onboarding_window() {
  local w width
  for w in $(xdotool search --all --pid "$APP" --name '^Zorvane$' 2>/dev/null); do
    [[ "$w" != "$W" ]] && mapped "$w" || continue
    width="$(xwininfo -id "$w" 2>/dev/null | awk '/Width:/ {print $2}')"
    ((${width:-0} >= 300)) && { echo "$w"; return; }
  done
}
hide_panel() {
  xdotool key ctrl+grave
  wait_for "the panel to hide" 20 bash -c "! xwininfo -id $W 2>/dev/null | grep -q IsViewable"
  sleep 0.3
}

# summon NAME: presses the hotkey and records the frames from the map on; the settled frame must
# show a full list. Prints the time from the press to the first frame that shows it.
summon() {
  local name="$1" out="$T/$CASE-$1.frames"
  /usr/bin/python3 "$HERE/first_frames.py" "$W" "$SHOTS/$CASE" "$name" 60 800 >"$out" 2>"$T/frames.err" ||
    fail "$name: recording the frames: $(cat "$T/frames.err")"
  local mapped_ms final_lines n ms black lines drawn=""
  read -r _ mapped_ms < <(grep '^mapped ' "$out")
  read -r _ final_lines _ < <(grep '^final ' "$out")
  ((final_lines >= 16)) ||
    fail "$name: the settled panel shows $final_lines lines of text, not the list (frames in $SHOTS/$CASE)"
  while read -r _ n ms black lines _; do
    ((black == 0 && lines >= final_lines - 2)) && { drawn="$ms"; break; }
  done < <(grep '^frame ' "$out")
  pass "$name: the list drawn $(awk -v a="$mapped_ms" -v b="$drawn" 'BEGIN { printf "%.0f", a + b }') ms after the press"
}

# ibus's daemon with its XIM server, without a panel; XMODIFIERS names it.
start_ibus() {
  ibus-daemon --daemonize --replace --xim --panel=disable --emoji-extension=disable >"$T/ibus.out" 2>>"$T/ibus.err" ||
    fail "ibus-daemon did not start"
  wait_for "ibus's XIM server" 30 bash -c 'xprop -root XIM_SERVERS 2>/dev/null | grep -qF "@server=ibus"'
  export XMODIFIERS=@im=ibus
}
# Whether a process of ibus (the daemon, its XIM server, its engine) runs in the session.
ibus_running() {
  local p
  for p in $(session_processes "$T"); do [[ "$(cat "/proc/$p/comm" 2>/dev/null)" == ibus* ]] && return 0; done
  return 1
}
stop_ibus() {
  unset XMODIFIERS
  ibus exit >/dev/null 2>>"$T/ibus.err" || true
  local deadline=$((SECONDS + 30))
  while ibus_running; do
    ((SECONDS < deadline)) || fail "ibus still runs 30 s after 'ibus exit'"
    sleep 0.1
  done
}

# The table: the locale, GTK_IM_MODULE ("none": not set), the input method server ("none", or
# "ibus": its daemon, and its XIM server for GTK's XIM module).
CASES=(
  "zh_CN.UTF-8 xim none"
  "C.UTF-8 xim none"
  "zh_CN.UTF-8 xim ibus"
  "zh_CN.UTF-8 ibus ibus"
  "zh_CN.UTF-8 gtk-im-context-simple none"
  "zh_CN.UTF-8 none none"
)
for row in "${CASES[@]}"; do
  read -r lang module server <<<"$row"
  CASE="$lang-$module-$server"
  mkdir -p "$SHOTS/$CASE"
  if [[ "$module" == none ]]; then unset GTK_IM_MODULE; else export GTK_IM_MODULE="$module"; fi
  [[ "$server" == ibus ]] && start_ibus
  # A history of its own, never onboarded.
  export ZORVANE_DATA_DIR="$T/data-$CASE" ZORVANE_LOG_DIR="$T/logs-$CASE"
  LOG="$ZORVANE_LOG_DIR/zorvane.log"
  "$SEED" "$ZORVANE_DATA_DIR" 12 >"$T/seed.out" 2>"$T/seed.err" || fail "seeding the history"
  LANG="$lang" "$ZORVANE" --autostart >"$T/run.out" 2>>"$T/run.err" &
  APP=$!
  PIDS+=("$APP")
  wait_for "the summon hotkey" 60 logged "$LOG" "[INFO] global hotkey registered"
  W=""
  deadline=$((SECONDS + 20))
  until W="$(panel_window)" && [[ -n "$W" ]]; do
    ((SECONDS < deadline)) || fail "no panel window"
    sleep 0.1
  done
  mapped "$W" && fail "the panel is shown before any summon"

  focus_target
  summon first
  hide_panel
  focus_target
  summon second
  hide_panel
  focus_target
  summon third

  # Only the item numbered 7 of the twelve holds "item 7:"; the newest is number 11.
  wait_for "the panel's focus" 20 bash -c "[[ \"\$(xdotool getactivewindow 2>/dev/null)\" == $W ]]"
  pastes="$(grep -csF "[INFO] paste command completed" "$LOG" || true)"
  got_before="$(grep -c '^got ' "$T/target.out" || true)"
  SKIP=48
  shoot "$W" "$CASE/listed" || fail "no screenshot of the panel"
  listed="$SHOT"
  xdotool type --delay 60 "item 7:"
  wait_for "the search to narrow the list" 30 settled "$W" "$CASE/search" "$listed"
  xdotool key Return
  wait_for "the paste" 20 bash -c "[[ \$(grep -csF '[INFO] paste command completed' '$LOG') -gt $pastes ]]"
  want="seeded item 7: the quick brown fox jumps over the lazy dog"
  hex="$(printf '%s' "$want" | od -An -tx1 | tr -d ' \n')"
  got() {
    tail -n "+$((got_before + 1))" <(grep '^got ' "$T/target.out") |
      awk -v n="${#want}" -v h="$hex" '$3 == n && $5 == h {f = 1} END {exit !f}'
  }
  wait_for "the searched item in the test window" 20 got
  pass "a search typed into the panel found its one item, and Enter pasted it"

  # The onboarding window, opened by a manual launch, goes on drawing once the panel has been
  # shown over it: Enter there moves it to its next step. (The launch's exit code is not checked:
  # the sanitizer build reports JavaScriptCore's teardown there.)
  timeout 60 "$ZORVANE" >"$T/second.out" 2>"$T/second.err" || true
  O=""
  deadline=$((SECONDS + 30))
  until O="$(onboarding_window)" && [[ -n "$O" ]]; do
    ((SECONDS < deadline)) || fail "no onboarding window"
    sleep 0.1
  done
  SKIP=0
  wait_for "the welcome step" 30 settled "$O" "$CASE/onboarding-welcome"
  welcome="$SHOT"
  xdotool key ctrl+grave
  wait_for "the panel over the onboarding window" 20 mapped "$W"
  wait_for "the panel to draw over the onboarding window" 30 settled "$W" "$CASE/over-onboarding"
  hide_panel
  xdotool windowactivate --sync "$O" 2>/dev/null || true
  xdotool key Return
  wait_for "the onboarding's next step" 30 settled "$O" "$CASE/onboarding-next" "$welcome"
  pass "the onboarding window drew its next step after the panel was shown over it"

  kill -TERM "$APP"
  wait_exit "$APP" 30
  ((EXIT_RC == 0)) || fail "exit code $EXIT_RC after SIGTERM"
  [[ "$server" == ibus ]] && stop_ibus
done
CASE=""
pass "every window under every input-method module drew each show and took typed text"
