#!/usr/bin/env bash
# The LAN link test bed: two network namespaces joined by a veth pair, each with its own private
# address (and, on the listener's side, one public address of its own), a listener in one and
# dialler processes in the other. nftables drop rules inside the listener's namespace show the
# connect and the handshake deadlines. Nothing is changed outside the two namespaces.
#
# Usage: lan-link.sh <lan_link binary>. Needs root; exits 77 (skipped) when namespaces cannot be made.
set -u
tool=$1
a=zvlink-a-$$
b=zvlink-b-$$
listener_pid=""
public_pid=""

cleanup() {
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null
  [ -n "$public_pid" ] && kill "$public_pid" 2>/dev/null
  ip netns del "$a" 2>/dev/null
  ip netns del "$b" 2>/dev/null
}
trap cleanup EXIT

if ! command -v nft >/dev/null || ! ip netns add "$a" 2>/dev/null; then
  echo "skipped: network namespaces or nftables are not available here (needs root, iproute2 and nftables)"
  exit 77
fi
ip netns add "$b" || exit 77

set -e
ip link add "veth-$$a" netns "$a" type veth peer name "veth-$$b" netns "$b"
ip -n "$a" addr add 10.231.7.1/24 dev "veth-$$a"
ip -n "$a" addr add 198.51.100.1/32 dev "veth-$$a"
ip -n "$b" addr add 10.231.7.2/24 dev "veth-$$b"
for ns in "$a" "$b"; do
  ip -n "$ns" link set lo up
done
ip -n "$a" link set "veth-$$a" up
ip -n "$b" link set "veth-$$b" up
ip -n "$b" route add 198.51.100.1/32 dev "veth-$$b"
set +e

out=$(mktemp)
pub=$(mktemp)
ip netns exec "$a" "$tool" listen 10.231.7.1 7400 >"$out" &
listener_pid=$!
ip netns exec "$a" "$tool" listen 198.51.100.1 7401 >"$pub" &
public_pid=$!
for _ in $(seq 50); do
  [ -s "$out" ] && [ -s "$pub" ] && break
  sleep 0.1
done
id=$(head -1 "$out")
pub_id=$(head -1 "$pub")
rm -f "$out" "$pub"
if [ ${#id} -ne 64 ] || [ ${#pub_id} -ne 64 ]; then
  echo "FAIL: the listeners did not start"
  exit 1
fi
other=$(printf '%s' "$id" | tr '0-9a-f' '1-9a-f0')

failures=0
# case name, expected text (a fixed substring of the dialler's one-line result), dialler arguments
check() {
  local name=$1 want=$2
  shift 2
  local got
  got=$(timeout 20 ip netns exec "$b" "$tool" dial "$@" 2>&1 | tail -1)
  if [[ "$got" == *"$want"* ]]; then
    echo "ok: $name: $got"
  else
    echo "FAIL: $name: wanted \"$want\", got \"$got\""
    failures=$((failures + 1))
  fi
}

check "pinned device links" "linked" 10.231.7.1 7400 "$id" 1000
check "another device id fails the handshake" "certificate verify failed" 10.231.7.1 7400 "$other" 1000

# Every packet to the listener is dropped: the connect never completes.
ip netns exec "$a" nft -f - <<NFT
table inet zvtest {
  chain input {
    type filter hook input priority 0;
    tcp dport 7400 drop
  }
}
NFT
check "connect deadline" "timed out" 10.231.7.1 7400 "$id" 1000
ip netns exec "$a" nft flush ruleset

# The TCP handshake passes but every packet that carries data is dropped: TLS never completes.
ip netns exec "$a" nft -f - <<NFT
table inet zvtest {
  chain input {
    type filter hook input priority 0;
    tcp dport 7400 ip length > 100 drop
  }
}
NFT
check "handshake deadline" "timed out" 10.231.7.1 7400 "$id" 1000
ip netns exec "$a" nft flush ruleset

# A listener whose own address is public closes the connection before TLS.
got=$(timeout 20 ip netns exec "$b" "$tool" dial 198.51.100.1 7401 "$pub_id" 1000 unchecked 2>&1 | tail -1)
if [ "$got" != "linked" ] && [[ "$got" != *"timed out"* ]]; then
  echo "ok: public local address refused: $got"
else
  echo "FAIL: public local address: got \"$got\""
  failures=$((failures + 1))
fi
# The dialler itself refuses a public address before connecting.
check "dialler refuses a public address" "not a private address" 198.51.100.1 7401 "$pub_id" 1000

[ "$failures" -eq 0 ]
