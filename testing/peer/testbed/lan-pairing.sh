#!/usr/bin/env bash
# The LAN pairing test bed: two network namespaces (a, b) joined by a bridge in a third, with
# nodes in each, paired by code over real TLS: the code shown on the host or on the new device, as
# a link (dialled directly) or as a bare code found through an advertisement; a wrong code; a lost
# confirmation; a link cut with nftables after the reveal; an advertiser nobody can reach. Nothing
# is changed outside the namespaces.
#
# Usage: lan-pairing.sh <lan_node binary>. Needs root; exits 77 (skipped) when namespaces cannot
# be made.
set -u
tool=$1
tag=$$
a=zvp-a-$tag
b=zvp-b-$tag
br=zvp-br-$tag
work=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "$a" "$b" "$br"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

if ! command -v nft >/dev/null || ! ip netns add "$br" 2>/dev/null; then
  echo "skipped: network namespaces or nftables are not available here (needs root, iproute2 and nftables)"
  exit 77
fi

# shellcheck source=node-bed.sh
source "$(dirname "$0")/node-bed.sh"
bed_network "$br" zpbr0 zq zr 10.231.26 "$a" "$b"
failures=0
# paired <what> <host> <host run> <new> <new run>: both runs done, one roster, one hash key.
paired() {
  local what=$1 h=$2 hr=$3 nw=$4 nr=$5
  eventually "$what: the new device's run is done" "done - node" 20 "$nw" status "$nr"
  eventually "$what: the host's run is done" "done - node" 20 "$h" status "$hr"
  expect "$what: both rosters list the same members" "$(ask "$nw" members)" "$(ask "$h" members)"
  expect "$what: equal LAN hash keys" "$(ask "$nw" hashkey)" "$(ask "$h" hashkey)"
}

start A "$a" 01HAAAAAAAAAAAAAAAAAAAAAAA 10.231.26.1 7600
start B "$b" 01HBBBBBBBBBBBBBBBBBBBBBBB 10.231.26.2 7600
start C "$b" 01HCCCCCCCCCCCCCCCCCCCCCCC 10.231.26.2 7601
start D "$b" 01HDDDDDDDDDDDDDDDDDDDDDDD 10.231.26.2 7602
start E "$b" 01HEEEEEEEEEEEEEEEEEEEEEEE 10.231.26.2 7603
start F "$b" 01HFFFFFFFFFFFFFFFFFFFFFFF 10.231.26.2 7604
for name in A B C D E F; do
  for _ in $(seq 100); do grep -q "^0 ready" "${out_of[$name]}" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q "^0 ready" "${out_of[$name]}"; then
    echo "FAIL: node $name did not start: $(cat "$work/$name.err")"
    exit 1
  fi
done
for name in A B C D E F; do ask "$name" pairing-config 200 3000 >/dev/null; done
read -r A_ID _ <<<"$(ask A id)"
read -r B_ID _ <<<"$(ask B id)"
read -r C_ID _ <<<"$(ask C id)"
expect "A creates the group" "$(ask A create)" ok

# The code shown on the host, entered on B as the link (dialled at once).
ask B ingest "copied on B before pairing" >/dev/null
read -r code1 session1 link1 <<<"$(ask A show h1)"
expect "B enters A's link" "$(ask B enter n1 "$link1")" ok
paired "host shows" A h1 B n1
expect "B's members are A and B" "$(ask B members)" "$(printf '%s\n' "$A_ID" "$B_ID" | sort | paste -sd,)"
ops=$(ask B ops)
expect "B's op log is seeded ($ops)" "$([ "$ops" -ge 1 ] 2>/dev/null && echo yes)" yes
ask A ingest "copied on A after pairing" >/dev/null
eventually "A's copy is stored on B" yes 15 B has "copied on A after pairing"

# The code shown on the new device C, typed on the host as a bare code; the advertisement is seen.
read -r code2 session2 link2 <<<"$(ask C show n2)"
expect "A enters C's bare code" "$(ask A enter h2 "$code2")" ok
expect "A dials the advertiser it saw" "$(ask A seen "$session2" 10.231.26.2 7601 "$C_ID")" dialling
expect "the same address is dialled once" "$(ask A seen "$session2" 10.231.26.2 7601 "$C_ID")" none
paired "new device shows" A h2 C n2
ask C ingest "copied on C after pairing" >/dev/null
eventually "C's copy is stored on A" yes 15 A has "copied on C after pairing"

# A wrong code: the session it names is unknown to A, and D's direct run ends with it.
read -r code3 session3 link3 <<<"$(ask A show h3)"
wrong="${code3:0:11}$([ "${code3:11:1}" == 2 ] && echo 3 || echo 2)"
expect "D enters the wrong code's link" "$(ask D enter n3 "${link3/"#$code3"/"#$wrong"}")" ok
eventually "D's run fails as a wrong code" "failed WrongCode -" 20 D status n3
expect "A still waits for its peer" "$(ask A status h3)" "waiting_peer - -"

# A lost confirmation: E shows a code as a new device that never confirms; A sends the same
# delivery three times in all, then fails and takes E out again.
read -r code4 session4 link4 <<<"$(ask E show n4)"
expect "E stops confirming" "$(ask E silent "$code4")" ok
expect "A enters E's link" "$(ask A enter h4 "$link4")" ok
eventually "A's run fails as a lost delivery" "failed DeliveryFailed silent" 30 A status h4
expect "E got the same delivery three times" "$(ask E deliveries)" "3 same"
expect "E is not a member of A's group" "$(ask A members | grep -c "$(ask E id | cut -d' ' -f1)")" 0

# A link cut after the reveal: the first connection on which A sends a large packet (the
# delivery) is marked and dropped for good; F dials again and resumes with the delivery.
ip netns exec "$a" nft -f - <<NFT
table inet zvcut {
  chain out {
    type filter hook output priority 0;
    ct mark 1 drop;
    ip daddr 10.231.26.2 tcp sport 7600 ip length > 1450 ct mark set 1 counter drop;
  }
  chain in {
    type filter hook input priority 0;
    ct mark 1 drop;
  }
}
NFT
read -r code5 session5 link5 <<<"$(ask A show h5)"
expect "F enters A's link" "$(ask F enter n5 "$link5")" ok
cut=no
for _ in $(seq 200); do
  if ip netns exec "$a" nft list chain inet zvcut out | grep -q "packets [1-9]"; then cut=yes; break; fi
  sleep 0.05
done
expect "the delivery's connection was cut" "$cut" yes
# Only the marked connection stays cut.
ip netns exec "$a" nft delete rule inet zvcut out handle \
  "$(ip netns exec "$a" nft -a list chain inet zvcut out | sed -n 's/.*ct mark set.*handle \([0-9]*\)$/\1/p')"
paired "cut after the reveal" A h5 F n5
ip netns exec "$a" nft delete table inet zvcut

# An advertiser nobody answers: four dials with pauses of 1, 2 and 4 back-off units between them
# (0.2 s each here), then the run fails as network.
unreachable=${link3/10.231.26.1%3A7600/10.231.26.1%3A7699}
t0=$(date +%s%N)
expect "D enters a link to a port nobody listens on" "$(ask D enter n6 "$unreachable")" ok
eventually "D's run fails as network" "failed Network -" 20 D status n6
took=$(( ($(date +%s%N) - t0) / 1000000 ))
expect "the dials were spread over at least 1.4 s ($took ms)" "$([ "$took" -ge 1400 ] && echo yes)" yes

for name in A B C D E F; do echo "0 quit" >&"${fd_of[$name]}"; done
if [ "$failures" -ne 0 ]; then
  for name in A B C D E F; do echo "--- $name stderr"; tail -5 "$work/$name.err"; done
  exit 1
fi
echo "all lan-pairing checks passed"
