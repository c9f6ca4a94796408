#!/usr/bin/env bash
# CPU ticks of the idle program, panel hidden, over its whole process tree and per thread
# (bench/idle_ticks.py), on a private X server with openbox, a private session bus and an unlocked
# keyring, with an empty history: the first start (which makes the LAN identity), then a start
# with that identity present, then one after a show and hide of the panel. Each program given is
# run in the same X session one after the other, so that builds compare in the same run.
# Usage: bench/idle_ticks.sh [PROGRAM...]   (default build/release/desktop/zorvane; IDLE_S=30 and
# SETTLE_S=8 in the environment change the idle and settling seconds)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

if [[ "${1:-}" != "--inner" ]]; then
  PROGRAMS=("$@")
  [[ ${#PROGRAMS[@]} -gt 0 ]] || PROGRAMS=("$ROOT/build/release/desktop/zorvane")
  for p in "${PROGRAMS[@]}"; do [[ -x "$p" ]] || { echo "missing $p"; exit 1; }; done
  T="$(mktemp -d /tmp/zorvane-idle.XXXXXX)"
  # shellcheck source=../desktop/e2e/x_session.sh
  source "$ROOT/desktop/e2e/x_session.sh"
  trap 'stop_x_server; rm -rf "$T"' EXIT
  # The session bus, and what it starts for the program (keyring, settings, accessibility), keep
  # out of the real home.
  private_dirs "$T"
  start_x_server "$T" 1280x1024x24
  dbus-run-session -- bash "$0" --inner "$T" "${PROGRAMS[@]}" 2> >(grep -v '^dbus-daemon' >&2)
  exit $?
fi

# shellcheck source=/dev/null
source "$ROOT/desktop/e2e/x_session.sh"
T="$2"
shift 2
private_home "$T"
fail() { echo "idle_ticks: $*" >&2; exit 1; }
start_unlocked_keyring
start_window_manager "$T/openbox.log"
xdotool mousemove 400 300
IDLE_S="${IDLE_S:-30}"
SETTLE_S="${SETTLE_S:-8}"
n=0
for program in "$@"; do
  n=$((n + 1))
  label="$n: $program"
  rm -rf "$T/data" "$T/logs"
  mkdir -p "$T/data"
  for run in "first start" "LAN identity present" "after one show"; do
    show=()
    [[ "$run" == "after one show" ]] && show=(--show)
    ZORVANE_DATA_DIR="$T/data" ZORVANE_LOG_DIR="$T/logs" VERSUS_LOG="$T/err.log" \
      /usr/bin/python3 "$ROOT/bench/idle_ticks.py" "$label, $run" "$IDLE_S" "$SETTLE_S" "${show[@]}" -- \
      "$program" --autostart || echo "$label, $run: the run failed (log: $T/logs/zorvane.log)"
  done
  if [[ -f "$T/logs/zorvane.log" ]] && ! grep -q 'peer: listening on port' "$T/logs/zorvane.log"; then
    echo "$label: the LAN never listened: $(grep 'peer:' "$T/logs/zorvane.log" | tail -n 3)"
  fi
done
