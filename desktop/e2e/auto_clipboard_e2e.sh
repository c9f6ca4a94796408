#!/usr/bin/env bash
# End-to-end test of the automatic copy of synced items: two devices of one cloud account, each a
# real program under its own X server (Xvfb), D-Bus session and unlocked gnome-keyring, against the
# test sync server (its authority trusted through SSL_CERT_FILE):
#   - a text copied on A by a real X client (xclip) lands on B's CLIPBOARD, read back by xclip on B's
#     display, with B's one "auto clipboard: {id} written" line;
#   - B's watcher does not take that write for a new local copy (the item stays A's, untouched);
#   - with the marker "auto-clipboard-off" in B's data directory (B restarted), the next text from A
#     is stored on B but not written, and B logs "skipped (off)".
# Every wait is a bounded poll.
# Usage: auto_clipboard_e2e.sh zorvane zorvane-test-cloud-device zorvane-test-sync-server
set -euo pipefail
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=x_session.sh
source "$HERE/x_session.sh"

fail() {
  echo "auto_clipboard_e2e: FAIL: $*"
  for f in "${T:-/nonexistent}"/*/logs/zorvane.log "${T:-/nonexistent}"/*/setup.err "${T:-/nonexistent}"/server.err; do
    [[ -f "$f" ]] && { echo "--- $f"; tail -n 60 "$f"; }
  done
  exit 1
}
pass() { echo "auto_clipboard_e2e: ok: $*"; }

# ---- one device, inside its own D-Bus session: keyring, X server, set-up, the program. The file
# "restart" in the device's folder has the program stopped and started again.
if [[ "${1:-}" == "--device" ]]; then
  shift
  NAME="$1" ZORVANE="$2" SETUP="$3" URL="$4" ID="$5" MODE="$6" T="$7"
  DIR="$T/$NAME"
  private_home "$DIR"
  export XDG_RUNTIME_DIR="$DIR/run"
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.local/share/keyrings"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf 'auto-clipboard-e2e' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  start_x_server "$DIR"
  echo "$DISPLAY" >"$DIR/display.txt"
  if [[ "$MODE" == create ]]; then
    "$SETUP" --server "$URL" --data-dir "$DIR/data" --device "$ID" --create >"$DIR/setup.out" 2>"$DIR/setup.err"
  else
    "$SETUP" --server "$URL" --data-dir "$DIR/data" --device "$ID" --join "$MODE" >"$DIR/setup.out" 2>"$DIR/setup.err"
  fi
  touch "$DIR/set-up"
  export ZORVANE_DATA_DIR="$DIR/data" ZORVANE_LOG_DIR="$DIR/logs"
  "$ZORVANE" --autostart >>"$DIR/run.out" 2>>"$DIR/run.err" &
  PID=$!
  until [[ -e "$T/stop" ]] || ! kill -0 "$PID" 2>/dev/null; do
    if [[ -e "$DIR/restart" ]]; then
      rm -f "$DIR/restart"
      kill -TERM "$PID" 2>/dev/null || true
      wait_exit "$PID" 60
      echo "$EXIT_RC" >"$DIR/exit-restart.txt"
      "$ZORVANE" --autostart >>"$DIR/run.out" 2>>"$DIR/run.err" &
      PID=$!
      touch "$DIR/restarted"
    fi
    sleep 0.1
  done
  kill -TERM "$PID" 2>/dev/null || true
  wait_exit "$PID" 60
  echo "$EXIT_RC" >"$DIR/exit.txt"
  stop_x_server
  exit 0
fi

ZORVANE="$(realpath "$1")" SETUP="$(realpath "$2")" SERVER="$(realpath "$3")"
for tool in Xvfb dbus-run-session gnome-keyring-daemon xclip sqlite3; do
  command -v "$tool" >/dev/null || { echo "auto_clipboard_e2e: missing $tool (scripts/setup installs it)"; exit 1; }
done
T="$(mktemp -d /tmp/zorvane-auto_clipboard_e2e.XXXXXX)"
SERVER_PID="" A_PID="" B_PID=""
cleanup() {
  touch "$T/stop"
  for p in $A_PID $B_PID; do wait_exit "$p" 90 || true; done
  [[ -n "$SERVER_PID" ]] && kill -TERM "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

"$SERVER" --dir "$T/server" >"$T/server.out" 2>"$T/server.err" &
SERVER_PID=$!
server_ready() { grep -q '^listening ' "$T/server.out"; }
wait_for "the test server" 20 server_ready
URL="$(sed -n 's/^listening \(https:[^ ]*\).*/\1/p' "$T/server.out")"
export SSL_CERT_FILE="$T/server/ca.pem"

dbus-run-session -- bash "$0" --device a "$ZORVANE" "$SETUP" "$URL" 01ARZ3NDEKTSV4RRFFQ69G5FAA create "$T" \
  2> >(grep -v '^dbus-daemon' >&2) &
A_PID=$!
set_up() { [[ -e "$T/$1/set-up" ]]; }
wait_for "device A's set-up" 60 set_up a
CODE="$(sed -n 's/^recovery //p' "$T/a/setup.out")"
[[ -n "$CODE" ]] || fail "device A made no account"
dbus-run-session -- bash "$0" --device b "$ZORVANE" "$SETUP" "$URL" 01ARZ3NDEKTSV4RRFFQ69G5FBB "$CODE" "$T" \
  2> >(grep -v '^dbus-daemon' >&2) &
B_PID=$!
wait_for "device B's set-up" 60 set_up b
[[ ! -s "$T/b/setup.err" ]] || fail "device B did not join"
wait_for "A's engine" 60 logged "$T/a/logs/zorvane.log" "sync: engine started"
wait_for "B's engine" 60 logged "$T/b/logs/zorvane.log" "sync: engine started"
A_DISPLAY="$(cat "$T/a/display.txt")" B_DISPLAY="$(cat "$T/b/display.txt")"
B_DB="$T/b/data/zorvane.db"
pass "both devices signed in and syncing"

b_sql() { sqlite3 -batch -noheader "$B_DB" "$1" 2>/dev/null; }
on_b() { [[ -n "$(b_sql "SELECT id FROM items WHERE preview = '$1' AND origin != 0")" ]]; }
b_clipboard_is() { [[ "$(DISPLAY="$B_DISPLAY" timeout 5 xclip -selection clipboard -o 2>/dev/null)" == "$1" ]]; }

# ---- a copy on A is on B's clipboard.
TEXT="copied on A, pasted on B $$-$RANDOM"
printf '%s' "$TEXT" | DISPLAY="$A_DISPLAY" xclip -selection clipboard -i &
wait_for "the text stored on B" 60 on_b "$TEXT"
ITEM="$(b_sql "SELECT id FROM items WHERE preview = '$TEXT'")"
wait_for "B's auto clipboard line" 30 logged "$T/b/logs/zorvane.log" "auto clipboard: $ITEM written"
wait_for "the text on B's clipboard" 10 b_clipboard_is "$TEXT"
pass "a copy on A is on B's clipboard"

# ---- B's own write is not captured again: give its watcher time, then the row is A's and untouched.
ROW="$(b_sql "SELECT origin, device_id, last_used_at FROM items WHERE id = '$ITEM'")"
sleep 2
[[ "$(b_sql "SELECT COUNT(*) FROM items WHERE preview = '$TEXT'")" == 1 ]] || fail "the text is stored twice on B"
[[ "$(b_sql "SELECT origin, device_id, last_used_at FROM items WHERE id = '$ITEM'")" == "$ROW" ]] ||
  fail "B took its own write for a local copy"
[[ "$(grep -c "auto clipboard: $ITEM " "$T/b/logs/zorvane.log")" == 1 ]] || fail "the item was handled twice"
pass "B's write is not recorded again"

# ---- switched off by the marker: the next text is stored on B but left off its clipboard.
touch "$T/b/data/auto-clipboard-off"
touch "$T/b/restart"
restarted() { [[ -e "$T/b/restarted" ]]; }
wait_for "B's restart" 90 restarted
[[ "$(cat "$T/b/exit-restart.txt")" == 0 ]] || fail "B did not shut down cleanly for its restart"
engines_b() { [[ "$(grep -c "sync: engine started" "$T/b/logs/zorvane.log")" -ge 2 ]]; }
wait_for "B's engine after the restart" 60 engines_b
OFF_TEXT="copied on A while B has it off $$-$RANDOM"
printf '%s' "$OFF_TEXT" | DISPLAY="$A_DISPLAY" xclip -selection clipboard -i &
wait_for "the second text stored on B" 60 on_b "$OFF_TEXT"
OFF_ITEM="$(b_sql "SELECT id FROM items WHERE preview = '$OFF_TEXT'")"
wait_for "B's skip line" 30 logged "$T/b/logs/zorvane.log" "auto clipboard: $OFF_ITEM skipped (off)"
if b_clipboard_is "$OFF_TEXT"; then fail "B wrote the text although switched off"; fi
pass "the marker file switches it off"

touch "$T/stop"
for p in $A_PID $B_PID; do wait_exit "$p" 90; done
A_PID="" B_PID=""
[[ "$(cat "$T/a/exit.txt")" == 0 && "$(cat "$T/b/exit.txt")" == 0 ]] || fail "a program did not shut down cleanly"
echo "auto_clipboard_e2e: all checks passed"
