# Sourced by the desktop's end-to-end test and start-up benchmark: a private X server.
#   start_x_server DIR [WxHxD]  starts Xvfb on a free display (chosen by the server itself, so
#                        parallel runs never race for one; 640x480x24 unless given) and exports
#                        DISPLAY; XVFB_PID holds its pid.
#   stop_x_server        ends it.
#   private_home DIR     points HOME and the XDG folders into DIR and clears the program's own
#                        variables, so a run touches nothing of the user's; the sanitizer build
#                        leaves system libraries' leaks at exit alone (lsan.supp), and the type
#                        check of their calls into our libstdc++ code (ubsan.supp).
#   run_session_script SCRIPT NAME TOOLS... -- ARGS...
#                        checks the tools, makes a temporary folder, starts Xvfb and runs
#                        "SCRIPT --inner ARGS... FOLDER" on a private session bus; exits with its code
#                        (the screen's WxHxD from X_SCREEN when set).
#   start_unlocked_keyring  starts gnome-keyring's secret service on this session bus with its login
#                        keyring unlocked by a throw-away password (after private_home), so the
#                        program keeps its LAN device key there at start-up without a prompt.
#   wait_for WHAT SECONDS COMMAND...   polls the command every 100 ms (calls `fail` at the limit)
#   wait_exit PID SECONDS              waits for the process to end; its exit code in EXIT_RC
#   logged FILE TEXT                   whether the file holds the text
#   start_window_manager LOG           starts openbox (pid in WM_PID, output in LOG) and returns once
#                                      it manages windows (calls `fail` after six tries)
start_x_server() {
  local dir="$1"
  exec 3>"$dir/display"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "${2:-640x480x24}" >"$dir/xvfb.log" 2>&1 &
  XVFB_PID=$!
  exec 3>&-
  local _
  for _ in $(seq 100); do [[ -s "$dir/display" ]] && break; sleep 0.1; done
  if [[ ! -s "$dir/display" ]]; then
    echo "Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$dir/display")"
}

stop_x_server() {
  if [[ -n "${XVFB_PID:-}" ]]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  XVFB_PID=""
}

private_home() {
  export HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config" XDG_DATA_HOME="$1/home/.local/share"
  export XDG_CACHE_HOME="$1/home/.cache" NO_AT_BRIDGE=1 GDK_BACKEND=x11
  unset ZORVANE_LOCALE ZORVANE_DEBUG_SHOW CLIP_DATA_DIR ZORVANE_DATA_DIR ZORVANE_LOG_DIR
  mkdir -p "$HOME"
  # The sanitizer build must not fail on what system libraries keep until exit (lsan.supp) or on
  # their calls into our libstdc++ code (ubsan.supp).
  local here
  here="$(dirname "$(realpath "${BASH_SOURCE[0]}")")"
  export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export UBSAN_OPTIONS="suppressions=$here/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
}

start_unlocked_keyring() {
  mkdir -p "$HOME/.local/share/keyrings"
  printf 'zorvane-e2e' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
}

# The program's session in $T, for a script run by run_session_script: a private home, an unlocked
# keyring, the UI language $1, and the history in $D and the log ($LOG) in $L, exported for the
# program. What the script starts goes into PIDS, killed at exit by cleanup_inner (a script may
# define its own after this call).
program_session() {
  private_home "$T"
  start_unlocked_keyring
  export ZORVANE_LOCALE="$1"
  D="$T/data"
  L="$T/logs"
  LOG="$L/zorvane.log"
  export ZORVANE_DATA_DIR="$D" ZORVANE_LOG_DIR="$L"
  PIDS=()
  trap cleanup_inner EXIT
}
cleanup_inner() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
}

# For a failure's report: each of the program's windows with its title, map state and geometry.
describe_windows() {
  local w
  for w in $(xdotool search --all --name "Zorvane" 2>/dev/null); do
    echo "window $w '$(xdotool getwindowname "$w" 2>/dev/null)' $(xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null)"
    xwininfo -id "$w" 2>/dev/null | grep -E 'Map State|Absolute|Width|Height' || true
  done
}

# Screenshot of window $1 as $SHOTS/$2.png (window_shot.py); SHOT is its digest (without the top
# SKIP rows, where the panel's search box has its blinking caret), COLOURS its colour count.
SKIP=0
shoot() {
  local out here
  here="$(dirname "$(realpath "${BASH_SOURCE[0]}")")"
  out="$(/usr/bin/python3 "$here/window_shot.py" "$1" "$SHOTS/$2.png" "$SKIP" 2>>"$T/shot.err")" || return 1
  read -r SHOT COLOURS <<<"$out"
}
# Whether window $1 shows a drawn page (more than a few colours), other than the digest $3 when
# given, that stays the same over two shots 400 ms apart, kept as $2.png.
settled() {
  local last=""
  shoot "$1" "$2" || return 1
  ((COLOURS > 8)) || return 1
  [[ -z "${3:-}" || "$SHOT" != "$3" ]] || return 1
  last="$SHOT"
  sleep 0.4
  shoot "$1" "$2" || return 1
  [[ "$SHOT" == "$last" ]]
}

run_session_script() {
  local script="$1" name="$2" tool
  shift 2
  while [[ $# -gt 0 && "$1" != "--" ]]; do
    command -v "$1" >/dev/null || { echo "$name: missing $1 (scripts/setup installs it)"; exit 1; }
    shift
  done
  shift
  local dir
  dir="$(mktemp -d "/tmp/zorvane-$name.XXXXXX")"
  # shellcheck disable=SC2064
  trap "stop_x_server; rm -rf '$dir'" EXIT
  start_x_server "$dir" "${X_SCREEN:-}" || exit 1
  local status=0
  dbus-run-session -- bash "$script" --inner "$@" "$dir" 2> >(grep -v '^dbus-daemon' >&2) || status=$?
  exit "$status"
}

wait_for() {
  local what="$1" limit="$2"
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.1
  done
}

wait_exit() {
  local pid="$1" limit="$2" deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || { kill -KILL "$pid" 2>/dev/null; fail "process $pid still running after ${limit}s"; }
    sleep 0.1
  done
  EXIT_RC=0
  wait "$pid" || EXIT_RC=$?
}

logged() { grep -qF -- "$2" "$1" 2>/dev/null; }

# Openbox names itself on the root window before it has finished starting, and a window mapped in
# between can be left unmanaged: an unmapped child of the root, never shown, with both programs
# idle. It is ready once it has managed a probe window (given WM_STATE); a probe it missed is
# closed and another one mapped.
start_window_manager() {
  openbox --sm-disable >"$1" 2>&1 &
  WM_PID=$!
  wait_for "the window manager" 60 bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"'
  local attempt probe w deadline
  for attempt in 1 2 3 4 5 6; do
    xmessage -title zorvane-wm-probe -geometry +0+0 "probe" >/dev/null 2>&1 &
    probe=$!
    deadline=$((SECONDS + 10))
    while ((SECONDS < deadline)); do
      for w in $(xdotool search --name '^zorvane-wm-probe$' 2>/dev/null); do
        if xprop -id "$w" WM_STATE 2>/dev/null | grep -q 'window state: Normal'; then
          kill "$probe" 2>/dev/null || true
          wait "$probe" 2>/dev/null || true
          return 0
        fi
      done
      sleep 0.1
    done
    kill "$probe" 2>/dev/null || true
    wait "$probe" 2>/dev/null || true
  done
  fail "the window manager manages no window"
}
