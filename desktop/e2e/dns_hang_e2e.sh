#!/usr/bin/env bash
# End-to-end test of a device signed in to the test sync server under a name whose lookup hangs.
# In a network and mount namespace of its own, the system's resolver (its resolv.conf and
# nsswitch.conf bind-mounted over the machine's) asks a DNS server on loopback that reads every
# query and never answers, with glibc's longest waits (30 s, five attempts): a lookup of the name
# takes minutes, as with a DNS server that has stopped answering. The account is made through the
# server's address; then the device's sync_state row names the server by that name.
#   - the real program (Xvfb, a private session bus, an unlocked gnome-keyring) starts its engine
#     and looks the name up (the DNS server sees the query); a text copied then (xclip) is stored
#     and queued for the server, its push waiting on the lookup. On SIGTERM the program ends with
#     exit code 0 within 1 s: a request still in its lookup has sent nothing and ends at the
#     engine's stop. The copy is still queued, and its push is not logged as a failure;
#   - the next start, the server named by its address: the queued copy is pushed (the outbox
#     empties, the server logs a POST /v0/ops), and SIGTERM ends that program too;
#   - the program's setup through the command harness (zorvane-ipc) publishes "offline" after
#     "syncing" within 45 s of its start (the request time-out is 30 s); its sign-out answers
#     "ok null" within 75 s (the engine's stop ends its requests still in their lookup at once,
#     then the device's removal is tried, bounded by the 30 s request time-out) and signs out; the
#     harness then ends.
# The measured times are printed. Every wait is bounded.
# Usage: dns_hang_e2e.sh zorvane zorvane-test-cloud-device zorvane-test-sync-server zorvane-ipc
set -euo pipefail
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=x_session.sh
source "$HERE/x_session.sh"

HUNG_NAME=sync.hang.test
# A quit whose requests are still in their lookup is as quick as one with DNS answering (about
# 100 ms in this build), with room for a loaded machine; the leak check at exit is not counted
# (x_session.sh's in_leak_check).
QUIT_LIMIT_MS=1000
OFFLINE_LIMIT=45
SIGN_OUT_LIMIT=75

PID=""
fail() {
  echo "dns_hang_e2e: FAIL: $*"
  if [[ -n "$PID" ]] && kill -0 "$PID" 2>/dev/null; then
    echo "--- the stacks of process $PID"
    dump_stacks "$PID"
    kill -KILL "$PID" 2>/dev/null || true
  fi
  for f in "${T:-/nonexistent}"/device/logs/zorvane.log "${T:-/nonexistent}"/device/ipc-logs/zorvane.log \
    "${T:-/nonexistent}"/device/*.err "${T:-/nonexistent}"/device/ipc.out "${T:-/nonexistent}"/*.err \
    "${T:-/nonexistent}"/dns.out; do
    [[ -f "$f" ]] && { echo "--- $f"; tail -n 60 "$f"; }
  done
  exit 1
}
pass() { echo "dns_hang_e2e: ok: $*"; }
now_ms() { date +%s%3N; }
db() { timeout 10 sqlite3 -batch -noheader "$DIR/data/zorvane.db" "$1" 2>>"$DIR/sqlite.err"; }
control() {
  curl -sS --max-time 10 --fail-with-body --cacert "$T/server/ca.pem" -X "$1" "$URL/_test/$2"
}
queries() { grep -c "^query $HUNG_NAME\$" "$T/dns.out" || true; }
more_queries_than() { (($(queries) > $1)); }

# ---- the device, inside its own session bus: its keyring and set-up, the program, the harness.
if [[ "${1:-}" == "--device" ]]; then
  ZORVANE="$2" SETUP="$3" IPC="$4" URL="$5" T="$6"
  DIR="$T/device"
  private_home "$DIR"
  export XDG_RUNTIME_DIR="$DIR/run" SSL_CERT_FILE="$T/server/ca.pem"
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.local/share/keyrings"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf 'dns-hang-e2e' | timeout 30 gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null ||
    fail "the keyring did not start"
  timeout 60 "$SETUP" --server "$URL" --data-dir "$DIR/data" --device 01ARZ3NDEKTSV4RRFFQ69G5FCC --create \
    >"$DIR/setup.out" 2>"$DIR/setup.err" || fail "the device's set-up failed"
  timeout 10 sqlite3 "$DIR/data/zorvane.db" "UPDATE sync_state SET server_url = 'https://$HUNG_NAME:${URL##*:}'" \
    2>"$DIR/sqlite.err" || fail "the server's name was not stored"
  pass "signed in; the server is now named $HUNG_NAME"

  # The real program: its engine looks the name up, a copy waits behind the lookup, and SIGTERM
  # ends the program at once all the same.
  start_x_server "$DIR"
  seen="$(queries)"
  ZORVANE_DATA_DIR="$DIR/data" ZORVANE_LOG_DIR="$DIR/logs" "$ZORVANE" --autostart >"$DIR/run.out" 2>"$DIR/run.err" &
  PID=$!
  wait_for "the program's engine" 60 logged "$DIR/logs/zorvane.log" "sync: engine started"
  wait_for "the program's lookup of $HUNG_NAME" 30 more_queries_than "$seen"
  COPY="copied while the lookup hangs $$-$RANDOM"
  printf '%s' "$COPY" | xclip -selection clipboard -i >/dev/null 2>"$DIR/xclip.err" &
  XCLIP_PID=$!
  queued() { [[ "$(db "SELECT COUNT(*) FROM items WHERE preview = '$COPY'")" == 1 && "$(db "SELECT COUNT(*) FROM outbox")" -ge 1 ]]; }
  wait_for "the copy stored and queued" 30 queued
  start="$(now_ms)"
  kill -TERM "$PID"
  while kill -0 "$PID" 2>/dev/null && ! in_leak_check "$PID"; do
    elapsed=$(($(now_ms) - start))
    ((elapsed < QUIT_LIMIT_MS)) || fail "the program was still running ${QUIT_LIMIT_MS} ms after SIGTERM"
    sleep 0.02
  done
  elapsed=$(($(now_ms) - start))
  wait_leak_check "$PID"
  rc=0
  wait "$PID" || rc=$?
  PID=""
  ((rc == 0)) || fail "the program exited with $rc"
  pass "the program ended ${elapsed} ms after SIGTERM, its lookup still unanswered"
  queued || fail "the copy is no longer queued after the quit"
  ! logged "$DIR/logs/zorvane.log" "sync: push step failed" || fail "the stopped push was logged as a failure"
  pass "the copy is still queued, its push not taken for a failure"

  # The next start, the name answering again (the server named by its address): the copy is pushed.
  db "UPDATE sync_state SET server_url = '$URL'" >/dev/null || fail "the server's address was not stored"
  control DELETE log >/dev/null || fail "the server's log was not cleared"
  start="$(now_ms)"
  ZORVANE_DATA_DIR="$DIR/data" ZORVANE_LOG_DIR="$DIR/logs-next" "$ZORVANE" --autostart >"$DIR/run2.out" 2>"$DIR/run2.err" &
  PID=$!
  outbox_empty() { [[ "$(db "SELECT COUNT(*) FROM outbox")" == 0 ]]; }
  wait_for "the queued copy pushed" 60 outbox_empty
  elapsed=$(($(now_ms) - start))
  control GET log | grep -q '"method":"POST","path":"/v0/ops"' || fail "the server saw no push"
  pass "the copy queued before the quit was pushed ${elapsed} ms after the next start"
  kill -TERM "$PID"
  wait_exit "$PID" 30
  PID=""
  ((EXIT_RC == 0)) || fail "the next start's program exited with $EXIT_RC"
  kill "$XCLIP_PID" 2>/dev/null || true
  stop_x_server
  db "UPDATE sync_state SET server_url = 'https://$HUNG_NAME:${URL##*:}'" >/dev/null ||
    fail "the server's name was not stored again"

  # The program's setup through the harness: the status, then the sign-out.
  mkfifo "$DIR/in"
  seen="$(queries)"
  start="$(now_ms)"
  ZORVANE_LOG_DIR="$DIR/ipc-logs" "$IPC" --data-dir "$DIR/data" --call-limit 120 --script <"$DIR/in" \
    >"$DIR/ipc.out" 2>"$DIR/ipc.err" &
  PID=$!
  exec 4>"$DIR/in"
  offline_after_syncing() {
    awk '/^event settings sync_status \{"state":"syncing"/ { s = 1 } s && /^event settings sync_status \{"state":"offline"/ { f = 1 }
         END { exit !f }' "$DIR/ipc.out"
  }
  wait_for "the status offline after syncing" "$OFFLINE_LIMIT" offline_after_syncing
  elapsed=$(($(now_ms) - start))
  more_queries_than "$seen" || fail "the harness's engine did not look $HUNG_NAME up"
  pass "the status became offline ${elapsed} ms after the start"

  lines="$(wc -l <"$DIR/ipc.out")"
  replied() { tail -n +"$((lines + 1))" "$DIR/ipc.out" | grep -qE '^(ok|err) '; }
  start="$(now_ms)"
  echo 'settings logout {}' >&4
  wait_for "the sign-out's answer" "$SIGN_OUT_LIMIT" replied
  elapsed=$(($(now_ms) - start))
  reply="$(tail -n +"$((lines + 1))" "$DIR/ipc.out" | grep -E '^(ok|err) ' | head -n1)"
  [[ "$reply" == "ok null" ]] || fail "the sign-out answered: $reply"
  logged "$DIR/ipc-logs/zorvane.log" "sync: logged out (server_notified=false)" || fail "no sign-out line in the log"
  pass "the sign-out answered after ${elapsed} ms"

  exec 4>&-
  wait_exit "$PID" 30
  PID=""
  ((EXIT_RC == 0)) || fail "the harness exited with $EXIT_RC"
  pass "the harness ended"
  exit 0
fi

# ---- in the private network and mount namespaces: loopback, the silent resolver, the server.
if [[ "${1:-}" == "--netns" ]]; then
  ZORVANE="$2" SETUP="$3" SERVER="$4" IPC="$5"
  ip link set lo up
  T="$(mktemp -d /tmp/zorvane-dns_hang_e2e.XXXXXX)"
  DNS_PID="" SERVER_PID="" DEVICE_PID=""
  cleanup() {
    kill_children -TERM $DEVICE_PID $SERVER_PID $DNS_PID
    wait 2>/dev/null || true
    rm -rf "$T"
  }
  trap cleanup EXIT
  /usr/bin/python3 "$HERE/silent_dns.py" 127.0.0.1 >"$T/dns.out" 2>"$T/dns.err" &
  DNS_PID=$!
  wait_for "the DNS server" 10 logged "$T/dns.out" ready
  printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:5\n' >"$T/resolv.conf"
  printf 'hosts: files dns\n' >"$T/nsswitch.conf"
  mount --bind "$T/resolv.conf" /etc/resolv.conf
  mount --bind "$T/nsswitch.conf" /etc/nsswitch.conf
  rc=0
  timeout 3 getent ahosts "$HUNG_NAME" >/dev/null || rc=$?
  ((rc == 124)) || fail "the lookup of $HUNG_NAME did not hang (getent ended with $rc)"
  getent ahosts localhost >/dev/null || fail "localhost does not resolve"
  pass "the lookup of $HUNG_NAME hangs; localhost resolves"

  mkdir -p "$T/server" "$T/device"
  "$SERVER" --dir "$T/server" --port 0 >"$T/server.out" 2>"$T/server.err" &
  SERVER_PID=$!
  wait_for "the test server" 20 grep -q '^listening ' "$T/server.out"
  URL="$(sed -n 's/^listening \(https:[^ ]*\) .*/\1/p' "$T/server.out")"
  [[ -n "$URL" ]] || fail "no server URL"

  rc=0
  (private_dirs "$T/device" && exec dbus-run-session -- bash "$0" --device "$ZORVANE" "$SETUP" "$IPC" "$URL" "$T") \
    2> >(grep -v '^dbus-daemon' >&2) &
  DEVICE_PID=$!
  wait "$DEVICE_PID" || rc=$?
  DEVICE_PID=""
  ((rc == 0)) || exit "$rc"
  echo "dns_hang_e2e: all checks passed"
  exit 0
fi

ZORVANE="$(realpath "$1")" SETUP="$(realpath "$2")" SERVER="$(realpath "$3")" IPC="$(realpath "$4")"
for tool in unshare ip mount getent Xvfb dbus-run-session gnome-keyring-daemon sqlite3 xclip curl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "dns_hang_e2e: missing $tool (scripts/setup installs it)"; exit 1; }
done
if [[ "$(id -u)" == 0 ]]; then
  exec unshare --net --mount --propagation private -- bash "$0" --netns "$ZORVANE" "$SETUP" "$SERVER" "$IPC"
fi
exec unshare --map-root-user --net --mount --propagation private -- bash "$0" --netns "$ZORVANE" "$SETUP" "$SERVER" "$IPC"
