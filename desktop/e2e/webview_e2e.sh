#!/usr/bin/env bash
# The page bridge in real WebKitGTK windows on a private X server and session bus, once in each UI
# language, drawn without GL as where no GPU exists; the panel's screenshot of the English run is
# kept as build/.../webview_e2e.png. Then a thumbnail request still unanswered when the loop ends.
# Usage: webview_e2e.sh /path/to/zorvane-webview-test SCREENSHOT.png
set -euo pipefail
here="$(dirname "$(realpath "$0")")"
# shellcheck source=x_session.sh
source "$here/x_session.sh"
if [[ "${1:-}" != "--inner" ]]; then
  run_session_script "$0" webview-e2e Xvfb dbus-run-session -- "$(realpath "$1")" "$(realpath -m "$2")"
fi
program="$2" screenshot="$3" dir="$4"
private_home "$dir"
for locale in en_US.UTF-8 zh_CN.UTF-8; do
  shot="$screenshot"
  [[ "$locale" == en_* ]] || shot="$dir/zh.png"
  ZORVANE_WEBVIEW_ACCELERATION=never ZORVANE_LOCALE="$locale" timeout 60 "$program" "$dir/data-$locale" "$shot"
done
# A thumbnail request the loop's end leaves unanswered, answered afterwards from another thread.
timeout 60 "$program" --unanswered "$dir/data-unanswered"
