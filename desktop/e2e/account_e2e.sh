#!/usr/bin/env bash
# The account commands through the command harness (zorvane-ipc), with the program's own libsecret
# credential store in a real gnome-keyring on a private session bus, against the test sync server
# (its authority trusted through SSL_CERT_FILE):
#   - device A probes the server, creates an account and makes a recovery code;
#   - device B (another data folder, session bus and keyring) joins with that code;
#   - both list the account's two devices; A removes B; A logs out, and a second logout succeeds;
#   - a malformed URL and code are refused before any request.
# Usage: account_e2e.sh zorvane-ipc zorvane-test-sync-server
set -euo pipefail
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=x_session.sh
source "$HERE/x_session.sh"

fail() {
  echo "account_e2e: FAIL: $*"
  for f in "${T:-/nonexistent}"/*/out "${T:-/nonexistent}"/*/logs/zorvane.log; do
    [[ -f "$f" ]] && { echo "--- $f"; tail -n 40 "$f"; }
  done
  exit 1
}
pass() { echo "account_e2e: ok: $*"; }

# One call of the harness as device NAME; its reply line ("ok …" or "err …") on stdout.
call() {
  local name="$1" command="$2" args="${3:-{\}}"
  local dir="$T/$name"
  ZORVANE_LOG_DIR="$dir/logs" timeout 40 "$HARNESS" --data-dir "$dir/data" --window settings "$command" "$args" \
    2>>"$dir/err" | tee -a "$dir/out" | grep -E '^(ok|err) ' || true
}

# ---- one device, inside its own D-Bus session with an unlocked keyring: the steps of STAGE.
if [[ "${1:-}" == "--device" ]]; then
  shift
  NAME="$1" STAGE="$2" HARNESS="$3" URL="$4" T="$5"
  DIR="$T/$NAME"
  private_home "$DIR"
  export XDG_RUNTIME_DIR="$DIR/run" SSL_CERT_FILE="$T/server/ca.pem"
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.local/share/keyrings" "$DIR/data"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf 'account-e2e' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  case "$STAGE" in
    create)
      [[ "$(call A server_info "{\"serverUrl\":\"$URL\"}")" == ok\ \{\"legacy\":false,* ]] || fail "server_info"
      [[ "$(call A enable_sync '{"serverUrl":"ftp://x"}')" == err\ \{\"code\":\"invalid_server_url\"* ]] || fail "bad URL"
      reply="$(call A enable_sync "{\"serverUrl\":\"$URL\"}")"
      [[ "$reply" == ok\ \{\"loggedIn\":true,* ]] || fail "enable_sync: $reply"
      reply="$(call A recovery_code_generate)"
      [[ "$reply" =~ ^ok\ \{\"code\":\"([A-Z2-7-]{39})\"\}$ ]] || fail "recovery_code_generate: $reply"
      echo "${BASH_REMATCH[1]}" >"$T/code"
      # Wait for B's end (each of its calls is bounded) or the run's clean-up, then A's share of the rest.
      until [[ -e "$T/b-ended" || ! -d "$T" ]]; do sleep 0.1; done
      [[ -e "$T/b-done" ]] || fail "B did not join"
      reply="$(call A list_devices)"
      [[ "$(grep -o '"id"' <<<"$reply" | wc -l)" == 2 ]] || fail "A's list: $reply"
      b_id="$(cat "$T/b-id")"
      [[ "$(call A remove_device "{\"deviceId\":\"$b_id\"}")" == "ok null" ]] || fail "remove_device"
      [[ "$(grep -o '"id"' <<<"$(call A list_devices)" | wc -l)" == 1 ]] || fail "B still listed"
      [[ "$(call A logout)" == "ok null" ]] || fail "logout"
      [[ "$(call A logout)" == "ok null" ]] || fail "second logout"
      [[ "$(call A account_info)" == ok\ \{\"loggedIn\":false,* ]] || fail "signed out"
      logged "$DIR/logs/zorvane.log" "sync: logged out (server_notified=true)" || fail "server not told"
      touch "$T/a-done"
      ;;
    join)
      [[ "$(call B join_with_recovery_code "{\"serverUrl\":\"$URL\",\"code\":\"AAAA\"}")" \
          == 'err {"code":"bad_request","message":"recovery code"}' ]] || fail "short code"
      reply="$(call B join_with_recovery_code "{\"serverUrl\":\"$URL\",\"code\":\"$(tr 'A-Z' 'a-z' <"$T/code" | tr -d '-')\"}")"
      [[ "$reply" == ok\ \{\"loggedIn\":true,* ]] || fail "join: $reply"
      [[ "$reply" =~ \"deviceId\":\"([0-9A-Z]{26})\" ]] && echo "${BASH_REMATCH[1]}" >"$T/b-id"
      reply="$(call B list_devices)"
      [[ "$(grep -o '"id"' <<<"$reply" | wc -l)" == 2 ]] || fail "B's list: $reply"
      touch "$T/b-done"
      ;;
  esac
  exit 0
fi

HARNESS="$(realpath "$1")" SERVER="$(realpath "$2")"
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "account_e2e: missing $tool (scripts/setup installs it)"; exit 1; }
done
T="$(mktemp -d /tmp/zorvane-account_e2e.XXXXXX)"
SERVER_PID="" A_PID=""
cleanup() {
  kill_children -TERM $A_PID $SERVER_PID
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/server" "$T/A" "$T/B"
"$SERVER" --dir "$T/server" --port 0 >"$T/server.out" 2>"$T/server.err" &
SERVER_PID=$!
wait_for "the test server" 10 grep -q '^listening ' "$T/server.out"
URL="$(sed -n 's/^listening \(https:[^ ]*\) .*/\1/p' "$T/server.out")"

# Each device's session bus, and the services it starts, get the device's private home.
(private_dirs "$T/A" && exec dbus-run-session -- "$0" --device A create "$HARNESS" "$URL" "$T") >"$T/A.log" 2>&1 &
A_PID=$!
# The code, or A's end: each of A's calls is bounded, however slow the machine is.
while [[ ! -e "$T/code" ]] && kill -0 "$A_PID" 2>/dev/null; do sleep 0.1; done
[[ -e "$T/code" ]] || { cat "$T/A.log"; fail "no recovery code from A"; }
pass "A created the account and made a recovery code"
b_rc=0
(private_dirs "$T/B" && exec dbus-run-session -- "$0" --device B join "$HARNESS" "$URL" "$T") >"$T/B.log" 2>&1 || b_rc=$?
touch "$T/b-ended"
((b_rc == 0)) || { cat "$T/B.log"; fail "B"; }
pass "B joined with the recovery code and lists two devices"
wait "$A_PID" || { cat "$T/A.log"; fail "A"; }
A_PID=""
[[ -e "$T/a-done" ]] || { cat "$T/A.log"; fail "A did not finish"; }
pass "A removed B and logged out twice"
