# Sourced by the desktop's end-to-end test and start-up benchmark: a private X server.
#   start_x_server DIR [WxHxD]  starts Xvfb on a free display (chosen by the server itself, so
#                        parallel runs never race for one; 640x480x24 unless given) and exports
#                        DISPLAY; XVFB_PID holds its pid.
#   stop_x_server        ends it.
#   private_home DIR     points HOME and the XDG folders into DIR and clears the program's own
#                        variables, so a run touches nothing of the user's.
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
}
