#!/usr/bin/env bash
# The real program on a history file it cannot open, read or write, on a private X server and
# session bus: one row per kind of broken file, each made from a seeded history of 3,000 items
# (checkpointed into its main file) in a data folder of its own. For every row start-up must
#   - end with code 1 once its error dialog (titled "Zorvane") is dismissed;
#   - have shown, in the UI's language, a dialog that names the history file, keeps the store's
#     own error text, says what the user can do and names the log; the log keeps what the dialog
#     said. For a file the program may not read or write (mode 000, another owner, read-only) the
#     advice is to check the file's owner and permissions; for any other it is both of: free space;
#     move the file aside, keeping it, to start with an empty history;
#   - log the failure with the history file named;
#   - leave the file byte for byte as the row made it: nothing is repaired, deleted or replaced.
# A file of mode 000 is readable by root, who runs these tests in CI: for root the program of those
# rows runs without the capabilities that pass over a file's permissions (setpriv), as a user's
# program runs; the row of another owner needs root to make its file and is left out otherwise.
# The row "a folder in its place" is a file that cannot be opened whatever the permissions. The full disk
# is a small tmpfs filled to the last byte, mounted in a mount namespace of the program's own
# (root only; the row is left out otherwise and says so).
# Every wait is bounded. Usage: startup_errors_e2e.sh en|zh-CN /path/to/zorvane /path/to/zorvane_seed_history
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" "startup_errors_$1" Xvfb dbus-run-session xdotool sqlite3 dd cmp gnome-keyring-daemon \
    -- "$1" "$(realpath "$2")" "$(realpath "$3")"
fi

UI="$2" ZORVANE="$3" SEED="$4" T="$5"
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
program_session "$UI"

NAME="startup_errors_e2e[$UI]"
ROW=""
fail() {
  echo "$NAME: FAIL${ROW:+ ($ROW)}: $*"
  for f in "$T"/row-*/logs/zorvane.log "$T"/row-*/program.err; do [[ -f "$f" ]] && { echo "--- $f"; tail -n 40 "$f"; }; done
  exit 1
}
pass() { echo "$NAME: ok: $*"; }

# ---- The seeded history every row starts from.
"$SEED" "$T/seed" 3000 >/dev/null || fail "seeding the history"
SEEDED="$T/seed/zorvane.db"
timeout 10 sqlite3 -batch "$SEEDED" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null || fail "checkpointing the seeded history"
PAGE_SIZE="$(timeout 10 sqlite3 -readonly -batch -noheader "$SEEDED" 'PRAGMA page_size')"

# Each row makes the history file $1 from the seeded one.
not_a_database() { yes 'not a history' | head -c 16384 >"$1" || true; }
mode_000() { cp "$SEEDED" "$1" && chmod 000 "$1"; }
another_owner() { cp "$SEEDED" "$1" && chmod 600 "$1" && chown nobody "$1"; }
read_only() { cp "$SEEDED" "$1" && chmod 444 "$1"; }
folder_in_its_place() { mkdir -p "$1/inside"; }
truncated() { cp "$SEEDED" "$1" && truncate -s $((PAGE_SIZE * 2)) "$1"; }
damaged_page_1() {
  # Past the 100-byte file header: the schema's page itself.
  cp "$SEEDED" "$1" && dd if=/dev/urandom of="$1" bs=1 seek=100 count=$((PAGE_SIZE - 100)) conv=notrunc status=none
}

# The text the dialog must show for history file $1, store error $2, log file $3 and advice $4
# ("unusable" or "no_access").
expected_dialog() {
  if [[ "$UI" == en ]]; then
    printf '%s\n' "Zorvane could not start" "Zorvane cannot open, read or write its history file $1." "" "$2" "" "What you can do:"
    if [[ "$4" == no_access ]]; then
      printf '%s\n' "- Zorvane may not read or write the file. Check its owner and its permissions (and those of zorvane.db-wal and zorvane.db-shm beside it, if they are there): they must be yours, and you must be able to read and write them; then start Zorvane again."
    else
      printf '%s\n' "- If the disk is full, free some space, then try again." \
        "- To start with an empty history, quit Zorvane and move the file (with zorvane.db-wal and zorvane.db-shm beside it, if they are there) into another folder, keeping it; then start Zorvane again."
    fi
    printf '%s\n' "" "Log file: $3"
  else
    printf '%s\n' "Zorvane 无法启动" "Zorvane 无法打开、读取或写入历史文件 $1。" "" "$2" "" "您可以："
    if [[ "$4" == no_access ]]; then
      printf '%s\n' "- Zorvane 没有读取或写入该文件的权限。请检查它（以及旁边的 zorvane.db-wal 和 zorvane.db-shm，如果有）的权限和所有者：它们应属于您，并且您可以读写；然后重新启动 Zorvane。"
    else
      printf '%s\n' "- 如果磁盘已满，请释放一些空间，然后重试。" \
        "- 如要以空的历史记录启动，请退出 Zorvane，把该文件（连同旁边的 zorvane.db-wal 和 zorvane.db-shm，如果有）移到另一个文件夹并保留，然后重新启动 Zorvane。"
    fi
    printf '%s\n' "" "日志文件：$3"
  fi
}

# What the log says the dialog showed: the lines from "showing the start-up error: " to the next
# line of the log.
shown_dialog() {
  awk 'found && /^\[[0-9]+\] \[/ { exit } found { print } index($0, "] [INFO] showing the start-up error: ") {
         found = 1; sub(/^.*\] \[INFO\] showing the start-up error: /, ""); print }' "$1"
}

# Runs "$@" (the program, or what starts it) with the row's folders; waits for the dialog, reads
# it, dismisses it with Escape and checks the whole road. $1: the row's folder; $2: the store's
# error the dialog and the log must keep; $3: the advice it must give (see expected_dialog).
run_row() {
  local dir="$1" error="$2" advice="$3"
  shift 3
  local file log
  file="$(realpath "$dir/data")/zorvane.db"
  log="$(realpath "$dir")/logs/zorvane.log"
  ZORVANE_DATA_DIR="$dir/data" ZORVANE_LOG_DIR="$dir/logs" "$@" >"$dir/program.out" 2>"$dir/program.err" &
  local pid=$!
  wait_fatal_dialog "$pid"
  local want got
  want="$(expected_dialog "$file" "$error" "$log" "$advice")"
  got="$(shown_dialog "$log")"
  xdotool windowfocus --sync "$FATAL_DIALOG" key Escape
  wait_exit "$pid" 30
  [[ "$EXIT_RC" == 1 ]] || fail "start-up exited with $EXIT_RC"
  [[ "$got" == "$want" ]] || fail "the dialog said:
$got
--- instead of:
$want"
  logged "$log" "[ERROR] start-up failed: $error (history file $file)" || fail "the log does not name the file"
  grep -qxF "zorvane: start-up failed: $error (history file $file)" "$dir/program.err" || fail "no such line on standard error"
  echo "$NAME: [$ROW] the dialog said:"
  sed 's/^/    /' <<<"$got"
}

# ---- One row per broken file: name | what makes it | the store's error it meets | the advice. (A
# damaged page under the settings does not stop the start: damaged_history_e2e.sh kv_page.)
ROWS=(
  "not a database|not_a_database|Core::open failed: database error: file is not a database|unusable"
  "mode 000|mode_000|Core::open failed: database error: unable to open database file|no_access"
  "another owner|another_owner|Core::open failed: database error: unable to open database file|no_access"
  "read-only|read_only|Core::open failed: database error: attempt to write a readonly database|no_access"
  "a folder in its place|folder_in_its_place|Core::open failed: database error: unable to open database file|unusable"
  "truncated to two pages|truncated|Core::open failed: database error: database disk image is malformed|unusable"
  "a damaged page 1|damaged_page_1|Core::open failed: database error: database disk image is malformed|unusable"
)
# Runs what follows it without the capabilities that pass over a file's permissions.
NO_DAC_OVERRIDE=(setpriv --bounding-set -dac_override,-dac_read_search --inh-caps -dac_override,-dac_read_search --)
n=0
for row in "${ROWS[@]}"; do
  IFS='|' read -r ROW make error advice <<<"$row"
  n=$((n + 1))
  run=("$ZORVANE")
  if [[ "$advice" == no_access ]]; then
    probe="$T/access-probe"
    rm -f "$probe"
    : >"$probe" && chmod 000 "$probe"
    if [[ "$make" == another_owner ]] && [[ "$(id -u)" != 0 ]]; then
      echo "$NAME: [$ROW] left out: only root makes a file of another owner"
      continue
    elif ! cat "$probe" >/dev/null 2>&1; then
      :
    elif command -v setpriv >/dev/null && ! "${NO_DAC_OVERRIDE[@]}" cat "$probe" >/dev/null 2>&1; then
      run=("${NO_DAC_OVERRIDE[@]}" "$ZORVANE")
    else
      echo "$NAME: [$ROW] left out: this user ($(id -un)) reads a mode 000 file, also through setpriv"
      continue
    fi
  fi
  dir="$T/row-$n"
  mkdir -p "$dir/data"
  "$make" "$dir/data/zorvane.db"
  owner="$(stat -c %U "$dir/data/zorvane.db")"
  [[ -d "$dir/data/zorvane.db" ]] || cp "$dir/data/zorvane.db" "$dir/made.db" 2>/dev/null || cp "$SEEDED" "$dir/made.db"
  run_row "$dir" "$error" "$advice" "${run[@]}"
  if [[ -f "$dir/made.db" ]]; then
    # The program only ever drops a data file's group and other bits; the mode 000 row's file is
    # made readable again by the test, for the comparison, once the program has ended.
    if [[ "$make" == mode_000 ]]; then
      [[ "$(stat -c %a "$dir/data/zorvane.db")" == 0 ]] || fail "the mode 000 file's mode changed"
      chmod u+r "$dir/data/zorvane.db" "$dir/made.db"
    fi
    [[ "$(stat -c %U "$dir/data/zorvane.db")" == "$owner" ]] || fail "the file's owner changed"
    cmp -s "$dir/made.db" "$dir/data/zorvane.db" || fail "the history file changed"
  fi
  [[ ! -d "$dir/data/zorvane.db" ]] || [[ -d "$dir/data/zorvane.db/inside" ]] || fail "the folder in its place changed"
  pass "$ROW"
done

# ---- The disk is full at start: the seeded history on a tmpfs with no byte left, in a mount
# namespace of the program's own, compared with the seeded file before the namespace goes.
ROW="a full disk"
if [[ "$(id -u)" == 0 ]] && unshare -m true 2>/dev/null; then
  dir="$T/row-full"
  mkdir -p "$dir/data"
  size=$(($(stat -c %s "$SEEDED") + 4 * PAGE_SIZE))
  cat >"$dir/full.sh" <<'EOF'
set -u
data="$1" seeded="$2" changed="$3"
shift 3
mount -t tmpfs -o size="$FULL_SIZE" tmpfs "$data" || exit 90
cp "$seeded" "$data/zorvane.db" || exit 91
dd if=/dev/zero of="$data/filler" bs=4096 status=none 2>/dev/null
dd if=/dev/zero of="$data/filler-tail" bs=1 status=none 2>/dev/null
rc=0
"$@" || rc=$?
cmp -s "$seeded" "$data/zorvane.db" || echo changed >"$changed"
exit "$rc"
EOF
  run_row "$dir" "Core::open failed: database error: disk I/O error" unusable \
    env FULL_SIZE="$size" unshare -m bash "$dir/full.sh" "$dir/data" "$SEEDED" "$dir/changed" "$ZORVANE"
  [[ ! -e "$dir/changed" ]] || fail "the history file changed"
  pass "$ROW"
else
  echo "$NAME: [$ROW] left out: needs root and a mount namespace"
fi
echo "$NAME: all checks passed"
