#!/usr/bin/env bash
# Hotkey press -> panel mapped and `panel_shown` sent, against press -> the hotkey's callback, on a
# private X server and session bus. Usage: bench/panel_show.sh [BUILD_DIR] [ROUNDS]
# (default build/release; needs the target zorvane_panel_show_bench built there)
#
# bench/panel_show.sh --rows [BUILD_DIR] [RUNS] [ROUNDS] [SETTLE_MS] measures on a 100,000-item
# history (also needs zorvane_seed_history): `panel_shown` -> the first rows in the DOM and drawn
# (the animation frame after), beside the `query` command alone; cold (the first summon of each of
# RUNS starts, default 10) and warm (ROUNDS summons per run, default 20). The first summon comes as
# soon as the hotkey is registered, or SETTLE_MS after.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

if [[ "${1:-}" != "--inner" ]]; then
  MODE=show
  if [[ "${1:-}" == "--rows" ]]; then MODE=rows; shift; fi
  BUILD="$(realpath "${1:-$ROOT/build/release}")"
  BIN="$BUILD/desktop/zorvane_panel_show_bench"
  SEED="$BUILD/desktop/zorvane_seed_history"
  [[ -x "$BIN" ]] || { echo "missing $BIN: cmake --build $BUILD --target zorvane_panel_show_bench"; exit 1; }
  if [[ "$MODE" == rows ]]; then
    [[ -x "$SEED" ]] || { echo "missing $SEED: cmake --build $BUILD --target zorvane_seed_history"; exit 1; }
  fi
  T="$(mktemp -d /tmp/zorvane-bench.XXXXXX)"
  # shellcheck source=../desktop/e2e/x_session.sh
  source "$ROOT/desktop/e2e/x_session.sh"
  trap 'stop_x_server; rm -rf "$T"' EXIT
  start_x_server "$T" 1280x1024x24
  if [[ "$MODE" == rows ]]; then
    dbus-run-session -- bash "$0" --inner rows "$BIN" "$T" "${2:-10}" "${3:-20}" "$SEED" "${4:-0}" \
      2> >(grep -v '^dbus-daemon' >&2)
  else
    dbus-run-session -- bash "$0" --inner show "$BIN" "$T" "${2:-50}" 2> >(grep -v '^dbus-daemon' >&2)
  fi
  exit $?
fi

# shellcheck source=/dev/null
source "$ROOT/desktop/e2e/x_session.sh"
MODE="$2" BIN="$3" T="$4"
private_home "$T"
if [[ "$MODE" == show ]]; then
  export ZORVANE_DATA_DIR="$T/data" ZORVANE_LOG_DIR="$T/logs"
  "$BIN" "$5"
  exit $?
fi

RUNS="$5" ROUNDS="$6" SEED="$7" SETTLE="$8"
"$SEED" "$T/seeded" 100000
REC="$T/record"
for ((i = 0; i < RUNS; i++)); do
  rm -rf "$T/data" "$T/logs"
  cp -a "$T/seeded" "$T/data"
  ZORVANE_DATA_DIR="$T/data" ZORVANE_LOG_DIR="$T/logs" "$BIN" "$ROUNDS" --rows --record "$REC" \
    --settle "$SETTLE" >/dev/null
done

# Median and 95th percentile of column $2 of file $1, as the tool reports them.
stats() {
  awk -v c="$2" '{print $c}' "$1" | sort -g | awk -v what="$3" '{a[NR - 1] = $1}
    END { p = int(NR * 95 / 100); if (p > NR - 1) p = NR - 1
          printf "%-50s median %7.2f ms   p95 %7.2f ms   (n=%d)\n", what, a[int(NR / 2)], a[p], NR }'
}
echo "100,000 items, $RUNS starts, $ROUNDS summons each, the first ${SETTLE} ms after the hotkey's registration"
stats "$REC" 1 "cold: press -> panel_shown"
stats "$REC" 2 "cold: panel_shown -> first rows in the DOM"
stats "$REC" 3 "cold: panel_shown -> first rows drawn"
stats "$REC.warm" 1 "warm: press -> panel_shown"
stats "$REC.warm" 2 "warm: panel_shown -> first rows in the DOM"
stats "$REC.warm" 3 "warm: panel_shown -> first rows drawn"
stats "$REC.query" 1 "query (first page of 50) through the frame alone"
