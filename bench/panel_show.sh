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
#
# bench/panel_show.sh --versus [BUILD_DIR] [ITEMS...] runs the real program (its targets zorvane and
# zorvane_seed_history) as it chooses to draw and with GL compositing forced, one after the other on
# one private X server with openbox, each summoned with its real global hotkey Ctrl+` over a history
# of ITEMS items (default 0 10000 100000): press -> mapped, -> the list's content visible, -> fully
# drawn, the first summon after start, CPU per show and hide and idle ticks over 30 s in all its
# processes, PSS and RSS (bench/panel_versus.py). In the environment:
# VERSUS_ROUNDS summons (15), VERSUS_IDLE_S idle seconds (30), VERSUS_SETTLE_S seconds from the last
# hide to the idle count (3), VERSUS_THREADS=1 prints the CPU per show and hide by thread.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

if [[ "${1:-}" == "--versus" ]]; then
  shift
  BUILD="$(realpath "${1:-$ROOT/build/release}")"
  [[ $# -gt 0 ]] && shift
  ITEMS=("$@")
  [[ ${#ITEMS[@]} -gt 0 ]] || ITEMS=(0 10000 100000)
  T="$(mktemp -d /tmp/zorvane-versus.XXXXXX)"
  # shellcheck source=../desktop/e2e/x_session.sh
  source "$ROOT/desktop/e2e/x_session.sh"
  trap 'stop_x_server; rm -rf "$T"' EXIT
  # The session bus, and what it starts for the program (keyring, settings, accessibility), keep
  # out of the real home.
  private_dirs "$T"
  start_x_server "$T" 1280x1024x24
  dbus-run-session -- bash "$0" --inner versus "$BUILD" "$T" "${ITEMS[@]}" 2> >(grep -v '^dbus-daemon' >&2)
  exit $?
fi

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
  # The session bus, and what it starts for the program (keyring, settings, accessibility), keep
  # out of the real home.
  private_dirs "$T"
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
if [[ "$MODE" == versus ]]; then
  BUILD="$BIN"
  shift 4
  fail() { echo "panel_show --versus: $*" >&2; exit 1; }
  # The program keeps its device key in the keyring: without an unlocked one, its prompt takes the
  # focus and the panel hides as soon as it shows.
  start_unlocked_keyring
  start_window_manager "$T/openbox.log"
  # The pointer stays where the windows are placed, so that each showing is in the same place.
  xdotool mousemove 400 300
  VERSUS="$ROOT/bench/panel_versus.py"
  IDLE_S="${VERSUS_IDLE_S:-30}"
  ROUNDS="${VERSUS_ROUNDS:-15}"
  for n in "$@"; do
    echo "== $n items"
    if [[ -x "$BUILD/desktop/zorvane" && -x "$BUILD/desktop/zorvane_seed_history" ]]; then
      rm -rf "$T/zdata" "$T/zlogs"
      if ((n > 0)); then "$BUILD/desktop/zorvane_seed_history" "$T/zdata" "$n" >/dev/null; fi
      # Beside the program as it chooses, the same build drawing its pages with GL compositing
      # whatever the machine has (its choice before software GL was told apart).
      for accel in "" always; do
        label="zorvane${accel:+ (acceleration $accel)}"
        rm -rf "$T/zrun" && cp -a "$T/zdata" "$T/zrun" 2>/dev/null || mkdir -p "$T/zrun"
        ZORVANE_WEBVIEW_ACCELERATION="$accel" ZORVANE_DATA_DIR="$T/zrun" ZORVANE_LOG_DIR="$T/zlogs" \
          VERSUS_LOG="$T/zorvane.err" /usr/bin/python3 "$VERSUS" "$label" "$ROUNDS" "$IDLE_S" -- \
          "$BUILD/desktop/zorvane" --autostart || echo "$label: the run failed (log: $T/zlogs/zorvane.log)"
      done
    else
      echo "zorvane: skipped (no $BUILD/desktop/zorvane or zorvane_seed_history)"
    fi
  done
  exit 0
fi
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
