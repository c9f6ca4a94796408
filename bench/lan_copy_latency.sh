#!/usr/bin/env bash
# LAN copy latency between two running programs: the time from `xclip` on device A to the item
# stored in device B's database, over 50 copies (median and 95th percentile), with both programs
# running in network namespaces of their own, paired through the command harness and connected
# after finding each other by mDNS (the bed of desktop/e2e/lan_two_programs_e2e.sh). The clock
# starts before xclip runs and stops when a poll of B's database (every 10 ms) finds the text.
# Usage (as root): bench/lan_copy_latency.sh [BUILD_DIR] [COPIES]
#   BUILD_DIR default build/test: needs the targets zorvane and zorvane-ipc built there
#   (cmake --build --preset test --target zorvane zorvane-ipc); COPIES default 50.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(realpath "${1:-$ROOT/build/test}")"
for f in "$BUILD/desktop/zorvane" "$BUILD/desktop/zorvane-ipc"; do
  [[ -x "$f" ]] || { echo "missing $f: cmake --build $BUILD --target zorvane zorvane-ipc"; exit 1; }
done
exec "$ROOT/desktop/e2e/lan_two_programs_e2e.sh" --bench "${2:-50}" "$BUILD/desktop/zorvane" "$BUILD/desktop/zorvane-ipc"
