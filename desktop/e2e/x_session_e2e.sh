#!/usr/bin/env bash
# The session the end-to-end tests run in (run_session_script, x_session.sh) ends, and says why,
# whatever its script leaves behind or waits on. Each case is a session of its own:
#   leftover  a service the bus starts never claims its name and outlives the script (as a keyring
#             daemon whose bus went away before it connected does): it ran in the session's private
#             home, the session ends, names it, and the test's output is closed at its end;
#   hang      the script waits on a command that never ends: past ZORVANE_E2E_LIMIT the session
#             ends with 124 and its report shows that command.
# Usage: x_session_e2e.sh
set -euo pipefail
here="$(dirname "$(realpath "$0")")"
# shellcheck source=x_session.sh
source "$here/x_session.sh"

fail() {
  echo "x_session_e2e: FAIL: $*"
  exit 1
}

if [[ "${1:-}" == "--session" ]]; then
  run_session_script "$0" "x_session_$2" Xvfb dbus-run-session gdbus -- "$2"
fi

if [[ "${1:-}" == "--inner" ]]; then
  dir="$3"
  case "$2" in
    leftover)
      # A service found in the private home's service folder, which the bus reads on a miss.
      services="$XDG_DATA_HOME/dbus-1/services"
      mkdir -p "$services"
      # shellcheck disable=SC2016
      printf '[D-BUS Service]\nName=org.zorvane.E2eLinger\nExec=/bin/sh -c '"'"'echo "$HOME" >%s/service-home; exec /bin/sleep 600'"'"'\n' \
        "$dir" >"$services/org.zorvane.E2eLinger.service"
      timeout 10 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.StartServiceByName org.zorvane.E2eLinger 0 >/dev/null 2>&1 &
      wait_for "the service to start" 20 test -s "$dir/service-home"
      [[ "$(cat "$dir/service-home")" == "$dir/home" ]] || fail "the service ran with HOME=$(cat "$dir/service-home")"
      echo "the service runs in the private home"
      ;;
    hang) sleep 600 ;;
  esac
  exit 0
fi

# Runs one case with its output through a pipe, as ctest reads it; OUT holds what came through,
# RC the session's code, CLOSED whether the pipe was closed within 60 s of the session's end.
run_case() {
  local out codes
  out="$(mktemp)"
  set +e
  ZORVANE_E2E_LIMIT="$2" "$0" --session "$1" 2>&1 | timeout 60 cat >"$out"
  codes=("${PIPESTATUS[@]}")
  set -e
  RC="${codes[0]}"
  CLOSED=yes
  [[ "${codes[1]}" == 0 ]] || CLOSED=no
  OUT="$(cat "$out")"
  rm -f "$out"
}

# case | limit (s) | code | texts the output holds (separated by ;)
cases=(
  "leftover|60|0|the service runs in the private home;ended what the session left running:;:sleep"
  "hang|3|124|the session was still running after 3 s;sleep 600"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name limit code texts <<<"$row"
  run_case "$name" "$limit"
  [[ "$CLOSED" == yes ]] || fail "$name: the test's output was still open 60 s after the session; it printed: $OUT"
  [[ "$RC" == "$code" ]] || fail "$name: the session ended with $RC, not $code; it printed: $OUT"
  IFS=';' read -r -a wanted <<<"$texts"
  for text in "${wanted[@]}"; do
    [[ "$OUT" == *"$text"* ]] || fail "$name: the output lacks '$text'; it printed: $OUT"
  done
  echo "x_session_e2e[$name]: ok"
done
echo "x_session_e2e: all checks passed"
