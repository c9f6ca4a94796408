#!/usr/bin/env bash
# Where the program's memory is while it waits, per process and kind of mapping
# (bench/panel_memory.py): after one show and REST seconds (default 6), and
# after 16 summons, on one private X server with openbox and the real global hotkey Ctrl+`.
# Usage: bench/panel_memory.sh [BUILD_DIR] [ITEMS...]   (default build/release; 0 10000 100000)
# MEMORY_PROGRAMS="LABEL=PATH ..." measures other builds of the program as well, one after the
# other on the same histories (a build from before a change, say); MEMORY_REST_S sets the rest;
# MEMORY_FILES=1 lists each process's largest mapped files;
# MEMORY_FIRST_START=1 measures the first start on a seeded history instead of a later one.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

if [[ "${1:-}" != "--inner" ]]; then
  BUILD="$(realpath "${1:-$ROOT/build/release}")"
  [[ $# -gt 0 ]] && shift
  ITEMS=("$@")
  [[ ${#ITEMS[@]} -gt 0 ]] || ITEMS=(0 10000 100000)
  for bin in zorvane zorvane_seed_history; do
    [[ -x "$BUILD/desktop/$bin" ]] || { echo "missing $BUILD/desktop/$bin: cmake --build $BUILD --target $bin"; exit 1; }
  done
  T="$(mktemp -d /tmp/zorvane-memory.XXXXXX)"
  # shellcheck source=../desktop/e2e/x_session.sh
  source "$ROOT/desktop/e2e/x_session.sh"
  trap 'stop_x_server; rm -rf "$T"' EXIT
  # The session bus, and what it starts for the program (keyring, settings, accessibility), keep
  # out of the real home.
  private_dirs "$T"
  start_x_server "$T" 1280x1024x24
  dbus-run-session -- bash "$0" --inner "$BUILD" "$T" "${ITEMS[@]}" 2> >(grep -v '^dbus-daemon' >&2)
  exit $?
fi

# shellcheck source=/dev/null
source "$ROOT/desktop/e2e/x_session.sh"
BUILD="$2" T="$3"
shift 3
private_home "$T"
fail() { echo "panel_memory: $*" >&2; exit 1; }
# The program keeps its device key in the keyring: without an unlocked one, its prompt takes the
# focus and the panel hides as soon as it shows.
start_unlocked_keyring
start_window_manager "$T/openbox.log"
xdotool mousemove 400 300
MEASURE="$ROOT/bench/panel_memory.py"
REST="${MEMORY_REST_S:-6}"
read -r -a PROGRAMS <<<"zorvane=$BUILD/desktop/zorvane ${MEMORY_PROGRAMS:-}"
for n in "$@"; do
  echo "== $n items"
  rm -rf "$T/zdata"
  mkdir -p "$T/zdata"
  if ((n > 0)); then
    "$BUILD/desktop/zorvane_seed_history" "$T/zdata" "$n" >/dev/null
    # The first start gives the history's early log the device's new LAN identity, a one-time
    # pass over every item: the figures are those of a later start (MEMORY_FIRST_START=1: of it).
    if [[ "${MEMORY_FIRST_START:-0}" == 0 ]]; then
      ZORVANE_DATA_DIR="$T/zdata" ZORVANE_LOG_DIR="$T/zlogs" timeout -s TERM 15 "$BUILD/desktop/zorvane" --autostart \
        >/dev/null 2>&1 || true
    fi
  fi
  for entry in "${PROGRAMS[@]}"; do
    label="${entry%%=*}" bin="${entry#*=}"
    rm -rf "$T/zrun" "$T/zlogs" && cp -a "$T/zdata" "$T/zrun"
    ZORVANE_DATA_DIR="$T/zrun" ZORVANE_LOG_DIR="$T/zlogs" VERSUS_LOG="$T/zorvane.err" \
      /usr/bin/python3 "$MEASURE" "$label" "$REST" -- "$bin" --autostart || echo "$label: the run failed"
  done
done
