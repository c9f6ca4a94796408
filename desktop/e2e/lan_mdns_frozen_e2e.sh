#!/usr/bin/env bash
# Two real programs in LAN sync whose mDNS daemon stops answering: lan_two_programs_e2e.sh pairs A
# and B (each in network namespaces of its own with its own avahi daemon and system bus), starts
# the programs and sees a copy reach B; then A's avahi-daemon is frozen with SIGSTOP:
#   - copies on A are recorded and reach B over the open session, and a second launch (--toggle)
#     shows A's panel;
#   - SIGTERM ends A's program within 1 s, exit code 0;
#   - A's command harness, started with the daemon still frozen: the group command
#     peer_retry_listen and the join scan answer within their bounds with the error naming the
#     mDNS daemon, and the pairing command peer_pairing_show answers with a code;
#   - the daemon stays frozen until the advertiser's call fails at D-Bus's 25 s reply time-out,
#     logged as the mDNS daemon not answering; after SIGCONT, avahi-browse on B sees A's advert
#     again, with the pairing session shown meanwhile, without another command.
# The quit and command times are printed as measured. Needs root (namespaces).
# Usage: lan_mdns_frozen_e2e.sh zorvane zorvane-ipc
set -euo pipefail
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  exec bash "$(dirname "$(realpath "$0")")/lan_two_programs_e2e.sh" --then "$(realpath "$0")" "$@"
fi

# ---- sourced by lan_two_programs_e2e.sh before its devices start.
NAME=lan_mdns_frozen_e2e
command -v avahi-browse >/dev/null || { echo "$NAME: missing avahi-browse (scripts/setup installs it)"; exit 1; }
# The sanitizer build's leak check alone takes about a second at exit: the quit is timed without
# it (the other LAN tests keep it).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# Bounds with margin for a loaded machine (the times are printed as measured).
QUIT_LIMIT_MS=1000
COMMAND_LIMIT_MS=5000

now_ms() { date +%s%3N; }
# Whether the process has ended (a zombie until its parent, the device's loop, collects it).
ended() {
  local state
  state="$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null || true)"
  [[ -z "$state" || "$state" == Z ]]
}
# A's service as avahi-browse on B resolves it (parsable lines: "=;iface;IPv4;name;type;domain;
# host;address;port;txt"), with a TXT entry matching $1.
seen_on_b() {
  in_session b "timeout 10 avahi-browse --resolve --parsable --terminate _zorvane._tcp 2>/dev/null || true" |
    grep -E "^=;[^;]*;IPv4;[^;]*;_zorvane._tcp;local;[^;]*;${IP_OF[a]};47321;" | grep -qE "$1"
}
# Without a window manager the shown panel loses the focus, and hides, at once: its log line tells.
panel_shows() { grep -cF "[INFO] hotkey: panel shown" "$(log_of a logs)" || true; }
more_panel_shows() { (($(panel_shows) > $1)); }
# One harness call on A, timed: its reply in REPLY, its time in ELAPSED (ms), within the limit.
timed_call() {
  local start
  start="$(now_ms)"
  REPLY="$(call a "$@")"
  ELAPSED=$(($(now_ms) - start))
  echo "$NAME: $1 answered after ${ELAPSED} ms with the daemon frozen: $REPLY"
  ((ELAPSED < COMMAND_LIMIT_MS)) || fail "$1 answered after ${ELAPSED} ms"
}

then_checks() {
  wait_for "A's advert on B" 30 seen_on_b '"v=2"'
  local avahi_a frozen_at pid start elapsed i text shows
  avahi_a="$(cat "$T/a/avahi/avahi.pid")"
  kill -STOP "$avahi_a"
  frozen_at=$SECONDS
  # So that a failure does not leave the daemon stopped for the cleanup.
  trap 'kill -CONT '"$avahi_a"' 2>/dev/null || true; cleanup' EXIT

  for i in 1 2 3; do
    text="copied on A with its mDNS daemon frozen $i $$-$RANDOM"
    in_session a "printf '%s' '$text' | xclip -selection clipboard -i >/dev/null 2>&1" >/dev/null
    wait_for "copy $i stored on A" 10 stored_text a "$text"
    wait_for "copy $i reaching B" 30 stored_text b "$text"
  done
  shows="$(panel_shows)"
  in_session a "ZORVANE_DATA_DIR='$T/a/data' ZORVANE_LOG_DIR='$T/a/logs' timeout 30 '$ZORVANE' --toggle >/dev/null 2>&1" >/dev/null
  wait_for "A's panel" 30 more_panel_shows "$shows"
  pass "with A's mDNS daemon frozen, copies on A are recorded and reach B, and the panel shows"

  pid="$(cat "$T/a/pid")"
  start="$(now_ms)"
  kill -TERM "$pid"
  until ended "$pid"; do
    elapsed=$(($(now_ms) - start))
    ((elapsed < 10000)) || { dump_stacks "$pid"; fail "A's program still running ${elapsed} ms after SIGTERM"; }
    sleep 0.01
  done
  elapsed=$(($(now_ms) - start))
  echo "$NAME: SIGTERM to exit ${elapsed} ms with the daemon frozen"
  ((elapsed < QUIT_LIMIT_MS)) || fail "A's program took ${elapsed} ms to quit with its mDNS daemon frozen"
  use a harness
  [[ "$(tail -n1 "$T/a/exit.txt")" == "program 0" ]] || fail "A's program ended with: $(tail -n1 "$T/a/exit.txt")"
  pass "SIGTERM ends A's program in ${elapsed} ms with its mDNS daemon frozen"

  # Opens A's group (and its advertiser's first calls to the daemon) before the timed calls.
  reply="$(call a peer_list_devices)"
  [[ "$reply" == ok\ * ]] || fail "peer_list_devices on A's harness: $reply"
  timed_call peer_retry_listen
  [[ "$REPLY" == 'err {"code":"lan_listen_failed","message":"the mDNS daemon did not answer"}' ]] ||
    fail "peer_retry_listen with the daemon frozen: $REPLY"
  timed_call peer_join_scan_start
  [[ "$REPLY" == 'err {"code":"unavailable","message":"the mDNS daemon did not answer"}' ]] ||
    fail "peer_join_scan_start with the daemon frozen: $REPLY"
  timed_call peer_pairing_show
  [[ "$(field "$REPLY" code)" =~ ^[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}$ ]] ||
    fail "peer_pairing_show with the daemon frozen: $REPLY"
  pass "with the daemon frozen the harness's commands answer within ${COMMAND_LIMIT_MS} ms"

  # The daemon stays frozen until the advertiser's first call has failed at D-Bus's reply time-out
  # (25 s), so that the advert comes back from a failure, not from a late answer.
  wait_for "the advertiser's failure naming the daemon" 60 logged "$(log_of a ipc-logs)" \
    "[WARN] peer: advertising failed: the mDNS daemon did not answer (avahi: "
  kill -CONT "$avahi_a"
  wait_for "A's advert with its pairing session on B" 90 seen_on_b '"s=[0-9a-fA-F]+"'
  pass "after $((SECONDS - frozen_at)) s frozen and SIGCONT, B sees A's advert with its pairing session again"

  use a none
  [[ "$(tail -n1 "$T/a/exit.txt")" == "harness 0" ]] || fail "A's harness ended with: $(tail -n1 "$T/a/exit.txt")"
  echo "$NAME: all checks passed"
}
