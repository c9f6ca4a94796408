#!/usr/bin/env bash
# The page bridge in a real WebKitGTK window on a private X server and session bus: get_locale
# round trips from the page and 50 thumbnails through the media scheme (see
# desktop/tools/webview_bench.cpp). Build first (the release preset leaves the test pages out):
#   cmake --preset test && cmake --build --preset test --target zorvane-webview-bench
#   bench/webview_page.sh build/test/desktop/zorvane-webview-bench
set -euo pipefail
here="$(dirname "$(realpath "$0")")"
# shellcheck source=../desktop/e2e/x_session.sh
source "$here/../desktop/e2e/x_session.sh"
if [[ "${1:-}" != "--inner" ]]; then
  run_session_script "$0" webview-bench Xvfb dbus-run-session -- "$(realpath "$1")"
fi
program="$2" dir="$3"
private_home "$dir"
timeout 180 "$program" "$dir/data"
