#!/usr/bin/env bash
# Runs a command on an X server of its own: Xvfb takes the first free display itself
# (-displayfd), so tests started side by side never race for a display number the way a
# number picked beforehand (xvfb-run -a) can. The server ends with the command.
#   x_server.sh COMMAND [ARGS...]     (X_SCREEN=WxHxD sets the screen, 1280x1024x24 unless set)
set -euo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/zorvane-x.XXXXXX")
server=""
cleanup() {
  if [[ -n "$server" ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
exec 3>"$dir/display"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "${X_SCREEN:-1280x1024x24}" >"$dir/xvfb.log" 2>&1 &
server=$!
exec 3>&-
# The server writes its display number once it accepts clients.
for _ in $(seq 100); do
  [[ -s "$dir/display" ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s "$dir/display" ]]; then
  echo "Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$dir/display")"
rc=0
"$@" || rc=$?
exit "$rc"
