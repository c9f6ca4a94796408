#!/usr/bin/env bash
# The LAN session test bed: three network namespaces (a, b, c) joined by a bridge in a fourth, a
# node in each (and a fourth node outside the group in c's namespace). The group is formed with
# the roster chain's own operations, then texts, pins, a partition and a removal are followed over
# real TLS sessions. Nothing is changed outside the namespaces.
#
# Usage: lan-session.sh <lan_node binary>. Needs root; exits 77 (skipped) when namespaces cannot
# be made.
set -u
tool=$1
tag=$$
a=zvs-a-$tag
b=zvs-b-$tag
c=zvs-c-$tag
br=zvs-br-$tag
work=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "$a" "$b" "$c" "$br"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

if ! command -v nft >/dev/null || ! ip netns add "$br" 2>/dev/null; then
  echo "skipped: network namespaces or nftables are not available here (needs root, iproute2 and nftables)"
  exit 77
fi

# shellcheck source=node-bed.sh
source "$(dirname "$0")/node-bed.sh"
bed_network "$br" zvbr0 zv zp 10.231.8 "$a" "$b" "$c"
failures=0

start A "$a" 01HAAAAAAAAAAAAAAAAAAAAAAA 10.231.8.1 7500
start B "$b" 01HBBBBBBBBBBBBBBBBBBBBBBB 10.231.8.2 7500
start C "$c" 01HCCCCCCCCCCCCCCCCCCCCCCC 10.231.8.3 7500
start D "$c" 01HDDDDDDDDDDDDDDDDDDDDDDD 10.231.8.3 7501
for name in A B C D; do
  for _ in $(seq 100); do grep -q "^0 ready" "${out_of[$name]}" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q "^0 ready" "${out_of[$name]}"; then
    echo "FAIL: node $name did not start: $(cat "$work/$name.err")"
    exit 1
  fi
done

read -r A_ID A_CERT <<<"$(ask A id)"
read -r B_ID B_CERT <<<"$(ask B id)"
read -r C_ID C_CERT <<<"$(ask C id)"
read -r D_ID D_CERT <<<"$(ask D id)"

# The group: A creates it and adds B and C; they join with A's versions.
expect "A creates the group" "$(ask A create)" ok
expect "A adds B" "$(ask A add "$B_CERT")" ok
expect "A adds C" "$(ask A add "$C_CERT")" ok
versions=$(ask A versions)
expect "B joins" "$(ask B join "$versions")" ok
expect "C joins" "$(ask C join "$versions")" ok

# B dials A, C dials only B: what A copies reaches C through B.
expect "B dials A" "$(ask B dial 10.231.8.1 7500 "$A_ID")" ok
expect "C dials B" "$(ask C dial 10.231.8.2 7500 "$B_ID")" ok
ask A ingest "copied on A first" >/dev/null
eventually "the text reaches B" yes 10 B has "copied on A first"
eventually "the text reaches C through B" yes 10 C has "copied on A first"
expect "A pins it" "$(ask A pin "copied on A first")" ok
eventually "the pin reaches C" yes 10 C pinned "copied on A first"
expect "A holds one session" "$(ask A sessions)" 1
# A delete on C, the end of the chain, reaches A through B.
ask A ingest "copied on A, deleted on C" >/dev/null
eventually "the text to delete reaches C" yes 10 C has "copied on A, deleted on C"
expect "C deletes it" "$(ask C delete "copied on A, deleted on C")" ok
eventually "the delete reaches B" no 10 B has "copied on A, deleted on C"
eventually "the delete reaches A through B" no 10 A has "copied on A, deleted on C"

# Blob links: B and C fetch a file A offers; neither link is counted as a session.
expect "A offers a file" "$(ask A offer img 600000)" ok
want_sum=$(python3 -c 'import hashlib; print(hashlib.sha256(bytes((i * 7) & 0xff for i in range(600000))).hexdigest())')
expect "B fetches it in three chunks" "$(ask B fetch 10.231.8.1 7500 "$A_ID" img)" "600000 3 $want_sum"
expect "C fetches it from A directly" "$(ask C fetch 10.231.8.1 7500 "$A_ID" img)" "600000 3 $want_sum"
expect "an unknown item is none" "$(ask B fetch 10.231.8.1 7500 "$A_ID" other)" none
expect "A still holds one session" "$(ask A sessions)" 1

# A group version made by the host reaches every member.
ask A add "$D_CERT" >/dev/null
eventually "C learns A's newer roster through B" "$(ask A head)" 10 C head

# A partition between A and B: the session times out; copies on both sides wait and then heal.
ip netns exec "$a" nft -f - <<NFT
table inet zvpart {
  chain in {
    type filter hook input priority 0;
    ip saddr 10.231.8.2 drop;
  }
  chain out {
    type filter hook output priority 0;
    ip daddr 10.231.8.2 drop;
  }
}
NFT
ask A ingest "copied on A while apart" >/dev/null
ask B ingest "copied on B while apart" >/dev/null
eventually "the silent session ends" no 15 A connected "$B_ID"
expect "nothing crossed the partition" "$(ask B has "copied on A while apart")" no
ip netns exec "$a" nft delete table inet zvpart
eventually "B dials A again" ok 15 B dial 10.231.8.1 7500 "$A_ID"
eventually "A's copy reaches B after the partition" yes 10 B has "copied on A while apart"
eventually "B's copy reaches A after the partition" yes 10 A has "copied on B while apart"
eventually "and C" yes 10 C has "copied on A while apart"

# A device outside the group never gets a session: D runs a group of its own naming A.
expect "D creates its own group" "$(ask D create)" ok
ask D add "$A_CERT" >/dev/null
ask D dial 10.231.8.1 7500 "$A_ID" >/dev/null
sleep 1
expect "A has no session with D" "$(ask A connected "$D_ID")" no

# A removes C: C is given the versions up to its removal (through B) and knows it is out.
expect "A removes C" "$(ask A remove "$C_ID")" ok
eventually "C learns it was removed" yes 15 C removed
eventually "B ends its session with C" no 15 B connected "$C_ID"
got=$(ask C fetch 10.231.8.1 7500 "$A_ID" img)
expect "C can no longer fetch from A ($got)" "$([[ $got == 600000* ]] && echo yes || echo no)" no

# Pausing on B ends its session at the next store job.
expect "B pauses" "$(ask B pause)" ok
ask B ingest "copied on B while paused" >/dev/null
eventually "A's session with B ends" no 10 A connected "$B_ID"

for name in A B C D; do echo "0 quit" >&"${fd_of[$name]}"; done
if [ "$failures" -ne 0 ]; then
  for name in A B C D; do echo "--- $name stderr"; tail -5 "$work/$name.err"; done
  exit 1
fi
echo "all lan-session checks passed"
