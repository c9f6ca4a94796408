#!/usr/bin/env bash
# The LAN join test bed: a host in one network namespace and devices in no group in another,
# joined by a bridge in a third. Each device finds the host in its nearby-host list (fed by the
# test in place of the mDNS browse) and asks to join over real TLS: an approval that pairs on the
# same link, a refusal that keeps the device out, a request nobody answers, and a cancel while the
# verify code is shown. Nothing is changed outside the namespaces.
#
# Usage: lan-join.sh <lan_node binary>. Needs root; exits 77 (skipped) when namespaces cannot be
# made.
set -u
tool=$1
tag=$$
a=zvj-a-$tag
b=zvj-b-$tag
br=zvj-br-$tag
work=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "$a" "$b" "$br"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

if ! ip netns add "$br" 2>/dev/null; then
  echo "skipped: network namespaces are not available here (needs root and iproute2)"
  exit 77
fi

# shellcheck source=node-bed.sh
source "$(dirname "$0")/node-bed.sh"
bed_network "$br" zjbr0 zj zk 10.231.27 "$a" "$b"
failures=0
# pending: the host's one pending request as "<id>:<verify code>", once there is one (10 s).
pending() {
  local got=none
  for _ in $(seq 50); do
    got=$(ask A requests)
    [ "$got" != none ] && break
    sleep 0.2
  done
  echo "$got"
}

start A "$a" 01HAAAAAAAAAAAAAAAAAAAAAAA 10.231.27.1 7600
start J "$b" 01HJJJJJJJJJJJJJJJJJJJJJJJ 10.231.27.2 7600
start K "$b" 01HKKKKKKKKKKKKKKKKKKKKKKK 10.231.27.2 7601
start L "$b" 01HMMMMMMMMMMMMMMMMMMMMMMM 10.231.27.2 7602
start M "$b" 01HNNNNNNNNNNNNNNNNNNNNNNN 10.231.27.2 7603
for name in A J K L M; do
  for _ in $(seq 100); do grep -q "^0 ready" "${out_of[$name]}" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q "^0 ready" "${out_of[$name]}"; then
    echo "FAIL: node $name did not start: $(cat "$work/$name.err")"
    exit 1
  fi
done
read -r A_ID _ <<<"$(ask A id)"
expect "A creates the group" "$(ask A create)" ok
for name in J K L M; do
  ask "$name" pairing-config 200 3000 >/dev/null
  expect "$name sees the host nearby" "$(ask "$name" nearby "$A_ID" 10.231.27.1 7600 Desk)" ok
done

# Approval: both screens show the same four digits, the user approves on the host, and J pairs
# on the same link.
run=$(ask J join-host "$A_ID")
request=$(pending)
eventually "J shows the host's verify code" "${request#*:}" 10 J verify "$run"
expect "the verify code is four digits" "$([[ "${request#*:}" =~ ^[0-9]{4}$ ]] && echo yes)" yes
expect "A approves J" "$(ask A respond "${request%%:*}" yes)" ok
eventually "J's join is done" "done - node" 20 J status "$run"
expect "both rosters list the same members" "$(ask J members)" "$(ask A members)"
expect "equal LAN hash keys" "$(ask J hashkey)" "$(ask A hashkey)"
expect "no request is left pending" "$(ask A requests)" none
ask J ingest "copied on J after joining" >/dev/null
eventually "J's copy is stored on A" yes 15 A has "copied on J after joining"

# Refusal: K fails as rejected, and asking again at once is refused before any code is shown.
run=$(ask K join-host "$A_ID")
request=$(pending)
expect "A refuses K" "$(ask A respond "${request%%:*}" no)" ok
eventually "K's join is rejected" "failed Rejected Desk" 10 K status "$run"
run=$(ask K join-host "$A_ID")
eventually "K asking again is rejected at once" "failed Rejected Desk" 10 K status "$run"
expect "K was shown no code the second time" "$(ask K verify "$run")" -
expect "K is not a member" "$(ask A members | grep -c "$(ask K id | cut -d' ' -f1)")" 0

# Nobody answers: the host expires the request (its lifetime shortened to 2 s).
expect "A waits 2 s for answers" "$(ask A join-config 2000)" ok
run=$(ask L join-host "$A_ID")
request=$(pending)
eventually "L's join expires" "failed Expired Desk" 10 L status "$run"
expect "the expired request is gone" "$(ask A requests)" none
ask A join-config 120000 >/dev/null

# A cancel while the code is shown: the host forgets the request at once.
run=$(ask M join-host "$A_ID")
request=$(pending)
eventually "M shows its verify code" "${request#*:}" 10 M verify "$run"
expect "M cancels" "$(ask M cancel "$run")" ok
eventually "M's join is cancelled" "failed Cancelled Desk" 5 M status "$run"
eventually "the host no longer lists M's request" none 5 A requests

for name in A J K L M; do echo "0 quit" >&"${fd_of[$name]}"; done
if [ "$failures" -ne 0 ]; then
  for name in A J K L M; do echo "--- $name stderr"; tail -5 "$work/$name.err"; done
  exit 1
fi
echo "all lan-join checks passed"
