#!/usr/bin/env bash
# The command harness over a fresh data directory: one call per script line, each answered in
# turn, the events its windows receive, refusals and unknown names; a single call from the
# command line; bad usage.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The harness counts as a development build by a folder named "build" in its path: it runs from a
# link (or copy) in such a folder of its own, wherever the build tree is.
mkdir "$tmp/build"
harness=$tmp/build/$(basename "$1")
ln "$1" "$harness" 2>/dev/null || cp "$1" "$harness"
export ZORVANE_LOG_DIR=$tmp/logs
fail() { echo "ipc_harness_test: $*" >&2; echo "--- output:" >&2; cat "$tmp/out" >&2 || true; exit 1; }

cat > "$tmp/script" <<'LINES'
panel app_version {}
settings get_locale
panel schedule_delete {"ids":["a"],"delayMs":-1}
panel cancel_delete {"ids":["a","b"]}
onboarding get_settings {}
panel Get_locale {}
panel clear_history {}
panel paste {"id":"x","plain":true}
panel check_for_updates {}
settings update_status {}
panel media_states {"ids":[]}
settings peer_state {}
settings set_settings {"patch":{"maxItems":77,"deleteScope":"this_device"}}
settings set_settings {"patch":{"maxItems":"77"}}
panel query {"text":"","offset":0,"limit":50}
LINES
timeout 50 "$harness" --data-dir "$tmp/data" --script < "$tmp/script" > "$tmp/out" 2> "$tmp/err" || fail "exit $?"
grep -qx 'ok "0\.[0-9.]*"' "$tmp/out" || fail "app_version"
grep -Eqx 'ok "(en|zh-CN)"' "$tmp/out" || fail "get_locale"
grep -qxF 'err "invalid args `delayMs` for command `schedule_delete`: invalid value: integer `-1`, expected u64"' "$tmp/out" \
  || fail "refusal"
grep -qx 'ok 0' "$tmp/out" || fail "cancel_delete"
grep -qxF 'ok {"group":null,"problem":null}' "$tmp/out" || fail "peer_state outside a group"
# Run from the build tree the program is a development build: the updater never checks.
[ "$(grep -Ec '^ok \{"state":"unsupported","reason":"development_build","channel":"stable",' "$tmp/out")" = 2 ] \
  || fail "update status of a development build"
grep -q '^ok {"hotkey":"Ctrl+`","maxItems":10000,' "$tmp/out" || fail "get_settings"
grep -qxF 'ok null' "$tmp/out" || fail "set_settings"
grep -qF 'err "invalid args `patch` for command `set_settings`: invalid type: string \"77\", expected u32"' "$tmp/out" \
  || fail "set_settings refusal"
grep -q '^event panel settings_changed {"hotkey":"Ctrl+`","maxItems":77,.*"deleteScope":"this_device"' "$tmp/out" \
  || fail "settings_changed"
grep -qxF 'ok {"items":[],"total":0}' "$tmp/out" || fail "query"
grep -qxF 'err "Command Get_locale not found"' "$tmp/out" || fail "unknown name"
grep -qxF 'err {"kind":"cancelled"}' "$tmp/out" || fail "paste form"
grep -qxF 'ok {}' "$tmp/out" || fail "media_states"
[ "$(grep -Ec '^(ok|err) ' "$tmp/out")" = 15 ] || fail "one reply per line"
[ -f "$tmp/data/delete-scope-this-device" ] || fail "delete scope marker"
[ -d "$tmp/data" ] || fail "the data directory was not opened"
[ -n "$(ls -A "$tmp/logs")" ] || fail "no log in ZORVANE_LOG_DIR"

timeout 30 "$harness" --data-dir "$tmp/data" --window onboarding get_hotkey_error > "$tmp/out" 2>/dev/null || fail "single call"
# The launch sends its sync status to the windows meanwhile.
[ "$(grep -v "^event [a-z]* sync_status " "$tmp/out")" = "ok null" ] || fail "single call output"

# What set_settings stored is there for the next start.
timeout 30 "$harness" --data-dir "$tmp/data" get_settings > "$tmp/out" 2>/dev/null || fail "second start"
grep -q '"maxItems":77,' "$tmp/out" || fail "stored settings"
grep -q '"deleteScope":"this_device"' "$tmp/out" || fail "stored delete scope"

# A home whose desktop has written no user folders (no user-dirs.dirs, no Downloads folder): the
# export goes to ~/Downloads, made for the purpose and private to the user, and a save finds it.
[ ! -e "$XDG_CONFIG_HOME/user-dirs.dirs" ] && [ ! -e "$HOME/Downloads" ] || fail "run it with a fresh home (testing/private_home.sh)"
cat > "$tmp/downloads-script" <<'LINES'
settings export_history {"includeFiles":false,"stamp":"fresh home"}
panel save_to_downloads {"id":"none","stamp":"fresh home"}
LINES
timeout 50 "$harness" --data-dir "$tmp/downloads-data" --script < "$tmp/downloads-script" > "$tmp/out" 2> "$tmp/err" \
  || fail "exit $? on a home without user folders"
grep -qxF 'ok {"fileName":"Zorvane fresh home.zip","items":0,"unreadable":0}' "$tmp/out" || fail "export on a fresh home"
[ -f "$HOME/Downloads/Zorvane fresh home.zip" ] || fail "no archive in ~/Downloads"
[ "$(stat -c %a "$HOME/Downloads")" = 700 ] || fail "~/Downloads is not private"
# The save finds the folder too and goes on to the item (the script names none).
grep -qxF 'err {"code":"failed","message":"item not found: none"}' "$tmp/out" || fail "save to Downloads on a fresh home"

if "$harness" --script > /dev/null 2>&1; then fail "usage without --data-dir accepted"; fi
echo "ipc_harness_test: ok"
