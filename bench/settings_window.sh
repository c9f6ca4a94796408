#!/usr/bin/env bash
# The settings and onboarding windows of the real program on one private X server with openbox and
# a session bus (bench/settings_window.py): the PSS of all its processes before the settings window
# opens, while it is open and after it is closed (twice), its idle CPU while open (General, Sync, and
# Sync with a pairing code, which turns LAN sync on in the private home) beside idle before,
# whether the window's web process ends with it, and the same memory figures for the onboarding window.
# Usage: bench/settings_window.sh [BUILD_DIR[=LABEL]...]   (default build/release; each needs the
# target zorvane built, and zorvane_test_tray_host there or in build/test). Several builds run one
# after the other in the same session, so that their figures compare (a build of the change beside
# one without it).
# SETTINGS_IDLE_S (default 30) sets the idle spans; SETTINGS_ITEMS (default none) seeds a history of
# that many items first (with the build's zorvane_seed_history).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

# The tray host of the build, or of the test build (the release build has no test programs).
tray_host() {
  if [[ -x "$1/desktop/zorvane_test_tray_host" ]]; then echo "$1/desktop/zorvane_test_tray_host"; else echo "$ROOT/build/test/desktop/zorvane_test_tray_host"; fi
}

if [[ "${1:-}" != "--inner" ]]; then
  [[ $# -gt 0 ]] || set -- "$ROOT/build/release"
  for b in "$@"; do
    dir="${b%%=*}"
    [[ -x "$dir/desktop/zorvane" ]] || { echo "missing $dir/desktop/zorvane: cmake --build $dir --target zorvane"; exit 1; }
  done
  [[ -x "$(tray_host "${1%%=*}")" ]] || { echo "missing zorvane_test_tray_host: cmake --build --preset test --target zorvane_test_tray_host"; exit 1; }
  for tool in Xvfb dbus-run-session openbox xdotool xwininfo xprop xmessage gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)"; exit 1; }
  done
  T="$(mktemp -d /tmp/zorvane-settings-bench.XXXXXX)"
  # shellcheck source=../desktop/e2e/x_session.sh
  source "$ROOT/desktop/e2e/x_session.sh"
  trap 'stop_x_server; rm -rf "$T"' EXIT
  # The session bus, and what it starts for the program (keyring, settings, accessibility), keep
  # out of the real home.
  private_dirs "$T"
  start_x_server "$T" 1280x1024x24
  dbus-run-session -- bash "$0" --inner "$T" "$@" 2> >(grep -v '^dbus-daemon' >&2)
  exit $?
fi

T="$2"
shift 2
# shellcheck source=/dev/null
source "$ROOT/desktop/e2e/x_session.sh"
fail() { echo "settings_window: $*" >&2; exit 1; }
private_home "$T"
start_unlocked_keyring
start_window_manager "$T/openbox.log"
export ZORVANE_LOCALE=en
status=0
for b in "$@"; do
  dir="$(realpath "${b%%=*}")"
  label="${b#*=}"
  [[ "$b" == *=* ]] || label="$(basename "$dir")"
  rm -rf "$T/data" "$T/logs"
  if ((${SETTINGS_ITEMS:-0} > 0)); then "$dir/desktop/zorvane_seed_history" "$T/data" "$SETTINGS_ITEMS" >/dev/null; fi
  ZORVANE_DATA_DIR="$T/data" ZORVANE_LOG_DIR="$T/logs" SETTINGS_LOG="$T/$label.err" \
    /usr/bin/python3 "$ROOT/bench/settings_window.py" "$label" "$(tray_host "$dir")" \
    "${SETTINGS_IDLE_S:-30}" -- "$dir/desktop/zorvane" --autostart || status=1
done
exit "$status"
