#!/usr/bin/env bash
# End-to-end test of the automatic copy of synced items: two devices of one cloud account, each a
# real program under its own X server (Xvfb), D-Bus session and unlocked gnome-keyring, against the
# test sync server (its authority trusted through SSL_CERT_FILE):
#   - a text copied on A by a real X client (xclip) lands on B's CLIPBOARD, read back by xclip on B's
#     display, with B's one "auto clipboard: {id} written" line;
#   - B's watcher does not take that write for a new local copy (the item stays A's, untouched);
#   - a picture copied on A (xclip, image/png) reaches B with its thumbnail only, B's automatic
#     download (autoDownloadMb) fetches the original, and the same pixels are then on B's CLIPBOARD
#     as image/png, not recorded again by B;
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
  for f in "${T:-/nonexistent}"/*/logs/zorvane.log "${T:-/nonexistent}"/*/setup.err "${T:-/nonexistent}"/*/run.err \
    "${T:-/nonexistent}"/*/exit*.txt "${T:-/nonexistent}"/server.err; do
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
  # The settings the device starts with, merged into the stored ones.
  if [[ -n "${DEVICE_SETTINGS:-}" ]]; then
    sqlite3 -batch "$DIR/data/zorvane.db" \
      "INSERT INTO kv (k, v) VALUES ('settings', CAST('$DEVICE_SETTINGS' AS BLOB)) ON CONFLICT(k) DO UPDATE SET
         v = CAST(json_patch(CAST(v AS TEXT), '$DEVICE_SETTINGS') AS BLOB)" 2>>"$DIR/setup.err"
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
for tool in Xvfb dbus-run-session gnome-keyring-daemon xclip sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "auto_clipboard_e2e: missing $tool (scripts/setup installs it)"; exit 1; }
done
T="$(mktemp -d /tmp/zorvane-auto_clipboard_e2e.XXXXXX)"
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
(private_dirs "$T/a" && exec dbus-run-session -- bash "$0" --device a "$ZORVANE" "$SETUP" "$URL" 01ARZ3NDEKTSV4RRFFQ69G5FAA create "$T") \
  2> >(grep -v '^dbus-daemon' >&2) &
A_PID=$!
set_up() { [[ -e "$T/$1/set-up" ]]; }
wait_for "device A's set-up" 60 set_up a
CODE="$(sed -n 's/^recovery //p' "$T/a/setup.out")"
[[ -n "$CODE" ]] || fail "device A made no account"
(private_dirs "$T/b" && DEVICE_SETTINGS='{"autoDownloadMb":25}' exec dbus-run-session -- bash "$0" --device b "$ZORVANE" \
  "$SETUP" "$URL" 01ARZ3NDEKTSV4RRFFQ69G5FBB "$CODE" "$T") 2> >(grep -v '^dbus-daemon' >&2) &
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

# ---- a picture copied on A is on B's clipboard as image/png, once its original is here.
python3 - "$T/pic.png" <<'PY'
import struct, sys, zlib
w, h = 120, 90
rows = [bytes(v for x in range(w) for v in ((x * 7) % 256, (y * 3) % 256, (x * y) % 256, 255)) for y in range(h)]
def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d) & 0xffffffff)
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
                              + chunk(b'IDAT', zlib.compress(b''.join(b'\0' + r for r in rows))) + chunk(b'IEND', b''))
PY
# Same size and RGBA pixels (8-bit RGB or RGBA, not interlaced: what either side writes).
same_pixels() {
  python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
def pixels(path):
    d = open(path, 'rb').read()
    if d[:8] != b'\x89PNG\r\n\x1a\n': sys.exit(1)
    i, idat = 8, b''
    while i < len(d):
        n, = struct.unpack('>I', d[i:i + 4]); k = d[i + 4:i + 8]; body = d[i + 8:i + 8 + n]; i += 12 + n
        if k == b'IHDR': w, h, depth, color, _, _, lace = struct.unpack('>IIBBBBB', body)
        elif k == b'IDAT': idat += body
    if depth != 8 or color not in (2, 6) or lace: sys.exit(1)
    bpp = 4 if color == 6 else 3
    raw, stride, out, prev = zlib.decompress(idat), w * bpp, [], bytearray(w * bpp)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1: line[x] = (line[x] + a) & 255
            elif f == 2: line[x] = (line[x] + b) & 255
            elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        out.append(line if bpp == 4 else b''.join(bytes(line[j:j + 3]) + b'\xff' for j in range(0, stride, 3)))
    return w, h, b''.join(bytes(r) for r in out)
sys.exit(0 if pixels(sys.argv[1]) == pixels(sys.argv[2]) else 1)
PY
}
DISPLAY="$A_DISPLAY" xclip -selection clipboard -t image/png -i "$T/pic.png" &
image_on_b() { [[ -n "$(b_sql "SELECT id FROM items WHERE kind = 2 AND origin != 0")" ]]; }
wait_for "the picture stored on B" 60 image_on_b
IMAGE="$(b_sql "SELECT id FROM items WHERE kind = 2 AND origin != 0")"
wait_for "B's auto clipboard line for the picture" 60 logged "$T/b/logs/zorvane.log" "auto clipboard: $IMAGE written"
[[ -n "$(b_sql "SELECT blob_path FROM items WHERE id = '$IMAGE'")" ]] || fail "written before its original was here"
b_clipboard_png() {
  DISPLAY="$B_DISPLAY" timeout 5 xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -qx image/png &&
    DISPLAY="$B_DISPLAY" timeout 5 xclip -selection clipboard -t image/png -o >"$T/b-clipboard.png" 2>/dev/null &&
    same_pixels "$T/pic.png" "$T/b-clipboard.png"
}
wait_for "the picture on B's clipboard as image/png" 10 b_clipboard_png
IMAGE_ROW="$(b_sql "SELECT origin, device_id, last_used_at FROM items WHERE id = '$IMAGE'")"
sleep 2
[[ "$(b_sql "SELECT COUNT(*) FROM items WHERE kind = 2")" == 1 ]] || fail "the picture is stored twice on B"
[[ "$(b_sql "SELECT origin, device_id, last_used_at FROM items WHERE id = '$IMAGE'")" == "$IMAGE_ROW" ]] ||
  fail "B took its own picture write for a local copy"
[[ "$(grep -c "auto clipboard: $IMAGE " "$T/b/logs/zorvane.log")" == 1 ]] || fail "the picture was handled twice"
pass "a picture copied on A is on B's clipboard as image/png"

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
