#!/usr/bin/env bash
# Runs a test's command with a home folder of its own: HOME and the XDG folders point into a fresh
# temporary folder, removed afterwards, so what browsers, GTK and dconf keep (caches, local storage,
# settings) never lands in the user's home. The desktop's end-to-end scripts do the same through
# private_home (desktop/e2e/x_session.sh).
#   private_home.sh COMMAND [ARGS...]
set -euo pipefail
home_root=$(mktemp -d "${TMPDIR:-/tmp}/zorvane-home.XXXXXX")
trap 'rm -rf "$home_root"' EXIT
export HOME="$home_root/home" XDG_CONFIG_HOME="$home_root/home/.config"
export XDG_DATA_HOME="$home_root/home/.local/share" XDG_CACHE_HOME="$home_root/home/.cache"
export XDG_STATE_HOME="$home_root/home/.local/state"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
"$@"
