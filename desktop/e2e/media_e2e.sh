#!/usr/bin/env bash
# End-to-end test of image and file captures on a private X server (Xvfb) and session bus:
#   - a PNG offered by a real X client (xclip) becomes one image row with its size, its bytes in
#     "blobs/" and a thumbnail of at most 160 px in "thumbs/", with the ingest line in the log;
#   - the same pixels offered again as a BMP touch that row;
#   - a uri-list of local files becomes one file row, its files in list order with their sizes.
# Every wait is a bounded poll. Usage: media_e2e.sh /path/to/zorvane
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" media_e2e Xvfb dbus-run-session xclip sqlite3 python3 -- "$(realpath "$1")"
fi

ZORVANE="$2"
T="$3"
# shellcheck source=/dev/null
source "$(dirname "$0")/x_session.sh"
private_home "$T"
start_unlocked_keyring

fail() {
  echo "media_e2e: FAIL: $*"
  for f in "$T"/logs*/zorvane.log; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
pass() { echo "media_e2e: ok: $*"; }

D="$T/data"
L="$T/logs"
LOG="$L/zorvane.log"
sql() { sqlite3 -batch -noheader "$D/zorvane.db" "$1"; }

# A 300 x 200 picture as PNG and as a 32-bit BMP of the same pixels, and two small files.
python3 - "$T" <<'PY'
import struct, sys, zlib
t = sys.argv[1]
w, h = 300, 200
rows = [bytes(v for x in range(w) for v in ((x * 7) % 256, (y * 3) % 256, 90, 255)) for y in range(h)]
def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d) & 0xffffffff)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) \
    + chunk(b'IDAT', zlib.compress(b''.join(b'\0' + r for r in rows))) + chunk(b'IEND', b'')
open(t + '/pic.png', 'wb').write(png)
pixels = b''.join(bytes(v for i in range(0, len(r), 4) for v in (r[i + 2], r[i + 1], r[i], r[i + 3])) for r in reversed(rows))
info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 32, 0, len(pixels), 0, 0, 0, 0)
open(t + '/pic.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', 14 + len(info) + len(pixels), 0, 0, 54) + info + pixels)
open(t + '/one.txt', 'w').write('hello')
open(t + '/two.txt', 'w').write('hi')
PY

export ZORVANE_LOG_DIR="$L" ZORVANE_DATA_DIR="$D"
"$ZORVANE" --autostart >"$T/run.out" 2>"$T/run.err" &
PID=$!
trap 'kill_children "$PID"' EXIT
wait_for "the watcher" 60 logged "$LOG" "[INFO] ClipboardWatcher started"

# ---- 1. A PNG from a real X client.
xclip -selection clipboard -t image/png -i "$T/pic.png" &
count_rows() { [[ "$(sql "SELECT COUNT(*) FROM items WHERE kind = $1")" == "$2" ]]; }
wait_for "the image row" 30 count_rows 2 1
row="$(sql "SELECT id || ' ' || category || ' ' || width || ' ' || height || ' ' || blob_path FROM items WHERE kind = 2")"
read -r id category width height blob <<<"$row"
[[ "$category $width $height" == "4 300 200" ]] || fail "image row: $row"
[[ "$blob" == "blobs/$id.png" ]] || fail "blob path: $blob"
cmp -s "$D/$blob" "$T/pic.png" || fail "the stored PNG is not the offered bytes"
[[ -f "$D/thumbs/$id.png" ]] || fail "no thumbnail"
tw="$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(); print(struct.unpack(">I", d[16:20])[0])' "$D/thumbs/$id.png")"
[[ "$tw" == 160 ]] || fail "thumbnail width $tw"
wait_for "the ingest line" 10 logged "$LOG" "clipboard ingest: status=Inserted, id=Some(\"$id\")"
pass "PNG recorded"

# ---- 2. The same pixels as a BMP touch the row.
xclip -selection clipboard -t image/bmp -i "$T/pic.bmp" &
wait_for "the touch" 30 logged "$LOG" "clipboard ingest: status=Deduplicated, id=Some(\"$id\")"
count_rows 2 1 || fail "the BMP made another row"
pass "BMP touched the same row"

# ---- 3. A uri-list of local files.
printf 'file://%s\r\nfile://%s\r\n' "$T/two.txt" "$T/one.txt" | xclip -selection clipboard -t text/uri-list &
wait_for "the file row" 30 count_rows 3 1
files="$(sql "SELECT group_concat(name || ':' || size, ',') FROM (SELECT name, size FROM item_files ORDER BY ord)")"
[[ "$files" == "two.txt:2,one.txt:5" ]] || fail "file rows: $files"
[[ "$(sql "SELECT preview FROM items WHERE kind = 3")" == "two.txt" ]] || fail "file preview"
pass "file list recorded"

kill -TERM "$PID"
wait_exit "$PID" 60
[[ "$EXIT_RC" == 0 ]] || fail "shut-down exited with $EXIT_RC"
echo "media_e2e: all checks passed"
