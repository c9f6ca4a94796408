#!/usr/bin/env bash
# Hotkey press -> panel mapped and `panel_shown` sent, against press -> the hotkey's callback, on a
# private X server and session bus. Usage: bench/panel_show.sh [BUILD_DIR] [ROUNDS]
# (default build/release; needs the target zorvane_panel_show_bench built there)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

if [[ "${1:-}" != "--inner" ]]; then
  BUILD="$(realpath "${1:-$ROOT/build/release}")"
  BIN="$BUILD/desktop/zorvane_panel_show_bench"
  [[ -x "$BIN" ]] || { echo "missing $BIN: cmake --build $BUILD --target zorvane_panel_show_bench"; exit 1; }
  T="$(mktemp -d /tmp/zorvane-bench.XXXXXX)"
  # shellcheck source=../desktop/e2e/x_session.sh
  source "$ROOT/desktop/e2e/x_session.sh"
  trap 'stop_x_server; rm -rf "$T"' EXIT
  start_x_server "$T" 1280x1024x24
  dbus-run-session -- bash "$0" --inner "$BIN" "$T" "${2:-50}" 2> >(grep -v '^dbus-daemon' >&2)
  exit $?
fi

# shellcheck source=/dev/null
source "$ROOT/desktop/e2e/x_session.sh"
private_home "$3"
export ZORVANE_DATA_DIR="$3/data" ZORVANE_LOG_DIR="$3/logs"
"$2" "$4"
