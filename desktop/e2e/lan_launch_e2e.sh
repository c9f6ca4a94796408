#!/usr/bin/env bash
# The LAN side of a real start-up, in a network namespace of its own (so port 47321 is free and no
# other program answers on it), under Xvfb, a private session bus and an unlocked gnome-keyring
# (where the device key lives), without a system bus (no mDNS daemon is reached):
#   - the program opens its group in the background and listens on 47321: the log says so, `ss`
#     shows the listener and the certificate it serves is the one stored in `peer_self`;
#   - a clean exit stops the listener;
#   - with 47321 taken, the next start listens on a port the system picks, with the same identity.
# Usage: lan_launch_e2e.sh zorvane
set -euo pipefail
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=x_session.sh
source "$HERE/x_session.sh"

fail() {
  echo "lan_launch_e2e: FAIL: $*"
  for f in "${DIR:-/nonexistent}"/logs/zorvane.log "${DIR:-/nonexistent}"/run.err "${DIR:-/nonexistent}"/sqlite.err; do
    [[ -f "$f" ]] && { echo "--- $f"; tail -n 40 "$f"; }
  done
  exit 1
}
pass() { echo "lan_launch_e2e: ok: $*"; }

LOG_NAME=zorvane.log
# The port of the last "peer: listening on port N" line since byte MARK of the log, or nothing.
listening_port() {
  tail -c +"$(($1 + 1))" "$DIR/logs/$LOG_NAME" 2>/dev/null | sed -n 's/.*\] peer: listening on port \([0-9]*\)$/\1/p' | tail -n1
}
log_size() { stat -c %s "$DIR/logs/$LOG_NAME" 2>/dev/null || echo 0; }
listens() { ss -Htln "sport = :$1" | grep -q LISTEN; }
# The SHA-256 of the DER certificate served on PORT, and of the one stored in peer_self.
served_cert() {
  # The handshake itself fails without a client certificate, after the server's has been sent.
  { timeout 10 openssl s_client -connect "127.0.0.1:$1" -servername zorvane-peer </dev/null 2>/dev/null || true; } |
    openssl x509 -outform DER >"$DIR/served.der" 2>/dev/null || true
  [[ -s "$DIR/served.der" ]] && sha256sum "$DIR/served.der" | cut -d' ' -f1 || true
}
stored_cert() {
  rm -f "$DIR/stored.der"
  sqlite3 -batch -readonly "$DIR/data/zorvane.db" "SELECT writefile('$DIR/stored.der', cert) FROM peer_self WHERE id = 1" \
    >/dev/null 2>>"$DIR/sqlite.err" || true
  [[ -s "$DIR/stored.der" ]] && sha256sum "$DIR/stored.der" | cut -d' ' -f1 || true
}

start_program() {
  MARK="$(log_size)"
  "$ZORVANE" --autostart >>"$DIR/run.out" 2>>"$DIR/run.err" &
  PID=$!
  wait_for "the listener" 60 bash -c "[[ -n \"\$(tail -c +$((MARK + 1)) '$DIR/logs/$LOG_NAME' 2>/dev/null | grep -E '\] peer: (listening on port|could not)')\" ]]"
  PORT="$(listening_port "$MARK")"
  [[ -n "$PORT" ]] || fail "no listener: $(tail -c +$((MARK + 1)) "$DIR/logs/$LOG_NAME" | grep 'peer:' || true)"
}
stop_program() {
  kill -TERM "$PID"
  wait_exit "$PID" 60
  [[ "$EXIT_RC" == 0 ]] || fail "exit code $EXIT_RC"
  tail -c +"$((MARK + 1))" "$DIR/logs/$LOG_NAME" | grep -q '\] peer: stopped listening$' || fail "no 'stopped listening' line"
  ! listens "$PORT" || fail "port $PORT still open after exit"
}

# ---- inside the namespace, the X server and the session bus.
if [[ "${1:-}" == "--inner" ]]; then
  ZORVANE="$2" DIR="$3"
  private_home "$DIR"
  export XDG_RUNTIME_DIR="$DIR/run" ZORVANE_DATA_DIR="$DIR/data" ZORVANE_LOG_DIR="$DIR/logs"
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$DIR/no-system-bus"
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.local/share/keyrings"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf 'lan-launch-e2e' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null

  # 1. The listener on 47321 and its certificate.
  start_program
  [[ "$PORT" == 47321 ]] || fail "listening on $PORT, not 47321"
  listens 47321 || fail "ss shows no listener on 47321"
  logged "$DIR/logs/$LOG_NAME" "peer: could not open the group" && fail "the group did not open"
  served="$(served_cert 47321)"
  stored="$(stored_cert)"
  [[ -n "$stored" && -n "$served" && "$served" == "$stored" ]] || fail "served certificate $served, stored $stored"
  pass "listens on 47321 with the certificate of peer_self"
  stop_program
  pass "a clean exit stops the listener"

  # 2. 47321 taken: a port the system picks, the same certificate.
  python3 -c 'import socket,sys,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", 47321)); s.listen(1)
open(sys.argv[1], "w").close(); time.sleep(300)' "$DIR/taken" &
  HOLDER=$!
  wait_for "the port holder" 10 test -e "$DIR/taken"
  start_program
  [[ "$PORT" != 47321 ]] || fail "listening on the taken port"
  listens "$PORT" || fail "ss shows no listener on $PORT"
  served="$(served_cert "$PORT")"
  [[ -n "$served" && "$served" == "$stored" ]] || fail "another certificate on $PORT"
  pass "with 47321 taken it listens on $PORT"
  stop_program
  kill "$HOLDER" 2>/dev/null || true
  wait "$HOLDER" 2>/dev/null || true
  exit 0
fi

# ---- in a private network namespace: loopback up, then the X server and the session bus.
if [[ "${1:-}" == "--netns" ]]; then
  ZORVANE="$2"
  ip link set lo up
  run_session_script "$0" lan_launch_e2e Xvfb dbus-run-session gnome-keyring-daemon ss openssl sqlite3 python3 \
    -- "$ZORVANE"
fi

ZORVANE="$(realpath "$1")"
command -v unshare >/dev/null || { echo "lan_launch_e2e: missing unshare (scripts/setup installs it)"; exit 1; }
if [[ "$(id -u)" == 0 ]]; then
  exec unshare --net -- bash "$0" --netns "$ZORVANE"
fi
exec unshare --map-root-user --net -- bash "$0" --netns "$ZORVANE"
