#!/usr/bin/env bash
# Real programs on a LAN: network namespaces on one bridge, each with its own avahi daemon and
# system bus (testing/peer/mdns_testbed/avahi-in-namespace.sh), X server, D-Bus session, unlocked
# gnome-keyring and data folder.
#   - A becomes the host of a LAN group and shows pairing codes through the command harness
#     (zorvane-ipc); B and then C enter the bare codes and find A's pairing session by mDNS; every
#     run ends done;
#   - the real programs start in every namespace, listen on 47321 with the certificate of their
#     peer_self row, find each other by mDNS and connect; a text copied with xclip on A appears in
#     B's history;
#   - a PNG copied on A reaches B as its description and thumbnail only; download_original on B
#     fetches it in chunks; a fetch cut off halfway leaves its bytes in "peer-partial" and the next
#     one asks only for the rest;
#   - when every holder's original (A's and C's) no longer matches its digest the download fails
#     "media integrity check failed"; with one good holder left, B asks the first holder, then the
#     next one, and keeps the good original;
#   - nothing of the items is written outside the data folders.
# Every wait is a bounded poll. Needs root (namespaces, tc).
#
# Usage: lan_two_programs_e2e.sh [--bench N] [--then FILE] zorvane zorvane-ipc
#   --bench N: with A and B only, after the programs connect, times N copies from xclip on A to the
#   item stored on B and prints their median and 95th percentile instead of the checks that follow.
#   --then FILE: with A and B only, sources FILE before the devices start (it may name the test and
#   set the devices' environment) and, once a copy on A has reached B, runs its function
#   then_checks instead of the checks that follow.
set -euo pipefail
HERE="$(dirname "$(realpath "$0")")"
ROOT="$(realpath "$HERE/../..")"
AVAHI_BED="$ROOT/testing/peer/mdns_testbed/avahi-in-namespace.sh"
# shellcheck source=x_session.sh
source "$HERE/x_session.sh"
NAME=lan_two_programs_e2e

fail() {
  echo "$NAME: FAIL: $*"
  for f in "${T:-/nonexistent}"/*/out "${T:-/nonexistent}"/*/ipc-logs/zorvane.log \
    "${T:-/nonexistent}"/*/logs/zorvane.log "${T:-/nonexistent}"/*/ipc.err "${T:-/nonexistent}"/*/run.err \
    "${T:-/nonexistent}"/*/device.err "${T:-/nonexistent}"/*/exit.txt "${T:-/nonexistent}"/*/is; do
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
  # Every device's X server is display :0 (each finds that number free in its own namespaces), but
  # the socket folder and the folder of compiled keymaps are shared: a server that resets once its
  # last client leaves (the harness giving way to the program) could take another device's socket
  # and keymap file, and then leave the next client's connection unanswered. Both folders are this
  # device's own (its mount namespace is private).
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb
  # Xvfb now and then fails to compile its keymap when many servers start at once: try again.
  for attempt in 1 2 3; do
    start_x_server "$DIR" && break
    ((attempt < 3)) || exit 1
  done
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
        # (A program the main script already ended has nothing left to signal.)
        [[ "$RUNNING" == program ]] && { kill -TERM "$PID" 2>/dev/null || true; }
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

BENCH=0 THEN=""
while [[ "${1:-}" == --bench || "${1:-}" == --then ]]; do
  case "$1" in
    --bench) BENCH="$2" ;;
    --then) THEN="$(realpath "$2")" ;;
  esac
  shift 2
done
# shellcheck source=/dev/null
[[ -z "$THEN" ]] || source "$THEN"
ZORVANE="$(realpath "$1")" IPC="$(realpath "$2")"
for tool in ip tc unshare mount dbus-daemon dbus-send avahi-daemon dbus-run-session Xvfb gnome-keyring-daemon \
  xclip sqlite3 ss openssl python3; do
  command -v "$tool" >/dev/null || { echo "$NAME: missing $tool (scripts/setup installs it)"; exit 1; }
done
[[ "$(id -u)" == 0 ]] || { echo "$NAME: needs root (network namespaces)"; exit 1; }

# A and B always; C, a second member holding a copy of an original, for the checks after the
# benchmark's part.
DEVICES=(a b c)
if ((BENCH > 0)) || [[ -n "$THEN" ]]; then DEVICES=(a b); fi
T="$(mktemp -d /tmp/zorvane-lan2e.XXXXXX)"
tag=$$
SUBNET=10.237.27
declare -A NS_OF IF_OF IP_OF
n=1
for d in "${DEVICES[@]}"; do
  NS_OF[$d]=zle-$d-$tag IF_OF[$d]=zla$n-$tag IP_OF[$d]=$SUBNET.$n
  n=$((n + 1))
done
NS_BR=zle-br-$tag
DEVICE_PIDS=()
touch "$T/started"
cleanup() {
  touch "$T/stop"
  for p in "${DEVICE_PIDS[@]}"; do wait_exit "$p" 90 || true; done
  for f in "$T"/*/avahi/*.pid; do [[ -f "$f" ]] && kill "$(cat "$f")" 2>/dev/null; done
  # xclip keeps serving what it copied until another owner takes the selection.
  for d in "${DEVICES[@]}"; do
    for p in $(ip netns pids "${NS_OF[$d]}" 2>/dev/null); do kill "$p" 2>/dev/null; done
  done
  wait 2>/dev/null || true
  for d in "${DEVICES[@]}"; do ip netns del "${NS_OF[$d]}" 2>/dev/null || true; done
  ip netns del "$NS_BR" 2>/dev/null || true
  # ZORVANE_E2E_KEEP=1 keeps the devices' folders for a look after a failure.
  [[ -n "${ZORVANE_E2E_KEEP:-}" ]] && echo "$NAME: kept $T" || rm -rf "$T"
}
trap cleanup EXIT

ip netns add "$NS_BR" || fail "cannot make network namespaces"
# shellcheck disable=SC2034 # read by node-bed.sh
work="$T"
# shellcheck source=../../testing/peer/testbed/node-bed.sh
source "$ROOT/testing/peer/testbed/node-bed.sh"
namespaces=()
for d in "${DEVICES[@]}"; do namespaces+=("${NS_OF[$d]}"); done
bed_network "$NS_BR" zlebr0 zla zlo "$SUBNET" "${namespaces[@]}"

# Each device's session bus, and the services it starts (dconf, the accessibility bus), get the
# device's private home.
for d in "${DEVICES[@]}"; do
  mkdir -p "$T/$d"
  (private_dirs "$T/$d" && exec ip netns exec "${NS_OF[$d]}" unshare -m --propagation private "$AVAHI_BED" \
    "$T/$d/avahi" "zle-$d-$tag" "${IF_OF[$d]}" dbus-run-session -- bash "$0" --device "$d" "$ZORVANE" "$IPC" "$T") \
    > >(grep -v '^dbus-daemon' >"$T/$d/device.out") 2> >(grep -v '^dbus-daemon' >"$T/$d/device.err") &
  DEVICE_PIDS+=($!)
done
has_display() { [[ -s "$T/$1/display.txt" ]]; }
for d in "${DEVICES[@]}"; do wait_for "device $d's X server" 60 has_display "$d"; done
pass "${#DEVICES[@]} namespaces, each with avahi, a system bus, a D-Bus session, a keyring and an X server"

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
db() { sqlite3 -batch -noheader "$T/$1/data/zorvane.db" "$2" 2>/dev/null; }
# The log of DEV's program ("logs") or harness ("ipc-logs").
log_of() { echo "$T/$1/$2/zorvane.log"; }
# The number of lines in DEV's log so far.
log_lines() { wc -l <"$(log_of "$1" "$2")" 2>/dev/null || echo 0; }
# The other devices DEV has a session with, by short id, as its log says after its first FROM
# lines (one a line).
sessions_of() {
  tail -n +"$((${3:-0} + 1))" "$(log_of "$1" "$2")" 2>/dev/null |
    sed -n 's/.*peer: connected to \([0-9a-f]\{8\}\) at .*/\1/p; s/.*peer: \([0-9a-f]\{8\}\) connected in from .*/\1/p' |
    sort -u
}
# Whether DEV has sessions with at least N others, counting the log after its first FROM lines.
connected() { (($(sessions_of "$1" "$2" "${4:-0}" | wc -l) >= $3)); }
tx_bytes() { ip netns exec "${NS_OF[$1]}" cat "/sys/class/net/${IF_OF[$1]}/statistics/tx_bytes"; }

# ---- pairing through the command harness: A hosts and shows a code, the other devices enter the
# bare code (no address): each finds A's pairing session by mDNS.
for d in "${DEVICES[@]}"; do use "$d" harness; done
# The originals are fetched by hand here: no automatic downloads on the members.
for d in "${DEVICES[@]:1}"; do
  reply="$(call "$d" set_settings '{"patch":{"autoDownloadMb":0}}')"
  [[ "$reply" == ok\ * ]] || fail "turning automatic downloads off on $d: $reply"
done
reply="$(call a peer_enable_sync)"
[[ "$reply" == ok\ * ]] || fail "peer_enable_sync on A: $reply"
wait_for "A's listener" 30 logged "$(log_of a ipc-logs)" "peer: listening on port 47321"
STATUS=""
phase_is() {
  STATUS="$(call "$1" peer_pairing_status "{\"pairingId\":\"$2\"}")"
  [[ "$STATUS" =~ \"phase\":\"($3)\" ]]
}
for d in "${DEVICES[@]:1}"; do
  reply="$(call a peer_pairing_show)"
  A_RUN="$(field "$reply" pairingId)" CODE="$(field "$reply" code)"
  [[ -n "$A_RUN" && "$CODE" =~ ^[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}$ ]] || fail "peer_pairing_show on A: $reply"
  [[ "$reply" == *"$SUBNET.1%3A47321"* || "$reply" == *"$SUBNET.1:47321"* ]] || fail "the link does not carry A's address: $reply"
  reply="$(call "$d" peer_pairing_enter "{\"input\":\"$CODE\"}")"
  RUN="$(field "$reply" pairingId)"
  [[ -n "$RUN" ]] || fail "peer_pairing_enter on $d: $reply"
  wait_for "$d's run done" 60 phase_is "$d" "$RUN" "done"
  [[ "$STATUS" == *'"role":"new_device"'* ]] || fail "$d's run: $STATUS"
  wait_for "A's run with $d done" 30 phase_is a "$A_RUN" "done"
  [[ "$STATUS" == *'"role":"existing_device"'* ]] || fail "A's run with $d: $STATUS"
  logged "$(log_of "$d" ipc-logs)" "peer: pairing advertiser " || fail "$d did not find A's pairing session by mDNS"
  for e in a "$d"; do
    if grep -qF "$CODE" "$(log_of "$e" ipc-logs)"; then fail "device $e logged the pairing code"; fi
  done
done
pass "A showed codes, ${DEVICES[*]:1} found A's sessions by mDNS and entered the bare codes: every run done"

# ---- the real programs, found by mDNS after the restart.
for d in "${DEVICES[@]}"; do use "$d" program; done
others=$((${#DEVICES[@]} - 1))
for d in "${DEVICES[@]}"; do
  wait_for "device $d's watcher" 60 logged "$(log_of "$d" logs)" "[INFO] ClipboardWatcher started"
  wait_for "device $d's listener" 60 logged "$(log_of "$d" logs)" "peer: listening on port 47321"
  wait_for "device $d's advertisement" 30 logged "$(log_of "$d" logs)" "peer: advertising on the network"
  wait_for "device $d finding its members by mDNS" 60 logged "$(log_of "$d" logs)" "peer: found member "
done
listens() { ip netns exec "${NS_OF[$1]}" ss -Hltn "sport = :47321" | grep -q LISTEN; }
# The served certificate is the one in peer_self.
served_cert() {
  ip netns exec "${NS_OF[$1]}" timeout 10 openssl s_client -connect "${IP_OF[$1]}:47321" </dev/null 2>/dev/null |
    openssl x509 -outform DER 2>/dev/null | od -An -tx1 -v | tr -d ' \n'
}
for d in "${DEVICES[@]}"; do
  listens "$d" || fail "nothing listens on 47321 in $d's namespace"
  cert="$(served_cert "$d")"
  [[ -n "$cert" ]] || fail "device $d serves no certificate"
  [[ "$(db "$d" "SELECT lower(hex(cert)) FROM peer_self")" == "$cert" ]] || fail "device $d serves another certificate than its peer_self one"
done
for d in "${DEVICES[@]}"; do wait_for "device $d's sessions" 60 connected "$d" logs "$others"; done
pass "the programs listen on 47321, serve their own certificates, find each other by mDNS and connect"

stored_text() { [[ "$(db "$1" "SELECT COUNT(*) FROM items WHERE preview = '$2'")" == 1 ]]; }
text="copied on A $$-$RANDOM"
in_session a "printf '%s' '$text' | xclip -selection clipboard -i >/dev/null 2>&1" >/dev/null
wait_for "the copy stored on A" 30 stored_text a "$text"
wait_for "the copy reaching B" 60 stored_text b "$text"
pass "a text copied with xclip on A is in B's history"
if [[ -n "$THEN" ]]; then
  then_checks
  exit 0
fi

if ((BENCH > 0)); then
  DISPLAY_A="$(cat "$T/a/display.txt")"
  times=()
  for i in $(seq "$BENCH"); do
    text="bench copy $i $$-$RANDOM"
    t0=$(date +%s%N)
    printf '%s' "$text" | ip netns exec "${NS_OF[a]}" env DISPLAY="$DISPLAY_A" xclip -selection clipboard -i >/dev/null 2>&1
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

# ---- a PNG copied on A: announced, fetched by download_original.
# Random pixels stored without compression, so that an original spans many chunks.
python3 - "$T" <<'PY'
import random, struct, sys, zlib
t = sys.argv[1]
def png(w, h, seed):
    rnd = random.Random(seed)
    raw = b''.join(b'\0' + rnd.randbytes(w * 3) for _ in range(h))
    def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d) & 0xffffffff)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) \
        + chunk(b'IDAT', zlib.compress(raw, 0)) + chunk(b'IEND', b'')
open(t + '/one.png', 'wb').write(png(1024, 1024, 1))
open(t + '/two.png', 'wb').write(png(640, 480, 2))
PY
image_on() { db "$1" "SELECT id FROM items WHERE kind = 2 AND size = $2"; }
# The stored original of item ID on DEV (each device names its own file), or nothing.
original_of() {
  local rel
  rel="$(db "$1" "SELECT blob_path FROM items WHERE id = '$2'")"
  [[ -n "$rel" && -f "$T/$1/data/$rel" ]] && echo "$T/$1/data/$rel"
  return 0
}
has_image() { [[ -n "$(image_on "$1" "$2")" ]]; }
announced() {
  [[ "$(db "$1" "SELECT remote FROM peer_media WHERE item_id = '$2'")" == 1 && -f "$T/$1/data/thumbs/$2.png" ]]
}
# Copies the PNG on A and waits for it on A and, as an announcement, on the other devices; its id in ID.
ID=""
copy_png_on_a() {
  local size d
  size="$(stat -c %s "$1")"
  in_session a "xclip -selection clipboard -t image/png -i '$1' >/dev/null 2>&1" >/dev/null
  wait_for "the PNG stored on A" 30 has_image a "$size"
  ID="$(image_on a "$size")"
  cmp -s "$(original_of a "$ID")" "$1" || fail "A's stored PNG is not the copied bytes"
  for d in "${DEVICES[@]:1}"; do
    wait_for "the PNG reaching $d" 60 has_image "$d" "$size"
    [[ "$(image_on "$d" "$size")" == "$ID" ]] || fail "$d's image item has another id"
    wait_for "$d's description and thumbnail" 30 announced "$d" "$ID"
    [[ -z "$(original_of "$d" "$ID")" ]] || fail "$d holds the original before any download"
  done
}
size1="$(stat -c %s "$T/one.png")"
copy_png_on_a "$T/one.png"
ID1="$ID"
pass "a PNG copied on A reaches the others as description and thumbnail, without its original"

# DEV's program gives way to its harness, which opens the group at launch and connects to the others.
harness_on() {
  : >"$(log_of "$1" ipc-logs)"
  use "$1" harness
  wait_for "$1's harness connected" 60 connected "$1" ipc-logs "$2"
}
harness_on b "$others"
reply="$(call b media_states "{\"ids\":[\"$ID1\"]}")"
[[ "$reply" == "ok {\"$ID1\":{\"state\":\"thumbnailOnly\""* ]] || fail "media_states before the download: $reply"

# A slow link out of A, so that the fetch can be cut off halfway.
tc -n "${NS_OF[a]}" qdisc add dev "${IF_OF[a]}" root tbf rate 8mbit burst 32kbit latency 400ms
partial_bytes() { find "$T/b/data/peer-partial" -name "$ID1-*.part" -printf '%s\n' 2>/dev/null | head -n1; }
send b download_original "{\"id\":\"$ID1\"}"
half_done() { local s; s="$(partial_bytes)"; [[ -n "$s" ]] && ((s > 262144 && s < size1 / 2)); }
wait_for "half of the fetch" 60 half_done
use b kill
tc -n "${NS_OF[a]}" qdisc del dev "${IF_OF[a]}" root
kept="$(partial_bytes)"
((kept > 262144 && kept < size1)) || fail "the cut-off fetch left '$kept' bytes in peer-partial"
[[ -z "$(original_of b "$ID1")" ]] || fail "a cut-off fetch stored the original"
pass "a fetch cut off halfway left $kept of $size1 bytes in peer-partial"

harness_on b "$others"
before="$(tx_bytes a)"
reply="$(call b download_original "{\"id\":\"$ID1\"}")"
[[ "$reply" == "ok null" ]] || fail "download_original on B: $reply"
sent=$(($(tx_bytes a) - before))
cmp -s "$(original_of b "$ID1")" "$T/one.png" || fail "B's fetched original differs from A's"
[[ -z "$(partial_bytes)" ]] || fail "the partial file stayed after the fetch"
# Chunks travel as base64 text (4 bytes for 3); the whole original would need more than this.
rest=$((size1 - kept))
((sent < rest * 4 / 3 + rest / 10 + 200000 && sent < size1 * 4 / 3)) ||
  fail "the resumed fetch sent $sent bytes from A for the $rest missing ones"
reply="$(call b media_states "{\"ids\":[\"$ID1\"]}")"
[[ "$reply" == "ok {}" ]] || fail "media_states after the download: $reply"
pass "the next download_original asked only for the missing bytes ($sent bytes from A for $rest) and stored the original"

# ---- holders whose originals do not match their digest. A and C hold the second PNG.
# The log still holds the sessions of B's first program: only the lines after them count.
seen="$(log_lines b logs)"
use b program
wait_for "B's program connected again" 60 connected b logs "$others" "$seen"
size2="$(stat -c %s "$T/two.png")"
copy_png_on_a "$T/two.png"
ID2="$ID"
harness_on c "$others"
reply="$(call c download_original "{\"id\":\"$ID2\"}")"
[[ "$reply" == "ok null" ]] && cmp -s "$(original_of c "$ID2")" "$T/two.png" || fail "C's download of the second PNG: $reply"
# B asks the members in the order of their device ids: FIRST is asked before SECOND.
first=a second=c
[[ "$(db a "SELECT lower(device) FROM peer_self")" < "$(db c "SELECT lower(device) FROM peer_self")" ]] || { first=c second=a; }
flip() {
  python3 - "$(original_of "$1" "$ID2")" <<'PY'
import sys
p = sys.argv[1]
d = bytearray(open(p, 'rb').read())
d[len(d) // 2] ^= 0xff
open(p, 'r+b').write(d)
PY
}
flip a
flip c
harness_on b "$others"
reply="$(call b download_original "{\"id\":\"$ID2\"}")"
[[ "$reply" == 'err {"code":"integrity","message":"media integrity check failed"}' ]] ||
  fail "download_original when every holder's content is wrong: $reply"
[[ -z "$(original_of b "$ID2")" ]] || fail "B stored content that failed its digest"
reply="$(call b media_states "{\"ids\":[\"$ID2\"]}")"
[[ "$reply" == "ok {\"$ID2\":{\"state\":\"failed\"}}" ]] || fail "media_states after the failed check: $reply"
pass "when every holder's original is wrong the download fails \"media integrity check failed\""

flip "$second"
before_first="$(tx_bytes "$first")" before_second="$(tx_bytes "$second")"
reply="$(call b download_original "{\"id\":\"$ID2\"}")"
[[ "$reply" == "ok null" ]] || fail "download_original with one good holder: $reply"
cmp -s "$(original_of b "$ID2")" "$T/two.png" || fail "B stored another original than the good holder's"
from_first=$(($(tx_bytes "$first") - before_first)) from_second=$(($(tx_bytes "$second") - before_second))
((from_first > size2 && from_second > size2)) ||
  fail "B did not take the whole original from both holders ($first: $from_first, $second: $from_second bytes)"
pass "a holder with a wrong digest ($first) makes B ask the next member ($second), whose original it keeps"

# ---- everything stayed inside the devices' data folders.
for d in "${DEVICES[@]}"; do use "$d" none; done
touch "$T/stop"
for p in "${DEVICE_PIDS[@]}"; do wait_exit "$p" 90; done
DEVICE_PIDS=()
for d in "${DEVICES[@]}"; do
  if grep -v -e ' 0$' -e ' killed$' "$T/$d/exit.txt"; then fail "a program or harness on $d did not end cleanly"; fi
  strays="$(find "$T/$d/data" -type l 2>/dev/null)"
  [[ -z "$strays" ]] || fail "links in $d's data folder: $strays"
done
# The items' originals, partial files and thumbnails carry their ids in their names: none lies
# outside a data folder.
prune=()
for d in "${DEVICES[@]}"; do prune+=(-path "$T/$d/data" -o); done
outside="$(find /root /home /var/tmp /tmp -xdev \( "${prune[@]}" -path '/proc' \) -prune -o -newer "$T/started" \
  \( -name "*$ID1*" -o -name "*$ID2*" \) -print 2>/dev/null || true)"
[[ -z "$outside" ]] || fail "files of the items outside the data folders: $outside"
pass "nothing of the items was written outside the data folders"
echo "$NAME: all checks passed"
