#!/usr/bin/env bash
# End-to-end test of cloud sync between two devices of one account, each a real program under its
# own X server (Xvfb), D-Bus session and unlocked gnome-keyring, against the test sync server
# (its authority trusted through SSL_CERT_FILE):
#   - device A creates the account and B joins it with the recovery code, through the server's API;
#     each then holds its sync_state row and its three credential entries in its own keyring;
#   - both programs start their engines at launch ("sync: engine started");
#   - a text copied on A by a real X client (xclip) is stored on B;
#   - a pin and a delete made on B (through the command harness, while B's program is down) reach
#     A once B's program runs again;
#   - faults: the server restarted while A has a copy to send, answers 503 to pushes, and the log
#     compacted past B's cursor while B was down (B pulls everything again);
#   - afterwards both histories hold the same texts, each once, with the same pins;
#   - the server's files never hold a copied text.
# Every wait is a bounded poll.
# Usage: cloud_e2e.sh zorvane zorvane-test-cloud-device zorvane-test-sync-server zorvane-ipc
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
  NAME="$1" ZORVANE="$2" SETUP="$3" URL="$4" ID="$5" MODE="$6" T="$7" IPC="$8"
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
  PID=""
  run_program() {
    "$ZORVANE" --autostart >>"$DIR/run.out" 2>>"$DIR/run.err" &
    PID=$!
  }
  stop_program() {
    kill -TERM "$PID" 2>/dev/null || true
    wait_exit "$PID" 60
    echo "$EXIT_RC" >>"$DIR/exit.txt"
  }
  # The controls of the main script: "ipc.in" (stop the program, run these harness lines on the
  # device's data, start it again), "hold" (stop the program until "hold" is gone), "stop".
  run_program
  until [[ -e "$T/stop" ]] || ! kill -0 "$PID" 2>/dev/null; do
    if [[ -e "$DIR/ipc.in" ]]; then
      stop_program
      rc=0
      ZORVANE_LOG_DIR="$DIR/ipc-logs" "$IPC" --data-dir "$DIR/data" --script <"$DIR/ipc.in" >"$DIR/ipc.out" \
        2>"$DIR/ipc.err" || rc=$?
      echo "$rc" >"$DIR/ipc.rc"
      rm -f "$DIR/ipc.in"
      run_program
    elif [[ -e "$DIR/hold" ]]; then
      stop_program
      touch "$DIR/held"
      while [[ -e "$DIR/hold" && ! -e "$T/stop" ]]; do sleep 0.1; done
      rm -f "$DIR/held"
      run_program
    fi
    sleep 0.1
  done
  stop_program
  stop_x_server
  exit 0
fi

ZORVANE="$(realpath "$1")" SETUP="$(realpath "$2")" SERVER="$(realpath "$3")" IPC="$(realpath "$4")"
for tool in Xvfb dbus-run-session gnome-keyring-daemon xclip sqlite3 curl; do
  command -v "$tool" >/dev/null || { echo "cloud_e2e: missing $tool (scripts/setup installs it)"; exit 1; }
done
T="$(mktemp -d /tmp/zorvane-cloud_e2e.XXXXXX)"
SERVER_PID="" A_PID="" B_PID=""
cleanup() {
  touch "$T/stop"
  for p in $A_PID $B_PID; do wait_exit "$p" 90 || true; done
  if [[ -n "$SERVER_PID" ]]; then kill_children -TERM "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT

"$SERVER" --dir "$T/server" >"$T/server.out" 2>"$T/server.err" &
SERVER_PID=$!
server_ready() { grep -q '^listening ' "$T/server.out"; }
wait_for "the test server" 20 server_ready
URL="$(sed -n 's/^listening \(https:[^ ]*\).*/\1/p' "$T/server.out")"
export SSL_CERT_FILE="$T/server/ca.pem"

# Each device's session bus, and the services it starts (dconf, the accessibility bus), get the
# device's private home.
(private_dirs "$T/a" && exec dbus-run-session -- bash "$0" --device a "$ZORVANE" "$SETUP" "$URL" 01ARZ3NDEKTSV4RRFFQ69G5FAA create "$T" "$IPC") \
  2> >(grep -v '^dbus-daemon' >&2) &
A_PID=$!
set_up() { [[ -e "$T/$1/set-up" ]]; }
wait_for "device A's set-up" 60 set_up a
CODE="$(sed -n 's/^recovery //p' "$T/a/setup.out")"
[[ -n "$CODE" ]] || fail "device A made no account"
(private_dirs "$T/b" && exec dbus-run-session -- bash "$0" --device b "$ZORVANE" "$SETUP" "$URL" 01ARZ3NDEKTSV4RRFFQ69G5FBB \
  "$CODE" "$T" "$IPC") 2> >(grep -v '^dbus-daemon' >&2) &
B_PID=$!
wait_for "device B's set-up" 60 set_up b
[[ ! -s "$T/b/setup.err" ]] || fail "device B did not join"
pass "A created the account, B joined it"

wait_for "A's engine" 60 logged "$T/a/logs/zorvane.log" "sync: engine started"
wait_for "B's engine" 60 logged "$T/b/logs/zorvane.log" "sync: engine started"
pass "both engines started at launch"

A_DISPLAY="$(cat "$T/a/display.txt")"
TEXTS=()
db() { sqlite3 -batch -noheader "$T/$1/data/zorvane.db" "$2" 2>/dev/null; }
count_on() { db "$1" "SELECT COUNT(*) FROM items WHERE preview = '$2'"; }
once_on() { [[ "$(count_on "$1" "$2")" == 1 ]]; }
gone_on() { [[ "$(count_on "$1" "$2")" == 0 ]]; }
# Copies the text on A with a real X client and waits until A has stored it.
copy_on_a() {
  TEXTS+=("$1")
  printf '%s' "$1" | DISPLAY="$A_DISPLAY" xclip -selection clipboard -i &
  wait_for "A's capture of '$1'" 30 once_on a "$1"
}
control() {
  curl -sS --fail-with-body --cacert "$T/server/ca.pem" -X "$1" "$URL/_test/$2" \
    ${3:+-H 'Content-Type: application/json' --data "$3"}
}
outbox_empty() { [[ "$(db "$1" "SELECT COUNT(*) FROM outbox")" == 0 ]]; }

TEXT="copied on A for B $$-$RANDOM"
copy_on_a "$TEXT"
wait_for "the text on B" 60 once_on b "$TEXT"
pass "a copy on A is stored on B"

# ---- a pin and a delete on B, made while its program is down, reach A once it runs again.
PIN="pinned on B $$-$RANDOM"
DEL="deleted on B $$-$RANDOM"
copy_on_a "$PIN"
copy_on_a "$DEL"
wait_for "both texts on B" 60 bash -c "[[ \$(sqlite3 -batch -noheader '$T/b/data/zorvane.db' \"SELECT COUNT(*) FROM items WHERE preview IN ('$PIN', '$DEL')\") == 2 ]]"
PIN_ID="$(db b "SELECT id FROM items WHERE preview = '$PIN'")"
DEL_ID="$(db b "SELECT id FROM items WHERE preview = '$DEL'")"
printf 'settings set_pinned {"id":"%s","on":true}\nsettings remove {"id":"%s"}\n' "$PIN_ID" "$DEL_ID" >"$T/b/ipc.tmp"
mv "$T/b/ipc.tmp" "$T/b/ipc.in"
wait_for "the harness on B" 120 test -e "$T/b/ipc.rc"
[[ "$(cat "$T/b/ipc.rc")" == 0 ]] || fail "the harness on B failed: $(cat "$T/b/ipc.err")"
[[ "$(grep -c '^ok ' "$T/b/ipc.out")" == 2 ]] || fail "a command on B was refused: $(grep -v '^event' "$T/b/ipc.out")"
pinned_on_a() { [[ "$(db a "SELECT pinned_at IS NOT NULL FROM items WHERE preview = '$PIN'")" == 1 ]]; }
wait_for "B's pin on A" 60 pinned_on_a
wait_for "B's delete on A" 60 gone_on a "$DEL"
pass "a pin and a delete on B reach A"

# ---- the server restarts while A has a copy to send.
PORT="${URL##*:}"
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""
DOWN="copied while the server was down $$-$RANDOM"
copy_on_a "$DOWN"
sleep 1
"$SERVER" --dir "$T/server" --port "$PORT" >"$T/server2.out" 2>>"$T/server.err" &
SERVER_PID=$!
restarted() { grep -q '^listening ' "$T/server2.out" 2>/dev/null; }
wait_for "the restarted server" 20 restarted
wait_for "the copy made while the server was down, on B" 90 once_on b "$DOWN"
pass "a server restart is ridden out"

# ---- pushes answered 503 are retried.
control DELETE log >/dev/null
control POST fault '{"method":"POST","path":"/v0/ops","count":2,"status":503}' >/dev/null
FIVE="sent through two 503s $$-$RANDOM"
copy_on_a "$FIVE"
wait_for "the copy pushed through 503s, on B" 90 once_on b "$FIVE"
PUSHES="$(control GET log | grep -o '"method":"POST","path":"/v0/ops"' | wc -l)"
((PUSHES >= 3)) || fail "expected two refused pushes and one accepted, the server saw $PUSHES"
pass "pushes answered 503 are retried ($PUSHES pushes)"

# ---- B is down while the server compacts its log past B's cursor: B pulls everything again.
touch "$T/b/hold"
wait_for "B's program held" 90 test -e "$T/b/held"
LATE1="backlog one $$-$RANDOM"
LATE2="backlog two $$-$RANDOM"
copy_on_a "$LATE1"
copy_on_a "$LATE2"
wait_for "A's outbox sent" 60 outbox_empty a
ACCOUNT_ID="$(db a "SELECT account_id FROM sync_state")"
control POST compact "{\"account_id\":\"$ACCOUNT_ID\"}" >/dev/null
control DELETE log >/dev/null
rm -f "$T/b/hold"
wait_for "the backlog on B" 90 bash -c "[[ \$(sqlite3 -batch -noheader '$T/b/data/zorvane.db' \"SELECT COUNT(*) FROM items WHERE preview IN ('$LATE1', '$LATE2')\") == 2 ]]"
control GET log | grep -q 'history=true' || fail "B did not start again from the whole history"
pass "an expired cursor is ridden out"

# ---- both histories hold the same texts, each once, with the same pins.
history_of() { db "$1" "SELECT preview || '|' || (pinned_at IS NOT NULL) FROM items ORDER BY preview"; }
same_histories() { [[ "$(history_of a)" == "$(history_of b)" ]] && outbox_empty a && outbox_empty b; }
wait_for "the histories to converge" 60 same_histories
for t in "${TEXTS[@]}"; do
  if [[ "$t" == "$DEL" ]]; then
    gone_on a "$t" || fail "the deleted text came back"
  else
    once_on a "$t" || fail "'$t' is not on A exactly once"
  fi
done
pass "the histories converge, nothing lost or doubled"

for t in "${TEXTS[@]}"; do
  if grep -rqF -- "$t" "$T/server"; then fail "the server's files hold '$t'"; fi
done
pass "the server never saw a text"

touch "$T/stop"
for p in $A_PID $B_PID; do wait_exit "$p" 90; done
A_PID="" B_PID=""
clean_exits() { ! grep -qv '^0$' "$T/$1/exit.txt"; }
clean_exits a && clean_exits b || fail "a program did not shut down cleanly"
echo "cloud_e2e: all checks passed"
