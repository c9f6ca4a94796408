#!/bin/sh
# Runs a command inside a private D-Bus session with its own gnome-keyring-daemon, in a throw-away
# home directory. The daemon creates the "login" keyring under a throw-away password (it refuses an
# empty one) and unlocks it, so that no prompt is needed. Used by the
# keyring tests only; the user's own keyring is never touched.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME/keyrings" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c 'printf "keyring-test" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
