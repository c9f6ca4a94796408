#!/usr/bin/env bash
# Signing a second device in through the command harness (zorvane-ipc), each device with its own
# data folder, X server, D-Bus session and unlocked gnome-keyring (the program's libsecret store),
# against the test sync server (its authority trusted through SSL_CERT_FILE):
#   - bad input (device name, pairing code and link, server URL) is refused with its text before
#     any request, and nothing is stored;
#   - A creates the account, B joins with a recovery code; a copy made with xclip on either
#     running program reaches the other;
#   - B signs out; A shows a code and B enters it; B shows a link and A enters it. Both sides show
#     the same digits; nothing is delivered before A's confirm and B signs in only after its own;
#     then B holds A's data key and a device credential of its own, and copies flow both ways;
#   - B signs out with the server down: the three keyring entries and the session go, the history
#     stays, and a second sign-out succeeds.
# A harness session stays open between calls (its lines come through a pipe), so a pairing run
# lives across calls as it does in the program. Every wait is a bounded poll.
# Usage: account_pairing_e2e.sh zorvane zorvane-ipc zorvane-test-sync-server
set -euo pipefail
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=x_session.sh
source "$HERE/x_session.sh"

fail() {
  echo "account_pairing_e2e: FAIL: $*"
  for f in "${T:-/nonexistent}"/*/out "${T:-/nonexistent}"/*/ipc-logs/zorvane.log \
    "${T:-/nonexistent}"/*/logs/zorvane.log "${T:-/nonexistent}"/*/ipc.err "${T:-/nonexistent}"/*/run.err; do
    [[ -f "$f" ]] && { echo "--- $f"; grep -v '^event ' "$f" | tail -n 40; }
  done
  if [[ -n "${SERVER_PID:-}" ]]; then
    echo "--- the server's requests"
    requests | tail -n 40
  fi
  exit 1
}
pass() { echo "account_pairing_e2e: ok: $*"; }

# ---- one device, inside its own D-Bus session: keyring, X server, and what the main script asks
# for through files in its folder: "want" (run "harness", "program" or "none"), "cmd.in" (a
# script run in this session, its output in cmd.out and its status in cmd.rc).
if [[ "${1:-}" == "--device" ]]; then
  shift
  NAME="$1" ZORVANE="$2" IPC="$3" T="$4"
  DIR="$T/$NAME"
  private_home "$DIR"
  export XDG_RUNTIME_DIR="$DIR/run" SSL_CERT_FILE="$T/server/ca.pem"
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.local/share/keyrings" "$DIR/data"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf 'pairing-e2e' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  start_x_server "$DIR"
  echo "$DISPLAY" >"$DIR/display.txt"
  mkfifo "$DIR/in"
  PID="" RUNNING=none
  start() {
    case "$1" in
      harness)
        ZORVANE_LOG_DIR="$DIR/ipc-logs" "$IPC" --data-dir "$DIR/data" --script <"$DIR/in" >>"$DIR/out" 2>>"$DIR/ipc.err" &
        PID=$!
        exec 4>"$DIR/in"
        ;;
      program)
        ZORVANE_DATA_DIR="$DIR/data" ZORVANE_LOG_DIR="$DIR/logs" "$ZORVANE" --autostart >>"$DIR/run.out" 2>>"$DIR/run.err" &
        PID=$!
        ;;
    esac
    RUNNING="$1"
  }
  stop() {
    case "$RUNNING" in
      harness) exec 4>&- ;;
      program) kill -TERM "$PID" 2>/dev/null || true ;;
    esac
    if [[ -n "$PID" ]]; then
      wait_exit "$PID" 60 || true
      echo "$RUNNING $EXIT_RC" >>"$DIR/exit.txt"
    fi
    PID="" RUNNING=none
  }
  until [[ -e "$T/stop" ]]; do
    if [[ -e "$DIR/want" ]]; then
      want="$(cat "$DIR/want")"
      rm -f "$DIR/want"
      stop
      start "$want"
      echo "$want" >"$DIR/is.tmp" && mv "$DIR/is.tmp" "$DIR/is"
    fi
    if [[ -e "$DIR/cmd.in" ]]; then
      rc=0
      bash "$DIR/cmd.in" >"$DIR/cmd.out" 2>&1 || rc=$?
      rm -f "$DIR/cmd.in"
      echo "$rc" >"$DIR/cmd.rc"
    fi
    sleep 0.05
  done
  stop
  stop_x_server
  exit 0
fi

ZORVANE="$(realpath "$1")" IPC="$(realpath "$2")" SERVER="$(realpath "$3")"
for tool in Xvfb dbus-run-session gnome-keyring-daemon xclip sqlite3 curl secret-tool; do
  command -v "$tool" >/dev/null || { echo "account_pairing_e2e: missing $tool (scripts/setup installs it)"; exit 1; }
done
T="$(mktemp -d /tmp/zorvane-account_pairing_e2e.XXXXXX)"
SERVER_PID="" A_PID="" B_PID=""
cleanup() {
  touch "$T/stop"
  for p in $A_PID $B_PID; do wait_exit "$p" 90 || true; done
  if [[ -n "$SERVER_PID" ]]; then kill_children -TERM "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/server" "$T/a" "$T/b"
"$SERVER" --dir "$T/server" >"$T/server.out" 2>"$T/server.err" &
SERVER_PID=$!
server_ready() { grep -q '^listening ' "$T/server.out" 2>/dev/null; }
wait_for "the test server" 20 server_ready
URL="$(sed -n 's/^listening \(https:[^ ]*\).*/\1/p' "$T/server.out")"
export SSL_CERT_FILE="$T/server/ca.pem"

# Each device's session bus, and the services it starts (dconf, the accessibility bus), get the
# device's private home.
for d in a b; do
  (private_dirs "$T/$d" && exec dbus-run-session -- bash "$0" --device "$d" "$ZORVANE" "$IPC" "$T") \
    2> >(grep -v '^dbus-daemon' >&2) &
  if [[ "$d" == a ]]; then A_PID=$!; else B_PID=$!; fi
done
has_display() { [[ -s "$T/$1/display.txt" ]]; }
wait_for "device A's X server" 20 has_display a
wait_for "device B's X server" 20 has_display b

# Runs "harness", "program" or "none" on device DEV.
use() {
  rm -f "$T/$1/is"
  echo "$2" >"$T/$1/want.tmp" && mv "$T/$1/want.tmp" "$T/$1/want"
  is_now() { [[ "$(cat "$T/$1/is" 2>/dev/null)" == "$2" ]]; }
  wait_for "device $1 to run $2" 90 is_now "$1" "$2"
}
replies() { grep -cE '^(ok|err) ' "$T/$1/out" 2>/dev/null || true; }
# One call on DEV's open harness session; its reply line ("ok …" or "err …") on stdout.
call() {
  local dev="$1" command="$2" args="${3:-{\}}" n
  n="$(replies "$dev")"
  timeout 10 bash -c 'printf "settings %s %s\n" "$1" "$2" >"$3"' _ "$command" "$args" "$T/$dev/in" ||
    fail "device $dev's harness does not read"
  answered() { (($(replies "$1") > $2)); }
  wait_for "$command on device $dev" 40 answered "$dev" "$n"
  grep -E '^(ok|err) ' "$T/$dev/out" | sed -n "$((n + 1))p"
}
# Runs a script inside DEV's session (its keyring, its display); its output on stdout.
in_session() {
  rm -f "$T/$1/cmd.rc"
  printf '%s\n' "$2" >"$T/$1/cmd.tmp" && mv "$T/$1/cmd.tmp" "$T/$1/cmd.in"
  wait_for "a script on device $1" 30 test -e "$T/$1/cmd.rc"
  cat "$T/$1/cmd.out"
}
field() { if [[ "$1" =~ \"$2\":\"([^\"]*)\" ]]; then echo "${BASH_REMATCH[1]}"; fi; }
control() {
  curl -sS --fail-with-body --cacert "$T/server/ca.pem" -X "$1" "$URL/_test/$2" \
    ${3:+-H 'Content-Type: application/json' --data "$3"}
}
requests() { control GET log | grep -o '"method":"[A-Z]*","path":"[^"]*"' || true; }
db() { sqlite3 -batch -noheader "$T/$1/data/zorvane.db" "$2" 2>/dev/null; }
# The hash of one of DEV's credential entries ("dk", "device-credential", "token") for ACCOUNT.
secret_of() {
  in_session "$1" "secret-tool lookup entry '$2/$3' >'$T/$1/secret' || true
    if [[ -s '$T/$1/secret' ]]; then sha256sum <'$T/$1/secret' | cut -c1-16; else echo missing; fi
    rm -f '$T/$1/secret'"
}
entries_of() { in_session "$1" "secret-tool search --all entry '$2/$3' 2>&1 | grep -c '^attribute.entry' || true"; }

# ---- bad input on a device without an account: each refused with its text, before any request.
use b harness
control DELETE log >/dev/null
bad_input=(
  "join_with_recovery_code|{\"serverUrl\":\"https://exa mple.com\",\"code\":\"AAAA\"}|invalid_server_url|invalid server URL"
  "join_with_recovery_code|{\"serverUrl\":\"$URL\",\"code\":\"AAAA-BBBB\"}|bad_request|recovery code"
  "pairing_enter|{\"input\":\"ABCD-EFGH-JKL1\",\"serverUrl\":\"$URL\"}|bad_request|pairing code"
  "pairing_enter|{\"input\":\"zorvane://pair?code=ABCD\",\"serverUrl\":\"$URL\"}|bad_request|pairing link"
  "pairing_enter|{\"input\":\"ABCD-EFGH-JKLM\",\"serverUrl\":\"ftp://x\"}|invalid_server_url|server URL must start with https://"
  "rename_device|{\"deviceId\":\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\"name\":\" \\t \"}|bad_request|device name: invalid device name"
  "rename_device|{\"deviceId\":\"../../x\",\"name\":\"laptop\"}|bad_request|device id"
)
for c in "${bad_input[@]}"; do
  IFS='|' read -r command args code message <<<"$c"
  reply="$(call b "$command" "$args")"
  [[ "$reply" == "err {\"code\":\"$code\",\"message\":\"$message\"}" ]] || fail "$command $args: $reply"
done
[[ -z "$(requests)" ]] || fail "bad input reached the server: $(requests)"
[[ "$(db b "SELECT COUNT(*) FROM sync_state")" == 0 ]] || fail "bad input left a session"
[[ ! -e "$T/b/data/device-name" ]] || fail "a refused name was stored"
pass "bad input is refused before any request and nothing is stored"

# ---- A creates the account, B joins with the recovery code.
use a harness
reply="$(call a enable_sync "{\"serverUrl\":\"$URL\"}")"
[[ "$reply" == ok\ \{\"loggedIn\":true,* ]] || fail "enable_sync: $reply"
ACCOUNT="$(field "$reply" accountId)" A_DEVICE="$(field "$reply" deviceId)"
reply="$(call a recovery_code_generate)"
CODE="$(field "$reply" code)"
[[ -n "$CODE" ]] || fail "recovery_code_generate: $reply"
reply="$(call b join_with_recovery_code "{\"serverUrl\":\"$URL\",\"code\":\"$CODE\"}")"
[[ "$reply" == ok\ \{\"loggedIn\":true,* && "$(field "$reply" accountId)" == "$ACCOUNT" ]] || fail "join: $reply"
A_KEY="$(secret_of a "$ACCOUNT" dk)"
[[ "$A_KEY" != missing ]] || fail "A's keyring holds no data key"
[[ "$(secret_of b "$ACCOUNT" dk)" == "$A_KEY" ]] || fail "B's data key differs from A's after the recovery join"
pass "B joined A's account with the recovery code"

# Copies a text with xclip on DEV's display (the running program stores it) and waits for it on PEER.
once_on() { [[ "$(db "$1" "SELECT COUNT(*) FROM items WHERE preview = '$2'")" == 1 ]]; }
copy_reaches() {
  local dev="$1" peer="$2" text="$3 $$-$RANDOM"
  in_session "$dev" "printf '%s' '$text' | xclip -selection clipboard -i" >/dev/null
  wait_for "the copy on $dev stored" 30 once_on "$dev" "$text"
  wait_for "the copy on $dev reaching $peer" 60 once_on "$peer" "$text"
}
copies_flow() {
  use a program
  use b program
  wait_for "A's engine" 60 logged "$T/a/logs/zorvane.log" "sync: engine started"
  wait_for "B's engine" 60 logged "$T/b/logs/zorvane.log" "sync: engine started"
  copy_reaches a b "copied on A $1"
  copy_reaches b a "copied on B $1"
  use a harness
  use b harness
  : >"$T/a/logs/zorvane.log"
  : >"$T/b/logs/zorvane.log"
}
copies_flow "after the recovery join"
pass "after the recovery join a copy on either device reaches the other"

# Polls pairing_status on DEV until its phase is PHASE (a|b: one of them); the last answer in STATUS.
STATUS=""
phase_is() {
  STATUS="$(call "$1" pairing_status "{\"pairingId\":\"$2\"}")"
  [[ "$STATUS" =~ \"phase\":\"($3)\" ]]
}
until_phase() { wait_for "phase $3 on device $1" 60 phase_is "$@"; }
# B signs out, then pairs again: SHOWER shows, ENTERER enters the code or link (KIND); FIRST
# confirms first.
pair() {
  local shower="$1" enterer="$2" kind="$3" first="$4" reply input server shown entered
  [[ "$(call b logout)" == "ok null" ]] || fail "B's logout"
  [[ "$(call b account_info)" == ok\ \{\"loggedIn\":false,* ]] || fail "B still signed in"
  local log_from out_from
  log_from="$(wc -l <"$T/b/ipc-logs/zorvane.log")" out_from="$(wc -l <"$T/b/out")"
  reply="$(call "$shower" pairing_show "{\"serverUrl\":\"$URL\"}")"
  shown="$(field "$reply" pairingId)" input="$(field "$reply" "$kind")"
  [[ -n "$shown" && -n "$input" ]] || fail "pairing_show on $shower: $reply"
  reply="$(call "$enterer" pairing_inspect "{\"input\":\"$input\",\"manualServerUrl\":\"$URL\"}")"
  server="$(field "$reply" serverUrl)"
  [[ "$reply" == ok\ \{\"kind\":\"$kind\",* && -n "$server" ]] || fail "pairing_inspect on $enterer: $reply"
  control DELETE log >/dev/null
  reply="$(call "$enterer" pairing_enter "{\"input\":\"$input\",\"serverUrl\":\"$server\"}")"
  entered="$(field "$reply" pairingId)"
  [[ -n "$entered" ]] || fail "pairing_enter on $enterer: $reply"
  local -A id=(["$shower"]="$shown" ["$enterer"]="$entered")
  until_phase a "${id[a]}" verify
  local digits_a digits_b
  digits_a="$(field "$STATUS" digits)"
  until_phase b "${id[b]}" verify
  digits_b="$(field "$STATUS" digits)"
  [[ "$digits_a" =~ ^[0-9]{6}$ && "$digits_a" == "$digits_b" ]] || fail "digits differ: '$digits_a' / '$digits_b'"

  [[ "$(call "$first" pairing_confirm "{\"pairingId\":\"${id[$first]}\"}")" == "ok null" ]] || fail "$first's confirm"
  # The existing device is done once it has delivered; the new one waits for the delivery.
  until_phase "$first" "${id[$first]}" "waiting_peer_confirm|done"
  if [[ "$first" == b ]]; then
    sleep 1
    if requests | grep -q '/deliver'; then fail "a delivery was posted before A's confirm"; fi
    [[ "$(call b account_info)" == ok\ \{\"loggedIn\":false,* ]] || fail "B signed in before A's confirm"
    [[ "$(call a pairing_confirm "{\"pairingId\":\"${id[a]}\"}")" == "ok null" ]] || fail "A's confirm"
  else
    delivered() { requests | grep -q '/deliver'; }
    wait_for "A's delivery" 30 delivered
    sleep 1
    phase_is b "${id[b]}" verify || fail "B moved on before its own confirm: $STATUS"
    [[ "$(call b account_info)" == ok\ \{\"loggedIn\":false,* ]] || fail "B signed in before its own confirm"
    [[ "$(entries_of b "$ACCOUNT" dk)" == 0 ]] || fail "B stored the data key before its own confirm"
    [[ "$(call b pairing_confirm "{\"pairingId\":\"${id[b]}\"}")" == "ok null" ]] || fail "B's confirm"
  fi
  until_phase b "${id[b]}" "done"
  until_phase a "${id[a]}" "done"
  [[ "$(requests | grep -c '/deliver')" == 1 ]] || fail "expected one delivery: $(requests)"
  reply="$(call b account_info)"
  [[ "$reply" == ok\ \{\"loggedIn\":true,* && "$(field "$reply" accountId)" == "$ACCOUNT" ]] || fail "B after pairing: $reply"
  [[ "$(field "$reply" deviceId)" != "$A_DEVICE" ]] || fail "B took A's device id"
  [[ "$(secret_of b "$ACCOUNT" dk)" == "$A_KEY" ]] || fail "B's data key differs from A's after pairing"
  [[ "$(secret_of b "$ACCOUNT" device-credential)" != "$(secret_of a "$ACCOUNT" device-credential)" ]] ||
    fail "B holds A's device credential"
  # B's engine started once for the new session, and B's pages heard of the run, with the status
  # of the new session before the run's last notice.
  sleep 1
  [[ "$(tail -n +"$((log_from + 1))" "$T/b/ipc-logs/zorvane.log" | grep -c 'sync: engine started')" == 1 ]] ||
    fail "B's engine did not start exactly once after the pairing"
  local events
  events="$(tail -n +"$((out_from + 1))" "$T/b/out" | grep -E '^event settings (sync_status|pairing_changed) ')"
  grep -q "pairing_changed {\"pairingId\":\"${id[b]}\"}" <<<"$events" || fail "no pairing_changed on B"
  [[ "$(grep 'pairing_changed' <<<"$events" | tail -n1)" == *"${id[b]}"* ]] || fail "B's last notice is not its run's"
  grep -B1000 "pairing_changed {\"pairingId\":\"${id[b]}\"}" <<<"$events" | grep -q 'sync_status {"state":"\(syncing\|idle\)' ||
    fail "no status of the new session on B before its run's notice"
}

pair a b code b
pass "A showed a code and B entered it: equal digits, B's confirm held the delivery back until A's"
copies_flow "after pairing by code"
pass "after pairing by code a copy on either device reaches the other"
pair b a link a
pass "B showed a link and A entered it: A delivered, B signed in only after its own confirm"

# ---- B signs out with the server down.
B_ITEMS="$(db b "SELECT COUNT(*) FROM items")"
((B_ITEMS >= 2)) || fail "B's history is missing items: $B_ITEMS"
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""
[[ "$(call b logout)" == "ok null" ]] || fail "logout with the server down"
for e in token dk device-credential; do
  [[ "$(entries_of b "$ACCOUNT" "$e")" == 0 ]] || fail "B's keyring still holds $e"
done
[[ "$(entries_of a "$ACCOUNT" dk)" == 1 ]] || fail "A lost its data key"
[[ "$(db b "SELECT COUNT(*) FROM sync_state")" == 0 ]] || fail "B's session is still stored"
[[ "$(db b "SELECT COUNT(*) FROM items")" == "$B_ITEMS" ]] || fail "B's history changed on logout"
[[ "$(call b logout)" == "ok null" ]] || fail "a second logout"
logged "$T/b/ipc-logs/zorvane.log" "sync: logged out (server_notified=false)" || fail "no server_notified=false line"
pass "logout with the server down keeps the history, removes the entries, and succeeds twice"

use a none
use b none
touch "$T/stop"
for p in $A_PID $B_PID; do wait_exit "$p" 90; done
A_PID="" B_PID=""
if grep -v ' 0$' "$T/a/exit.txt" "$T/b/exit.txt"; then fail "a program or harness did not end cleanly"; fi
echo "account_pairing_e2e: all checks passed"
