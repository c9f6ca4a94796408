#!/usr/bin/env bash
# Where the pages' web data and caches go, for the real program on a private X server and session
# bus with a fresh home: an installation keeps them inside its own data folder ("web") and its own
# cache folder ($XDG_CACHE_HOME/<identifier>/web), both 0700, and nothing appears in a folder named
# after the program ($XDG_DATA_HOME/zorvane, $XDG_CACHE_HOME/zorvane). Two installations, in turn:
# the default one and one under its own ZORVANE_DATA_DIR. Every wait is a bounded poll.
# Usage: web_data_e2e.sh zorvane
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  # shellcheck source=x_session.sh
  source "$(dirname "$0")/x_session.sh"
  run_session_script "$0" web_data_e2e Xvfb dbus-run-session gnome-keyring-daemon stat -- "$(realpath "$1")"
fi

ZORVANE="$2" T="$3"
HERE="$(dirname "$(realpath "$0")")"
# shellcheck source=/dev/null
source "$HERE/x_session.sh"
APP=""
fail() {
  echo "web_data_e2e: FAIL: $*"
  kill_children "$APP"
  (cd "$T" && find . -path ./home/.local/share/keyrings -prune -o -print | sort | head -200)
  for f in "$T"/*.log "$T"/logs*/zorvane.log; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
nonempty() { [[ -d "$1" && -n "$(ls -A "$1" 2>/dev/null)" ]]; }
private_dir() { [[ -d "$1" && "$(stat -c %a "$1")" == "700" ]]; }

# name | ZORVANE_DATA_DIR (empty: the default installation) | its data folder | its cache folder
# (a glob: the identifier of an override ends in a hash of its path)
cases=(
  "default||home/.local/share/com.vantero.zorvane|home/.cache/com.vantero.zorvane"
  "override|$T/own-data|own-data|home/.cache/com.vantero.zorvane.*"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name override data cache <<<"$c"
  rm -rf "$T/home"
  private_home "$T"
  start_unlocked_keyring
  if [[ -n "$override" ]]; then export ZORVANE_DATA_DIR="$override"; fi
  export ZORVANE_LOG_DIR="$T/logs-$name"
  "$ZORVANE" --autostart >"$T/$name.log" 2>&1 &
  APP=$!
  wait_for "$name: the pages' web data in $data/web" 90 nonempty "$T/$data/web"
  # The network process writes its stores a little after the pages load: give it the time to put
  # anything in a wrong place too.
  sleep 2
  kill -TERM "$APP"
  wait_exit "$APP" 30
  APP=""
  for wrong in home/.local/share/zorvane home/.cache/zorvane; do
    [[ ! -e "$T/$wrong" ]] || fail "$name: the web engine wrote into $wrong"
  done
  private_dir "$T/$data/web" || fail "$name: $data/web is not a private folder"
  # shellcheck disable=SC2206
  found=($T/$cache/web)
  [[ ${#found[@]} -eq 1 ]] && private_dir "${found[0]}" || fail "$name: no private cache folder $cache/web"
  echo "web_data_e2e: ok: $name keeps its web data in $data/web and its cache in ${found[0]#"$T/"}"
  unset ZORVANE_DATA_DIR
done
