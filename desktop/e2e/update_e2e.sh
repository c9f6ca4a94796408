#!/usr/bin/env bash
# End to end of an update on a private X server and session bus, with the test's own tray host,
# notification service and HTTPS server on loopback (its own authority, compiled into both
# programs with its own minisign key):
#   - version A (1.0.0) installed with scripts/install into a temporary prefix checks for updates
#     (its first check comes 60 s after start), downloads and verifies version B (1.1.0, a package
#     made by installing B elsewhere and packing its version folder, signed with minisign -t
#     "version:1.1.0") and says "Version 1.1.0 is ready to install when you quit or restart.";
#   - the tray's "Restart to Update" item ends A with code 0, PREFIX/current then names 1.1.0 and
#     B runs from PREFIX/1.1.0 with A's arguments and logs "updated from 1.0.0 to 1.1.0"; 1.0.0 is
#     kept for a rollback.
# Usage: update_e2e.sh PROGRAM_A PROGRAM_B TRAY_HOST OPTIONS_DIR PORT
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" update_e2e Xvfb dbus-run-session xdotool minisign tar strip /usr/bin/python3 -- \
    "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")" "$(realpath "$4")" "$5"
fi

PROGRAM_A="$2" PROGRAM_B="$3" HOST="$4" OPTIONS="$5" PORT="$6" T="$7"
HERE="$(dirname "$(realpath "$0")")"
ROOT="$(realpath "$HERE/../..")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
private_home "$T"
start_unlocked_keyring
export ZORVANE_LOCALE=en

fail() {
  echo "update_e2e: FAIL: $*"
  for f in "$T"/logs/zorvane.log "$T"/*.err "$T"/*.out; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
pass() { echo "update_e2e: ok: $*"; }

PIDS=()
# The programs this test started from its prefix (B is started by A, not by the test).
prefix_pids() {
  local exe p
  for p in /proc/[0-9]*; do
    exe="$(readlink "$p/exe" 2>/dev/null)" || continue
    [[ "$exe" == "$(realpath "$T")/prefix/"* ]] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  kill_children "${PIDS[@]}"
  for p in $(prefix_pids); do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# ---- 1. A installed, B packed from an installation of its own, signed, and served.
PREFIX="$T/prefix"
ZORVANE_PROGRAM="$PROGRAM_A" ZORVANE_VERSION=1.0.0 "$ROOT/scripts/install" "$PREFIX" >"$T/install.out"
[[ "$(readlink "$PREFIX/current")" == 1.0.0 ]] || fail "scripts/install did not point current at 1.0.0"
grep -qF "\"InstallLocation\":\"$(realpath "$PREFIX")/current\"" "$XDG_CONFIG_HOME/zorvane/install.json" \
  || fail "install record: $(cat "$XDG_CONFIG_HOME/zorvane/install.json")"
XDG_CONFIG_HOME="$T/pack-config" ZORVANE_PROGRAM="$PROGRAM_B" ZORVANE_VERSION=1.1.0 \
  "$ROOT/scripts/install" "$T/pack" >/dev/null
# The sanitizer build's debug information alone makes the package larger than the updater accepts
# (256 MiB); the served program goes without it.
strip --strip-debug "$T/pack/1.1.0/zorvane"
WWW="$T/www"
mkdir -p "$WWW/updates/stable"
PKG="$WWW/updates/zorvane-1.1.0.tar.gz"
tar -czf "$PKG" -C "$T/pack/1.1.0" .
minisign -S -s "$OPTIONS/key.sec" -m "$PKG" -x "$T/pkg.minisig" -t "timestamp:1	version:1.1.0" >/dev/null
SIG="$(base64 -w0 "$T/pkg.minisig")"
printf '{"version":"1.1.0","notes":"B","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64-tar":{"url":"https://localhost:%s/updates/zorvane-1.1.0.tar.gz","signature":"%s"}}}' \
  "$PORT" "$SIG" >"$WWW/updates/stable/latest.json"

/usr/bin/python3 - "$WWW" "$PORT" "$OPTIONS/server.pem" "$OPTIONS/server-key.pem" >"$T/https.out" 2>"$T/https.err" <<'PY' &
import functools, http.server, ssl, sys
root, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
PY
PIDS+=($!)
wait_for "the HTTPS server" 20 logged "$T/https.out" "ready"

/usr/bin/python3 "$HERE/notify_service.py" >"$T/notify.out" 2>"$T/notify.err" &
PIDS+=($!)
wait_for "the notification service" 30 logged "$T/notify.out" "ready"
pass "A installed, B signed and served"

# ---- 2. A runs from PREFIX/current, checks and holds B.
D="$T/data" L="$T/logs"
LOG="$L/zorvane.log"
export ZORVANE_DATA_DIR="$D" ZORVANE_LOG_DIR="$L"
"$PREFIX/current/zorvane" --autostart >"$T/a.out" 2>"$T/a.err" &
PID_A=$!
# The tray host comes once the program's tray is up, as a session's panel would.
wait_for "the tray" 60 logged "$LOG" "[INFO] system tray initialized"
coproc TRAY { exec "$HOST"; }
read -r -t 10 line <&"${TRAY[0]}" || fail "the tray host did not start"
[[ "$line" == ready ]] || fail "tray host: $line"
read -r -t 30 line <&"${TRAY[0]}" || fail "the icon did not dock"
[[ "$line" == docked* ]] || fail "tray host: $line"
wait_for "the download of 1.1.0" 150 logged "$T/notify.out" "Version 1.1.0 is ready to install when you quit or restart."
grep -qF "GET /updates/zorvane-1.1.0.tar.gz" "$T/https.err" || fail "the package was not fetched"
pass "A checked, downloaded and verified B"

# ---- 3. The tray's restart item: A ends, current names B, B runs with A's arguments.
sleep 1
xdotool mousemove 8 8 click 3
sleep 0.5
xdotool key Down Down Down Down Return  # after the separator: "Restart to Update to 1.1.0"
wait_exit "$PID_A" 60
[[ "$EXIT_RC" == 0 ]] || fail "A ended with $EXIT_RC"
[[ "$(readlink "$PREFIX/current")" == 1.1.0 ]] || fail "current names $(readlink "$PREFIX/current")"
[[ -x "$PREFIX/1.0.0/zorvane" ]] || fail "the previous version was not kept"
wait_for "B's start" 60 logged "$LOG" "updated from 1.0.0 to 1.1.0"
b_runs() { [[ -n "$(prefix_pids)" ]]; }
wait_for "B's process" 20 b_runs
PID_B="$(prefix_pids | head -n1)"
[[ "$(readlink -f "/proc/$PID_B/exe")" == "$(realpath "$PREFIX")/1.1.0/zorvane" ]] \
  || fail "B runs from $(readlink -f "/proc/$PID_B/exe")"
[[ "$(tr '\0' ' ' <"/proc/$PID_B/cmdline")" == "$PREFIX/current/zorvane --autostart " ]] \
  || fail "B was started as: $(tr '\0' ' ' <"/proc/$PID_B/cmdline")"
pass "restarted into B from PREFIX/current"

# ---- 4. B ends cleanly.
kill -TERM "$PID_B"
for _ in $(seq 300); do kill -0 "$PID_B" 2>/dev/null || break; sleep 0.1; done
kill -0 "$PID_B" 2>/dev/null && fail "B did not end on SIGTERM"
echo quit >&"${TRAY[1]}" || true
pass "B ended on SIGTERM"
