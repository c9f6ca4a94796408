# Sourced by the desktop's end-to-end test and start-up benchmark: a private X server.
#   start_x_server DIR [WxHxD]  starts Xvfb on a free display (chosen by the server itself, so
#                        parallel runs never race for one; 640x480x24 unless given) and exports
#                        DISPLAY; XVFB_PID holds its pid.
#   stop_x_server        ends it.
#   private_home DIR     points HOME and the XDG folders into DIR and clears the program's own
#                        variables, so a run touches nothing of the user's; the home's GTK settings
#                        keep carets from blinking (in the web views too), so that a settled window
#                        gives equal screenshots; the sanitizer build leaves system libraries' leaks
#                        at exit alone (lsan.supp), and the type check of their calls into our
#                        libstdc++ code (ubsan.supp).
#   run_session_script SCRIPT NAME TOOLS... -- ARGS...
#                        checks the tools, makes a temporary folder, starts Xvfb and runs
#                        "SCRIPT --inner ARGS... FOLDER" on a private session bus; exits with its code
#                        (the screen's WxHxD from X_SCREEN when set). The bus and the services it
#                        starts live in the folder's private home, write into FOLDER/session-bus.log
#                        (its tail printed when the session fails), and whatever of the session is
#                        still running at its end is ended. With ZORVANE_E2E_LIMIT=SECONDS (set below
#                        the test's time-out) a session still running then is reported (its process
#                        tree, what each process waits in and their stacks) and ended with code 124.
#   is_own_child PID     whether PID is still a child of this shell (wait_exit follows no other)
#   kill_children [-SIG] PID...  sends SIG (TERM unless given) to those of the PIDs that are still
#                        children of this shell; the others ended, and their numbers may be another
#                        program's by now
#   session_processes DIR  the pids of the processes of the session in DIR (the script, the bus, the
#                        programs and the services started for them), the caller's shell excepted
#   dump_stacks PID...   for a failure's report: each live process's command line, state and the
#                        stacks of all its threads (gdb, each within 30 s)
#   start_unlocked_keyring  starts gnome-keyring's secret service on this session bus with its login
#                        keyring unlocked by a throw-away password (after private_home), so the
#                        program keeps its LAN device key there at start-up without a prompt.
#   wait_for WHAT SECONDS COMMAND...   polls the command every 100 ms (calls `fail` at the limit)
#   wait_exit PID SECONDS              waits for the process to end; its exit code in EXIT_RC
#   logged FILE TEXT                   whether the file holds the text
#   wait_fatal_dialog PID              waits for the program's start-up error dialog (FATAL_DIALOG)
#   start_window_manager LOG           starts openbox (pid in WM_PID, output in LOG) and returns once
#                                      it manages windows (calls `fail` after six tries)
start_x_server() {
  local dir="$1"
  exec 3>"$dir/display"
  # -noreset: by default the server starts over when its last client leaves (between two starts of
  # the program), and a program that connects meanwhile cannot open the display.
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "${2:-640x480x24}" >"$dir/xvfb.log" 2>&1 &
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
    local _
    for _ in $(seq 100); do kill -0 "$XVFB_PID" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$XVFB_PID" 2>/dev/null; then
      echo "Xvfb (pid $XVFB_PID) still running 5 s after SIGTERM; killed" >&2
      kill -KILL "$XVFB_PID" 2>/dev/null || true
    fi
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  XVFB_PID=""
}

# Whether PID is a child of this shell (or of the subshell running this). The shell reaps a child
# that ends at once, and its number is then free for any new process of the machine's: with tests
# running side by side, a wait or a kill by the number alone of a process that ended can meet
# another test. A process whose parent is this shell is still the child it started.
is_own_child() {
  local line parent
  [[ "${1:-}" =~ ^[0-9]+$ ]] || return 1
  line="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  # The fields after the command's name (which may hold spaces and parentheses): state, parent.
  read -r _ parent _ <<<"${line##*) }"
  [[ "$parent" == "$$" || "$parent" == "$BASHPID" ]]
}

kill_children() {
  local sig=TERM p
  if [[ "${1:-}" == -* ]]; then
    sig="${1#-}"
    shift
  fi
  for p in "$@"; do
    is_own_child "$p" && { kill -"$sig" "$p" 2>/dev/null || true; }
  done
  return 0
}

# HOME and the XDG folders in DIR/home.
private_dirs() {
  export HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config" XDG_DATA_HOME="$1/home/.local/share"
  export XDG_CACHE_HOME="$1/home/.cache"
  mkdir -p "$HOME"
  # A caret that blinks makes two screenshots of a settled window differ: GTK's text fields stop
  # blinking with this setting, and so do the web views' (WebKitGTK takes its caret's blink from
  # GTK's settings). No settings daemon runs on the private X server to override it.
  mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
  printf '[Settings]\ngtk-cursor-blink=false\n' >"$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
}

private_home() {
  private_dirs "$1"
  export NO_AT_BRIDGE=1 GDK_BACKEND=x11
  unset ZORVANE_LOCALE ZORVANE_DEBUG_SHOW CLIP_DATA_DIR ZORVANE_DATA_DIR ZORVANE_LOG_DIR
  # The sanitizer build must not fail on what system libraries keep until exit (lsan.supp) or on
  # their calls into our libstdc++ code (ubsan.supp).
  local here
  here="$(dirname "$(realpath "${BASH_SOURCE[0]}")")"
  export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export UBSAN_OPTIONS="suppressions=$here/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
}

start_unlocked_keyring() {
  mkdir -p "$HOME/.local/share/keyrings"
  local rc=0
  printf 'zorvane-e2e' | timeout 30 gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null || rc=$?
  ((rc == 0)) || { echo "gnome-keyring-daemon --daemonize did not start within 30 s (exit $rc)" >&2; return 1; }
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
  kill_children "${PIDS[@]}"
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
# SKIP rows, where the panel's search box shows what is typed), COLOURS its colour count.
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

session_processes() {
  local file pid
  for file in $(grep -lzxF "ZORVANE_E2E_SESSION=$1" /proc/[0-9]*/environ 2>/dev/null); do
    pid="${file#/proc/}"
    pid="${pid%/environ}"
    [[ "$pid" == "$$" || "$pid" == "$BASHPID" ]] || echo "$pid"
  done
  return 0
}

dump_stacks() {
  local pid
  for pid in "$@"; do
    [[ -r "/proc/$pid/cmdline" ]] || continue
    echo "--- pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-300)"
    echo "    state $(awk '/^State:/ { print $2, $3 }' "/proc/$pid/status" 2>/dev/null), waiting in $(cat "/proc/$pid/wchan" 2>/dev/null)"
    if command -v gdb >/dev/null; then
      timeout 30 gdb -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' -p "$pid" </dev/null 2>&1 |
        grep -E '^(Thread |#)' || echo "    (no stack: gdb could not attach within 30 s)"
    else
      echo "    (no stack: gdb is missing; scripts/setup installs it)"
    fi
  done
}

# For a session that outlived its limit: the process tree of the session, then the stacks of its
# programs (the shells and the bus are left out: the tree says what they run).
report_session() {
  local dir="$1" pids
  pids="$(session_processes "$dir")"
  [[ -n "$pids" ]] || { echo "(no process of the session is left)"; return 0; }
  # shellcheck disable=SC2086
  ps -o pid,ppid,stat,wchan:24,etime,args -p "$(echo $pids | tr ' ' ,)" 2>&1 | cut -c1-240 || true
  local pid stack=()
  for pid in $pids; do
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
      bash | dbus-* | sleep | timeout) ;;
      *) stack+=("$pid") ;;
    esac
  done
  [[ -n "${XVFB_PID:-}" ]] && stack+=("$XVFB_PID")
  dump_stacks "${stack[@]}"
}

# Ends what the session in DIR still runs a second after its end (named on stderr: a service
# that outlives its bus, a program the script left behind), so that nothing of it outlives the test
# or keeps the test's output open.
end_session_processes() {
  local dir="$1" pids="" pid left="" _
  for _ in $(seq 20); do
    pids="$(session_processes "$dir")"
    [[ -n "$pids" ]] || return 0
    sleep 0.05
  done
  for pid in $pids; do left+=" $pid:$(cat "/proc/$pid/comm" 2>/dev/null)"; done
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  for _ in $(seq 40); do
    pids="$(session_processes "$dir")"
    [[ -n "$pids" ]] || break
    sleep 0.05
  done
  # shellcheck disable=SC2086
  [[ -z "$pids" ]] || kill -KILL $pids 2>/dev/null || true
  echo "ended what the session left running:$left" >&2
}

run_session_script() {
  local script="$1" name="$2" tool
  shift 2
  while [[ $# -gt 0 && "$1" != "--" ]]; do
    command -v "$1" >/dev/null || { echo "$name: missing $1 (scripts/setup installs it)"; exit 1; }
    shift
  done
  shift
  local dir here
  dir="$(mktemp -d "/tmp/zorvane-$name.XXXXXX")"
  here="$(dirname "$(realpath "${BASH_SOURCE[0]}")")"
  # shellcheck disable=SC2064
  trap "stop_x_server; end_session_processes '$dir'; rm -rf '$dir'" EXIT
  start_x_server "$dir" "${X_SCREEN:-}" || exit 1
  # The bus, and every service it starts (a keyring daemon, the accessibility bus), get the private
  # home and the session's mark; their output goes to the session's log, so that none of them can
  # keep the test's own output open once the session is over.
  local status=0 session
  (
    private_dirs "$dir"
    export ZORVANE_E2E_SESSION="$dir" ZORVANE_SESSION_BUS_LOG="$dir/session-bus.log" XVFB_PID
    exec dbus-run-session --dbus-daemon="$here/session_bus_daemon.sh" -- bash "$script" --inner "$@" "$dir"
  ) &
  session=$!
  if [[ -n "${ZORVANE_E2E_LIMIT:-}" ]]; then
    local deadline=$((SECONDS + ZORVANE_E2E_LIMIT))
    while kill -0 "$session" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
    if kill -0 "$session" 2>/dev/null; then
      echo "$name: FAIL: the session was still running after ${ZORVANE_E2E_LIMIT} s; what it was doing:"
      report_session "$dir"
      end_session_processes "$dir"
      status=124
    fi
  fi
  local rc=0
  wait "$session" || rc=$?
  [[ "$status" != 0 ]] || status=$rc
  if [[ "$status" != 0 ]]; then
    local bus_log x_state=ended
    bus_log="$(grep -v 'Failed to set fd limit' "$dir/session-bus.log" 2>/dev/null | tail -n 60)" || true
    [[ -z "$bus_log" ]] || printf '%s\n%s\n' "--- $name: the session bus and its services (session-bus.log)" "$bus_log"
    kill -0 "$XVFB_PID" 2>/dev/null && x_state=running
    echo "--- $name: the X server ($DISPLAY) has $x_state; its log:"
    tail -n 20 "$dir/xvfb.log" 2>/dev/null || true
  fi
  exit "$status"
}

wait_for() {
  local what="$1" limit="$2"
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what (${limit} s)"
    sleep 0.1
  done
}

# Whether process PID is in the sanitizer build's leak check at exit: the check stops the process's
# threads under a tracer of its own, once the program's own exit (its destructors included) is
# done. On a loaded machine the check alone takes many seconds; a release build has none.
in_leak_check() {
  local tracer
  tracer="$(awk '/^TracerPid:/ { print $2 }' "/proc/$1/status" 2>/dev/null)" || return 1
  [[ -n "$tracer" && "$tracer" != 0 ]]
}

# The bound of a leak check at exit (see in_leak_check), which no exit limit counts.
LEAK_CHECK_LIMIT=180

# Waits for process PID to end: up to LIMIT seconds for the program's own exit, then up to
# LEAK_CHECK_LIMIT for the sanitizer's leak check; its exit code in EXIT_RC.
wait_exit() {
  local pid="$1" limit="$2" deadline=$((SECONDS + $2))
  while is_own_child "$pid" && ! in_leak_check "$pid"; do
    ((SECONDS < deadline)) || { kill -KILL "$pid" 2>/dev/null; fail "process $pid still running after ${limit}s"; }
    sleep 0.1
  done
  wait_leak_check "$pid"
  EXIT_RC=0
  wait "$pid" || EXIT_RC=$?
}

# Waits up to LEAK_CHECK_LIMIT seconds for process PID, done with its own exit, to end.
wait_leak_check() {
  local pid="$1" deadline=$((SECONDS + LEAK_CHECK_LIMIT))
  while is_own_child "$pid"; do
    ((SECONDS < deadline)) || { kill -KILL "$pid" 2>/dev/null; fail "process $pid still in its leak check after ${LEAK_CHECK_LIMIT}s"; }
    sleep 0.1
  done
}

logged() { grep -qF -- "$2" "$1" 2>/dev/null; }

# Waits up to 60 s for the start-up error dialog (a visible window titled "Zorvane") of the
# program PID, which must not end before it shows; the window's id in FATAL_DIALOG.
wait_fatal_dialog() {
  local pid="$1" w="" deadline=$((SECONDS + 60))
  until w="$(xdotool search --onlyvisible --name '^Zorvane$' 2>/dev/null | head -n1)" && [[ -n "$w" ]]; do
    ((SECONDS < deadline)) || fail "no start-up error dialog"
    kill -0 "$pid" 2>/dev/null || fail "start-up ended without its error dialog"
    sleep 0.1
  done
  FATAL_DIALOG="$w"
}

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
