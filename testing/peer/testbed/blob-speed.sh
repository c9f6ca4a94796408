#!/usr/bin/env bash
# Blob link speed between two network namespaces: node A offers a file, node B downloads it over a
# blob link as an item's original is downloaded (partial file, running digest, final check), and
# the same bytes go from A to B over one plain pinned TLS connection in the same run, in turn.
# Prints both in MiB/s, their ratio, and a summary line. Not a test: run it by hand, as root.
#
# Usage: blob-speed.sh <lan_node binary> [<MiB> [<rounds>]]   (defaults: 64 MiB, 5 rounds)
set -u
tool=$1
mib=${2:-64}
rounds=${3:-5}
bytes=$((mib * 1024 * 1024))
tag=$$
a=zvb-a-$tag
b=zvb-b-$tag
br=zvb-br-$tag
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
  echo "network namespaces cannot be made here (needs root and iproute2)"
  exit 77
fi

# shellcheck source=node-bed.sh
source "$(dirname "$0")/node-bed.sh"
bed_network "$br" zvbbr0 zb zq 10.231.9 "$a" "$b"
failures=0

start A "$a" 01HAAAAAAAAAAAAAAAAAAAAAAA 10.231.9.1 7500
start B "$b" 01HBBBBBBBBBBBBBBBBBBBBBBB 10.231.9.2 7500
for name in A B; do
  for _ in $(seq 100); do grep -q "^0 ready" "${out_of[$name]}" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q "^0 ready" "${out_of[$name]}"; then
    echo "node $name did not start: $(cat "$work/$name.err")"
    exit 1
  fi
done
read -r A_ID _ <<<"$(ask A id)"
read -r B_ID B_CERT <<<"$(ask B id)"
expect "A creates the group" "$(ask A create)" ok
expect "A adds B" "$(ask A add "$B_CERT")" ok
expect "B joins" "$(ask B join "$(ask A versions)")" ok
expect "A offers $mib MiB" "$(ask A offer big "$bytes")" ok
expect "B listens for plain TLS" "$(ask B tls-sink 10.231.9.2 7600)" ok
[ "$failures" -eq 0 ] || exit 1

rate() { python3 -c "import sys; print(f'{$bytes / 1048576 / ($1 / 1000):.0f}')"; }
blob_rates=()
raw_rates=()
for r in $(seq "$rounds"); do
  got=$(ask B download 10.231.9.1 7500 "$A_ID" big "$bytes")
  if [[ $got != *" ok" ]]; then
    echo "round $r: the download failed: $got"
    exit 1
  fi
  blob=$(rate "${got% ok}")
  # The plain TLS bytes go from A to B, the way the chunks went.
  got=$(ask A tls-send 10.231.9.2 7600 "$B_ID" "$bytes")
  if [[ $got == error* ]]; then
    echo "round $r: the TLS send failed: $got"
    exit 1
  fi
  raw=$(rate "$got")
  blob_rates+=("$blob")
  raw_rates+=("$raw")
  echo "round $r: blob link $blob MiB/s, plain TLS $raw MiB/s"
done
python3 - "${blob_rates[*]}" "${raw_rates[*]}" <<'PY'
import statistics, sys
blob = [float(x) for x in sys.argv[1].split()]
raw = [float(x) for x in sys.argv[2].split()]
mb, mr = statistics.median(blob), statistics.median(raw)
print(f"median: blob link {mb:.0f} MiB/s, plain TLS {mr:.0f} MiB/s, ratio {mb / mr:.2f}")
PY
