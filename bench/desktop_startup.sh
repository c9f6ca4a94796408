#!/usr/bin/env bash
# Start-up of the desktop program: the time from exec to "ClipboardWatcher started" in its log
# (the watcher running), with an empty history and with a 100,000-item one, and the resident
# memory of the idle process 3 seconds after start-up. Runs on a private X server and session bus.
# Usage: bench/desktop_startup.sh [BUILD_DIR]   (default build/release; needs the targets zorvane
# and zorvane_seed_history built there)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

if [[ "${1:-}" != "--inner" ]]; then
  BUILD="$(realpath "${1:-$ROOT/build/release}")"
  for f in "$BUILD/desktop/zorvane" "$BUILD/desktop/zorvane_seed_history"; do
    [[ -x "$f" ]] || { echo "missing $f: cmake --build $BUILD --target zorvane zorvane_seed_history"; exit 1; }
  done
  T="$(mktemp -d /tmp/zorvane-bench.XXXXXX)"
  # shellcheck source=../desktop/e2e/x_session.sh
  source "$ROOT/desktop/e2e/x_session.sh"
  trap 'stop_x_server; rm -rf "$T"' EXIT
  # The session bus, and what it starts for the program (keyring, settings, accessibility), keep
  # out of the real home.
  private_dirs "$T"
  start_x_server "$T"
  dbus-run-session -- bash "$0" --inner "$BUILD" "$T" 2> >(grep -v '^dbus-daemon' >&2)
  exit $?
fi

BUILD="$2"
T="$3"
ZORVANE="$BUILD/desktop/zorvane"
# shellcheck source=/dev/null
source "$ROOT/desktop/e2e/x_session.sh"
private_home "$T"
RUNS=5

now_ms() { date +%s%3N; }

# One start against data dir $1: prints "startup_ms rss_kib".
one_start() {
  local data="$1" logs="$T/logs.$RANDOM$RANDOM"
  local t0 pid line ms rss deadline
  t0="$(now_ms)"
  ZORVANE_DATA_DIR="$data" ZORVANE_LOG_DIR="$logs" "$ZORVANE" --autostart >/dev/null 2>&1 &
  pid=$!
  deadline=$((SECONDS + 120))
  until line="$(grep -m1 -F '[INFO] ClipboardWatcher started' "$logs/zorvane.log" 2>/dev/null)"; do
    ((SECONDS < deadline)) || { kill -KILL "$pid"; echo "no start-up within 120 s" >&2; exit 1; }
    sleep 0.005
  done
  ms="${line#[}"
  ms="${ms%%]*}"
  sleep 3
  rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$((ms - t0)) $rss"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

measure() {
  local label="$1" data="$2" times=() rsss=() r
  for ((i = 0; i < RUNS; i++)); do
    r="$(one_start "$data")"
    times+=("${r% *}")
    rsss+=("${r#* }")
  done
  printf '%-40s start-up median %5s ms (runs: %s)   idle RSS median %6s KiB\n' "$label" \
    "$(printf '%s\n' "${times[@]}" | median)" "${times[*]}" "$(printf '%s\n' "${rsss[@]}" | median)"
}

first="$(one_start "$T/fresh")"
printf '%-40s start-up %5s ms   idle RSS %6s KiB\n' "first start (creates the history)" "${first% *}" "${first#* }"
measure "empty history" "$T/fresh"

t0="$(now_ms)"
"$BUILD/desktop/zorvane_seed_history" "$T/big" 100000
echo "seeded 100,000 items in $(($(now_ms) - t0)) ms ($(du -sh "$T/big" | cut -f1) on disk)"
measure "100,000-item history" "$T/big"
