#!/usr/bin/env bash
# Two real programs on a LAN: two network namespaces on one bridge, each with its own avahi daemon
# and system bus (core/peer/discovery/testbed/avahi-in-namespace.sh), X server, D-Bus session,
# unlocked gnome-keyring and data folder.
#   - A becomes the host of a LAN group and shows a pairing code through the command harness
#     (zorvane-ipc); B enters the bare code and finds A's pairing session by mDNS; both runs end
#     done;
#   - the real programs start in both namespaces, listen on 47321, find each other by mDNS and
#     connect; a text copied with xclip on A appears in B's history;
#   - a PNG copied on A reaches B as its description and thumbnail only; download_original on B
#     fetches it in chunks; a fetch cut off halfway leaves its bytes in "peer-partial" and the next
#     one asks only for the rest; a holder whose original no longer matches its digest makes the
#     download fail "media integrity check failed" and leaves the partial file empty;
#   - nothing is written outside the two devices' folders.
# Every wait is a bounded poll. Needs root (namespaces, tc).
#
# Usage: lan_two_programs_e2e.sh [--bench N] zorvane zorvane-ipc
#   --bench N: after the programs connect, times N copies from xclip on A to the item stored on B
#   and prints their median and 95th percentile instead of running the checks that follow.
set -euo pipefail
HERE="$(dirname "$(realpath "$0")")"
ROOT="$(realpath "$HERE/../..")"
AVAHI_BED="$ROOT/core/peer/discovery/testbed/avahi-in-namespace.sh"
# shellcheck source=x_session.sh
source "$HERE/x_session.sh"
NAME=lan_two_programs_e2e

fail() {
  echo "$NAME: FAIL: $*"
  for f in "${T:-/nonexistent}"/*/out "${T:-/nonexistent}"/*/ipc-logs/zorvane.log \
    "${T:-/nonexistent}"/*/logs/zorvane.log "${T:-/nonexistent}"/*/ipc.err "${T:-/nonexistent}"/*/run.err \
    "${T:-/nonexistent}"/*/device.err; do
    [[ -f "$f" ]] && { echo "--- $f"; grep -v '^event ' "$f" | tail -n 30; }
  done
  exit 1
}
pass() { echo "$NAME: ok: $* (${SECONDS}s)"; }

# ---- one device, inside its namespaces (entered by the main script) and its own D-Bus session:
# keyring, X server, and what the main script asks for through files in its folder: "want" (run
# "harness", "program", "none", or "kill" the running one at once), "cmd.in" (a script run in this
# session, its output in cmd.out and its status in cmd.rc).
if [[ "${1:-}" == "--device" ]]; then
  shift
  DEV="$1" ZORVANE="$2" IPC="$3" T="$4"
  DIR="$T/$DEV"
  private_home "$DIR"
  export XDG_RUNTIME_DIR="$DIR/run"
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.local/share/keyrings" "$DIR/data"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf 'lan-e2e' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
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
    echo "$PID" >"$DIR/pid"
    RUNNING="$1"
  }
  stop() {
    local how="$1"
    [[ "$RUNNING" == harness ]] && exec 4>&-
    if [[ -n "$PID" ]]; then
      if [[ "$how" == kill ]]; then
        kill -KILL "$PID" 2>/dev/null || true
        wait "$PID" 2>/dev/null || true
        echo "$RUNNING killed" >>"$DIR/exit.txt"
      else
        [[ "$RUNNING" == program ]] && kill -TERM "$PID" 2>/dev/null
        wait_exit "$PID" 60 || true
        echo "$RUNNING $EXIT_RC" >>"$DIR/exit.txt"
      fi
    fi
    PID="" RUNNING=none
  }
  until [[ -e "$T/stop" ]]; do
    if [[ -e "$DIR/want" ]]; then
      want="$(cat "$DIR/want")"
      rm -f "$DIR/want"
      if [[ "$want" == kill ]]; then stop kill; want=none; else stop term; fi
      start "$want"
      echo "$want" >"$DIR/is.tmp" && mv "$DIR/is.tmp" "$DIR/is"
    fi
    if [[ -e "$DIR/cmd.in" ]]; then
      rc=0
      bash "$DIR/cmd.in" >"$DIR/cmd.out" 2>&1 || rc=$?
      rm -f "$DIR/cmd.in"
      echo "$rc" >"$DIR/cmd.rc"
    fi
    sleep 0.02
  done
  stop term
  stop_x_server
  exit 0
fi

BENCH=0
if [[ "${1:-}" == "--bench" ]]; then
  BENCH="$2"
  shift 2
fi
ZORVANE="$(realpath "$1")" IPC="$(realpath "$2")"
for tool in ip tc unshare mount dbus-daemon dbus-send avahi-daemon dbus-run-session Xvfb gnome-keyring-daemon \
  xclip sqlite3 ss openssl python3; do
  command -v "$tool" >/dev/null || { echo "$NAME: missing $tool (scripts/setup installs it)"; exit 1; }
done
[[ "$(id -u)" == 0 ]] || { echo "$NAME: needs root (network namespaces)"; exit 1; }

T="$(mktemp -d /tmp/zorvane-lan2e.XXXXXX)"
tag=$$
NS_A=zle-a-$tag NS_B=zle-b-$tag NS_BR=zle-br-$tag
SUBNET=10.237.27
IF_A=zla1-$tag IF_B=zla2-$tag
declare -A NS_OF=([a]="$NS_A" [b]="$NS_B") IF_OF=([a]="$IF_A" [b]="$IF_B") IP_OF=([a]="$SUBNET.1" [b]="$SUBNET.2")
DEVICE_PIDS=()
touch "$T/started"
cleanup() {
  touch "$T/stop"
  for p in "${DEVICE_PIDS[@]}"; do wait_exit "$p" 90 || true; done
  for f in "$T"/*/avahi/*.pid; do [[ -f "$f" ]] && kill "$(cat "$f")" 2>/dev/null; done
  # xclip keeps serving what it copied until another owner takes the selection.
  for ns in "$NS_A" "$NS_B"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null; done
  done
  wait 2>/dev/null || true
  for ns in "$NS_A" "$NS_B" "$NS_BR"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT

ip netns add "$NS_BR" || fail "cannot make network namespaces"
work="$T"
# shellcheck source=../../core/peer/testbed/node-bed.sh
source "$ROOT/core/peer/testbed/node-bed.sh"
bed_network "$NS_BR" zlebr0 zla zlo "$SUBNET" "$NS_A" "$NS_B"

for d in a b; do
  mkdir -p "$T/$d"
  ip netns exec "${NS_OF[$d]}" unshare -m --propagation private "$AVAHI_BED" "$T/$d/avahi" "zle-$d-$tag" "${IF_OF[$d]}" \
    dbus-run-session -- bash "$0" --device "$d" "$ZORVANE" "$IPC" "$T" \
    > >(grep -v '^dbus-daemon' >"$T/$d/device.out") 2> >(grep -v '^dbus-daemon' >"$T/$d/device.err") &
  DEVICE_PIDS+=($!)
done
has_display() { [[ -s "$T/$1/display.txt" ]]; }
wait_for "device A's X server" 30 has_display a
wait_for "device B's X server" 30 has_display b
pass "two namespaces, each with avahi, a system bus, a D-Bus session, a keyring and an X server"

# Runs "harness", "program", "none" or "kill" on device DEV.
use() {
  local want="$2"
  [[ "$want" == kill ]] && want=none
  rm -f "$T/$1/is"
  echo "$2" >"$T/$1/want.tmp" && mv "$T/$1/want.tmp" "$T/$1/want"
  is_now() { [[ "$(cat "$T/$1/is" 2>/dev/null)" == "$2" ]]; }
  wait_for "device $1 to run $want" 90 is_now "$1" "$want"
}
replies() { grep -cE '^(ok|err) ' "$T/$1/out" 2>/dev/null || true; }
# Sends one call to DEV's open harness session without waiting for its reply.
send() {
  timeout 10 bash -c 'printf "settings %s %s\n" "$1" "$2" >"$3"' _ "$2" "${3:-{\}}" "$T/$1/in" ||
    fail "device $1's harness does not read"
}
# One call on DEV's open harness session; its reply line ("ok …" or "err …") on stdout.
call() {
  local dev="$1" n
  n="$(replies "$dev")"
  send "$@"
  answered() { (($(replies "$1") > $2)); }
  wait_for "$2 on device $dev" 60 answered "$dev" "$n"
  grep -E '^(ok|err) ' "$T/$dev/out" | sed -n "$((n + 1))p"
}
# Runs a script inside DEV's session (its namespaces, keyring and display); its output on stdout.
in_session() {
  rm -f "$T/$1/cmd.rc"
  printf '%s\n' "$2" >"$T/$1/cmd.tmp" && mv "$T/$1/cmd.tmp" "$T/$1/cmd.in"
  wait_for "a script on device $1" 30 test -e "$T/$1/cmd.rc"
  cat "$T/$1/cmd.out"
}
field() { if [[ "$1" =~ \"$2\":\"?([^\",}]*)\"? ]]; then echo "${BASH_REMATCH[1]}"; fi; }
db() { sqlite3 -batch -noheader "file:$T/$1/data/zorvane.db?mode=ro" "$2" 2>/dev/null; }
log_of() { echo "$T/$1/$2/zorvane.log"; }

# ---- pairing through the command harness: A hosts, shows a code; B enters the bare code.
use a harness
use b harness
reply="$(call a peer_enable_sync)"
[[ "$reply" == ok\ * ]] || fail "peer_enable_sync on A: $reply"
wait_for "A's listener" 30 logged "$(log_of a ipc-logs)" "peer: listening on port 47321"
reply="$(call a peer_pairing_show)"
A_RUN="$(field "$reply" pairingId)" CODE="$(field "$reply" code)"
[[ -n "$A_RUN" && "$CODE" =~ ^[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}$ ]] || fail "peer_pairing_show on A: $reply"
[[ "$(field "$reply" link)" == *"$SUBNET.1%3A47321"* || "$(field "$reply" link)" == *"$SUBNET.1:47321"* ]] ||
  fail "the link does not carry A's address: $reply"
reply="$(call b peer_pairing_enter "{\"input\":\"$CODE\"}")"
B_RUN="$(field "$reply" pairingId)"
[[ -n "$B_RUN" ]] || fail "peer_pairing_enter on B: $reply"
STATUS=""
phase_is() {
  STATUS="$(call "$1" peer_pairing_status "{\"pairingId\":\"$2\"}")"
  [[ "$STATUS" =~ \"phase\":\"($3)\" ]]
}
wait_for "B's run done" 60 phase_is b "$B_RUN" done
wait_for "A's run done" 30 phase_is a "$A_RUN" done
logged "$(log_of b ipc-logs)" "peer: pairing advertiser " || fail "B did not find A's pairing session by mDNS"
for d in a b; do
  grep -qF "$CODE" "$(log_of "$d" ipc-logs)" && fail "device $d logged the pairing code"
done
pass "A showed a code, B found A's session by mDNS and entered the bare code: both runs done"

# ---- the real programs, found by mDNS after the restart.
use a program
use b program
for d in a b; do
  wait_for "device $d's watcher" 60 logged "$(log_of "$d" logs)" "[INFO] ClipboardWatcher started"
  wait_for "device $d's listener" 60 logged "$(log_of "$d" logs)" "peer: listening on port 47321"
  wait_for "device $d's advertisement" 30 logged "$(log_of "$d" logs)" "peer: advertising on the network"
  wait_for "device $d finding its member by mDNS" 60 logged "$(log_of "$d" logs)" "peer: found member "
done
listens() { ip netns exec "${NS_OF[$1]}" ss -Hltn "sport = :47321" | grep -q LISTEN; }
for d in a b; do listens "$d" || fail "nothing listens on 47321 in $d's namespace"; done
# The served certificate is the one in peer_self.
served_cert() {
  ip netns exec "${NS_OF[$1]}" timeout 10 openssl s_client -connect "${IP_OF[$1]}:47321" </dev/null 2>/dev/null |
    openssl x509 -outform DER 2>/dev/null | od -An -tx1 -v | tr -d ' \n'
}
for d in a b; do
  cert="$(served_cert "$d")"
  [[ -n "$cert" ]] || fail "device $d serves no certificate"
  [[ "$(db "$d" "SELECT lower(hex(cert)) FROM peer_self")" == "$cert" ]] || fail "device $d serves another certificate than its peer_self one"
done
connected() { logged "$(log_of "$1" logs)" "peer: connected to " || logged "$(log_of "$1" logs)" " connected in from "; }
wait_for "A and B connected" 60 connected b
wait_for "B and A connected" 60 connected a
pass "the programs listen on 47321, serve their own keys, find each other by mDNS and connect"

stored_text() { [[ "$(db "$1" "SELECT COUNT(*) FROM items WHERE preview = '$2'")" == 1 ]]; }
copy_text_on_a() {
  in_session a "printf '%s' '$1' | xclip -selection clipboard -i >/dev/null 2>&1" >/dev/null
}
text="copied on A $$-$RANDOM"
copy_text_on_a "$text"
wait_for "the copy stored on A" 30 stored_text a "$text"
wait_for "the copy reaching B" 60 stored_text b "$text"
pass "a text copied with xclip on A is in B's history"

if ((BENCH > 0)); then
  DISPLAY_A="$(cat "$T/a/display.txt")"
  times=()
  for i in $(seq "$BENCH"); do
    text="bench copy $i $$-$RANDOM"
    t0=$(date +%s%N)
    ip netns exec "$NS_A" env DISPLAY="$DISPLAY_A" xclip -selection clipboard -i <<<"$text" >/dev/null 2>&1
    deadline=$((SECONDS + 30))
    until stored_text b "$text"; do
      ((SECONDS < deadline)) || fail "bench copy $i did not reach B"
      sleep 0.01
    done
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
    # Outside the watcher's window for repeated texts.
    sleep 0.6
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v n="$BENCH" '{ v[NR] = $1 }
    END { m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2;
          p = int(n * 0.95 + 0.999999); if (p < 1) p = 1; if (p > n) p = n;
          printf "xclip on A -> stored on B, %d copies: median %s ms, p95 %s ms, min %s ms, max %s ms\n", n, m, v[p], v[1], v[n] }'
  exit 0
fi

# ---- a PNG copied on A: announced to B, fetched by download_original.
# Random pixels stored without compression, so that the original spans many chunks.
python3 - "$T" <<'PY'
import os, struct, sys, zlib
t = sys.argv[1]
def png(w, h, seed):
    rnd = __import__('random').Random(seed)
    raw = b''.join(b'\0' + rnd.randbytes(w * 3) for _ in range(h))
    def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d) & 0xffffffff)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) \
        + chunk(b'IDAT', zlib.compress(raw, 0)) + chunk(b'IEND', b'')
open(t + '/one.png', 'wb').write(png(1024, 1024, 1))
open(t + '/two.png', 'wb').write(png(640, 480, 2))
PY
image_on() { db "$1" "SELECT id FROM items WHERE kind = 2 AND size = $2"; }
copy_png_on_a() {
  in_session a "xclip -selection clipboard -t image/png -i '$1' >/dev/null 2>&1" >/dev/null
}
size1="$(stat -c %s "$T/one.png")"
copy_png_on_a "$T/one.png"
has_image() { [[ -n "$(image_on "$1" "$2")" ]]; }
wait_for "the PNG stored on A" 30 has_image a "$size1"
ID1="$(image_on a "$size1")"
cmp -s "$T/a/data/blobs/$ID1.png" "$T/one.png" || fail "A's stored PNG is not the copied bytes"
wait_for "the PNG announced to B" 60 has_image b "$size1"
[[ "$(image_on b "$size1")" == "$ID1" ]] || fail "B's image item has another id"
announced() { [[ "$(db b "SELECT remote FROM peer_media WHERE item_id = '$ID1'")" == 1 && -f "$T/b/data/thumbs/$ID1.png" ]]; }
wait_for "B's description and thumbnail" 30 announced
[[ ! -e "$T/b/data/blobs/$ID1.png" ]] || fail "B holds the original before any download"
pass "a PNG copied on A reaches B as description and thumbnail, without its original"

# B's program gives way to the harness, which opens the group at launch and connects to A.
b_connected() { connected_h b; }
connected_h() { logged "$(log_of "$1" ipc-logs)" "peer: connected to " || logged "$(log_of "$1" ipc-logs)" " connected in from "; }
harness_on_b() {
  : >"$(log_of b ipc-logs)"
  use b harness
  wait_for "B's harness connected to A" 60 connected_h b
}
harness_on_b
reply="$(call b media_states "{\"ids\":[\"$ID1\"]}")"
[[ "$reply" == *"\"$ID1\""*thumbnailOnly* ]] || fail "media_states before the download: $reply"

# A slow link from A, so that the fetch can be cut off halfway.
tc -n "$NS_A" qdisc add dev "$IF_A" root netem rate 8mbit
partial_bytes() { find "$T/b/data/peer-partial" -name "$ID1-*.part" -printf '%s\n' 2>/dev/null | head -n1; }
send b download_original "{\"id\":\"$ID1\"}"
half_done() { local s; s="$(partial_bytes)"; [[ -n "$s" ]] && ((s > 262144 && s < size1 / 2)); }
wait_for "half of the fetch" 60 half_done
use b kill
tc -n "$NS_A" qdisc del dev "$IF_A" root
kept="$(partial_bytes)"
((kept > 262144 && kept < size1)) || fail "the cut-off fetch left $kept bytes in peer-partial"
[[ ! -e "$T/b/data/blobs/$ID1.png" ]] || fail "a cut-off fetch stored the original"
pass "a fetch cut off halfway left $kept of $size1 bytes in peer-partial"

harness_on_b
tx_bytes() { ip netns exec "$NS_A" cat "/sys/class/net/$IF_A/statistics/tx_bytes"; }
before="$(tx_bytes)"
reply="$(call b download_original "{\"id\":\"$ID1\"}")"
[[ "$reply" == "ok null" ]] || fail "download_original on B: $reply"
sent=$(($(tx_bytes) - before))
cmp -s "$T/b/data/blobs/$ID1.png" "$T/one.png" || fail "B's fetched original differs from A's"
[[ -z "$(partial_bytes)" ]] || fail "the partial file stayed after the fetch"
# Chunks travel as base64 text (4 bytes per 3); a whole fetch would need more than this.
rest=$((size1 - kept))
((sent < rest * 4 / 3 + rest / 10 + 200000)) ||
  fail "the resumed fetch sent $sent bytes from A for the $rest missing ones"
((sent < size1 * 4 / 3)) || fail "the resumed fetch sent the whole original again ($sent bytes)"
reply="$(call b media_states "{\"ids\":[\"$ID1\"]}")"
[[ "$reply" == "ok {}" ]] || fail "media_states after the download: $reply"
pass "the next download_original asked only for the missing bytes ($sent bytes from A for $rest) and stored the original"

# ---- a holder whose original does not match its digest.
use b program
wait_for "B's program connected again" 60 connected b
size2="$(stat -c %s "$T/two.png")"
copy_png_on_a "$T/two.png"
wait_for "the second PNG stored on A" 30 has_image a "$size2"
ID2="$(image_on a "$size2")"
wait_for "the second PNG announced to B" 60 has_image b "$size2"
# The bytes on A's disk change under its store, the size stays.
python3 - "$T/a/data/blobs/$ID2.png" <<'PY'
import sys
p = sys.argv[1]
d = bytearray(open(p, 'rb').read())
d[len(d) // 2] ^= 0xff
open(p, 'r+b').write(d)
PY
harness_on_b
reply="$(call b download_original "{\"id\":\"$ID2\"}")"
[[ "$reply" == 'err {"code":"integrity","message":"media integrity check failed"}' ]] ||
  fail "download_original of a corrupted holder's original: $reply"
[[ ! -e "$T/b/data/blobs/$ID2.png" ]] || fail "B stored content that failed its digest"
reply="$(call b media_states "{\"ids\":[\"$ID2\"]}")"
[[ "$reply" == *"\"$ID2\":{"*'"state":"failed"'* && "$reply" != *reason* ]] || fail "media_states after the failed check: $reply"
pass "a holder with a wrong digest makes the download fail \"media integrity check failed\""

# ---- everything stayed inside the devices' folders.
use a none
use b none
touch "$T/stop"
for p in "${DEVICE_PIDS[@]}"; do wait_exit "$p" 90; done
DEVICE_PIDS=()
if grep -v ' 0$' "$T/a/exit.txt" "$T/b/exit.txt" | grep -v ' killed$'; then fail "a program or harness did not end cleanly"; fi
outside="$(find /root /home /var/tmp /tmp -xdev -newer "$T/started" \( -path "$T" -o -path '/tmp/zorvane-*' -o -path '/tmp/.X*' \
  -o -path '/tmp/bash_jobs*' -o -path '/tmp/dbus-*' -o -path '/root/.cache/ccache*' \) -prune -o -type f -iname '*zorvane*' -print 2>/dev/null || true)"
[[ -z "$outside" ]] || fail "files written outside the devices' folders: $outside"
for d in a b; do
  strays="$(find "$T/$d/data" -type l 2>/dev/null)"
  [[ -z "$strays" ]] || fail "links in $d's data folder: $strays"
done
pass "nothing was written outside the devices' folders"
echo "$NAME: all checks passed"
