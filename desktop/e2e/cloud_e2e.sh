#!/usr/bin/env bash
# End-to-end test of cloud sync between two devices of one account, each a real program under its
# own X server (Xvfb), D-Bus session and unlocked gnome-keyring, against the test sync server
# (its authority trusted through SSL_CERT_FILE):
#   - device A creates the account and B joins it with the recovery code, through the server's API;
#     each then holds its sync_state row and its three credential entries in its own keyring;
#   - both programs start their engines at launch ("sync: engine started");
#   - a text copied on A by a real X client (xclip) is stored on B;
#   - the server's files never hold the copied text.
# Every wait is a bounded poll. Usage: cloud_e2e.sh zorvane zorvane-test-cloud-device zorvane-test-sync-server
set -euo pipefail
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=x_session.sh
source "$HERE/x_session.sh"

fail() {
  echo "cloud_e2e: FAIL: $*"
  for f in "${T:-/nonexistent}"/*/logs/zorvane.log "${T:-/nonexistent}"/*/setup.err "${T:-/nonexistent}"/server.err; do
    [[ -f "$f" ]] && { echo "--- $f"; tail -n 60 "$f"; }
  done
  exit 1
}
pass() { echo "cloud_e2e: ok: $*"; }

# ---- one device, inside its own D-Bus session: keyring, X server, set-up, the program.
if [[ "${1:-}" == "--device" ]]; then
  shift
  NAME="$1" ZORVANE="$2" SETUP="$3" URL="$4" ID="$5" MODE="$6" T="$7"
  DIR="$T/$NAME"
  private_home "$DIR"
  export XDG_RUNTIME_DIR="$DIR/run"
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.local/share/keyrings"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf 'cloud-e2e' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  start_x_server "$DIR"
  echo "$DISPLAY" >"$DIR/display.txt"
  if [[ "$MODE" == create ]]; then
    "$SETUP" --server "$URL" --data-dir "$DIR/data" --device "$ID" --create >"$DIR/setup.out" 2>"$DIR/setup.err"
  else
    "$SETUP" --server "$URL" --data-dir "$DIR/data" --device "$ID" --join "$MODE" >"$DIR/setup.out" 2>"$DIR/setup.err"
  fi
  touch "$DIR/set-up"
  export ZORVANE_DATA_DIR="$DIR/data" ZORVANE_LOG_DIR="$DIR/logs"
  "$ZORVANE" --autostart >"$DIR/run.out" 2>"$DIR/run.err" &
  PID=$!
  until [[ -e "$T/stop" ]] || ! kill -0 "$PID" 2>/dev/null; do sleep 0.1; done
  kill -TERM "$PID" 2>/dev/null || true
  wait_exit "$PID" 60
  echo "$EXIT_RC" >"$DIR/exit.txt"
  stop_x_server
  exit 0
fi

ZORVANE="$(realpath "$1")" SETUP="$(realpath "$2")" SERVER="$(realpath "$3")"
for tool in Xvfb dbus-run-session gnome-keyring-daemon xclip sqlite3; do
  command -v "$tool" >/dev/null || { echo "cloud_e2e: missing $tool (scripts/setup installs it)"; exit 1; }
done
T="$(mktemp -d /tmp/zorvane-cloud_e2e.XXXXXX)"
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
pass "A created the account, B joined it"

wait_for "A's engine" 60 logged "$T/a/logs/zorvane.log" "sync: engine started"
wait_for "B's engine" 60 logged "$T/b/logs/zorvane.log" "sync: engine started"
pass "both engines started at launch"

TEXT="copied on A for B $$-$RANDOM"
printf '%s' "$TEXT" | DISPLAY="$(cat "$T/a/display.txt")" xclip -selection clipboard -i &
on_b() { [[ "$(sqlite3 -batch -noheader "$T/b/data/zorvane.db" "SELECT COUNT(*) FROM items WHERE preview = '$TEXT'" 2>/dev/null)" == 1 ]]; }
wait_for "the text on B" 60 on_b
pass "a copy on A is stored on B"

if grep -rqF -- "$TEXT" "$T/server"; then fail "the server's files hold the copied text"; fi
pass "the server never saw the text"

touch "$T/stop"
for p in $A_PID $B_PID; do wait_exit "$p" 90; done
A_PID="" B_PID=""
[[ "$(cat "$T/a/exit.txt")" == 0 && "$(cat "$T/b/exit.txt")" == 0 ]] || fail "a program did not shut down cleanly"
echo "cloud_e2e: all checks passed"
