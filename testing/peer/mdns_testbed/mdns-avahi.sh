#!/usr/bin/env bash
# The mDNS test bed: two network namespaces joined by a veth pair. Each gets its own mount
# namespace with a private tmpfs on /run (avahi's runtime folder lives there), its own system bus
# (dbus-daemon with the test configuration below, reached through DBUS_SYSTEM_BUS_ADDRESS), its own
# avahi-daemon (no chroot) and one zorvane_mdns_node (avahi-in-namespace.sh sets these up). The nodes advertise and browse through the
# avahi backend; the test follows what each one finds. Nothing is changed outside the namespaces.
#
# Usage: mdns-avahi.sh <zorvane_mdns_node binary>. Needs root. Required: a missing tool or a
# namespace that cannot be made fails the test.
set -u
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
tag=$$
a=zvm-a-$tag
b=zvm-b-$tag
work=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for f in "$work"/*/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "$a" "$b"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

for t in ip unshare mount dbus-daemon dbus-send avahi-daemon; do
  command -v "$t" >/dev/null || fail "$t is not installed (scripts/setup installs it)"
done
ip netns add "$a" || fail "cannot make network namespaces (needs root)"
ip netns add "$b" || fail "cannot make network namespaces"
ip link add "zvma$tag" netns "$a" type veth peer name "zvmb$tag" netns "$b" || fail "cannot make the veth pair"
ip -n "$a" addr add 10.233.7.1/24 dev "zvma$tag"
ip -n "$b" addr add 10.233.7.2/24 dev "zvmb$tag"
for ns in "$a" "$b"; do
  ip -n "$ns" link set lo up
done
ip -n "$a" link set "zvma$tag" up
ip -n "$b" link set "zvmb$tag" up

# start <name> <namespace> <interface> <label> <seed>
declare -A fd_of out_of
start() {
  local name=$1 ns=$2 ifname=$3 label=$4 seed=$5 dir=$work/$1
  mkdir -p "$dir"
  mkfifo "$dir/in"
  ip netns exec "$ns" unshare -m --propagation private "$here/avahi-in-namespace.sh" "$dir" "zvmdns-$name" "$ifname" \
    "$tool" "$label" "$seed" <"$dir/in" >"$dir/out" 2>"$dir/err" &
  pids+=($!)
  local fd
  exec {fd}>"$dir/in"
  fd_of[$name]=$fd
  out_of[$name]=$dir/out
}

say() {
  echo "$2" >&"${fd_of[$1]}"
}

failures=0
# wait_line <what> <name> <seconds> <pattern> [from line]: a line of the node's output matching the
# extended pattern exactly (after line `from`); prints its line number.
wait_line() {
  local what=$1 name=$2 secs=$3 pattern=$4 from=${5:-0} n
  for _ in $(seq $((secs * 10))); do
    n=$(tail -n +$((from + 1)) "${out_of[$name]}" 2>/dev/null | grep -nxE -m1 -- "$pattern" | cut -d: -f1)
    if [ -n "$n" ]; then
      echo "ok: $what ($SECONDS s)" >&2
      echo $((from + n))
      return 0
    fi
    sleep 0.1
  done
  echo "FAIL: $what: no line \"$pattern\" from $name after line $from; it printed:" >&2
  sed 's/^/  | /' "${out_of[$name]}" >&2
  failures=$((failures + 1))
  echo "$from"
  return 1
}
lines_of() { wc -l <"${out_of[$1]}"; }

start A "$a" "zvma$tag" 0a0a0a0a0a0a0a0a 1
start B "$b" "zvmb$tag" 0b0b0b0b0b0b0b0b 2
wait_line "A starts" A 15 "ready .*" >/dev/null || { cat "$work"/A/err "$work"/A/avahi.log; exit 1; }
wait_line "B starts" B 15 "ready .*" >/dev/null || { cat "$work"/B/err "$work"/B/avahi.log; exit 1; }
A_FP=$(grep -m1 '^ready ' "${out_of[A]}" | cut -d' ' -f2)
B_FP=$(grep -m1 '^ready ' "${out_of[B]}" | cut -d' ' -f2)
A_NAME=0a0a0a0a0a0a0a0a._zorvane._tcp.local.
B_NAME=0b0b0b0b0b0b0b0b._zorvane._tcp.local.
SESSION=00112233445566778899aabbccddeeff

# How long a fresh registration may take to be announced and found. Under load the daemon can
# miss the advertiser's announcement limit (10 s); the advertiser then reports the failure and
# registers again on a fresh responder 5 s later, then 10 s after a second failure.
announce=45

# A is the host of its group; B shows a pairing code.
say A "advertise 47321 host Desk linux"
say B "advertise 47400 $SESSION"
say A browse
say B browse
wait_line "A's registration is announced" A $announce "advertised" >/dev/null
wait_line "B's registration is announced" B $announce "advertised" >/dev/null
wait_line "B receives A's exact TXT record" B 15 "txt $A_NAME v=2;fp=$A_FP;h=1;n=Desk;p=linux" >/dev/null
wait_line "B finds A, the host" B 15 "found $A_FP 10.233.7.1:47321 session=- host=Desk/linux" >/dev/null
wait_line "A receives B's exact TXT record" A 15 "txt $B_NAME v=2;fp=$B_FP;s=$SESSION" >/dev/null
wait_line "A finds B's shown code by its session" A 15 "found $B_FP 10.233.7.2:47400 session=$SESSION host=-" >/dev/null
wait_line "A finds itself like any other" A 15 "found $A_FP 10.233.7.1:47321 session=- host=Desk/linux" >/dev/null
# The record as it travels, asked from B's namespace: the TXT strings in advertising order.
got=$(ip netns exec "$b" python3 "$here/mdns-txt-query.py" "$A_NAME" 10.233.7.2)
if [ "$got" == "v=2;fp=$A_FP;h=1;n=Desk;p=linux" ]; then
  echo "ok: A's TXT record on the wire, in order ($SECONDS s)"
else
  echo "FAIL: A's TXT record on the wire: \"$got\""
  failures=$((failures + 1))
fi

# The threads carry their names cut to the kernel's 15 bytes.
names=$(cat /proc/"${pids[0]}"/task/*/comm 2>/dev/null | sort -u | tr '\n' ' ')
for want in zorvane-mdns-wo zorvane-mdns-mo zorvane-mdns-br zorvane-mdns-ne; do
  if [[ " $names" == *" $want "* ]]; then
    echo "ok: A runs a thread named $want"
  else
    echo "FAIL: no thread $want in A (threads: $names)"
    failures=$((failures + 1))
  fi
done

# The last name of A disappears: B reports A gone; advertised again, A is found again.
mark=$(lines_of B)
say A stop
wait_line "B reports A gone" B 15 "gone $A_FP" "$mark" >/dev/null
mark=$(lines_of B)
say A "advertise 47321 host Desk linux"
wait_line "B finds A again" B $announce "found $A_FP 10.233.7.1:47321 session=- host=Desk/linux" "$mark" >/dev/null

# A loses its address: the responder restarts on the runtime's refresh (A can send no goodbye
# without an address, so B keeps its record until it expires).
markA=$(lines_of A)
ip -n "$a" addr del 10.233.7.1/24 dev "zvma$tag"
l=$(wait_line "A sees the network change" A 10 "network_changed" "$markA")
wait_line "A's responder restarts" A 10 "responder 2" "$l" >/dev/null
# The address comes back: A advertises again on the new responder (now on another port, so that B
# shows it has the new registration), and A's restarted browse finds B again.
markA=$(lines_of A)
markB=$(lines_of B)
ip -n "$a" addr add 10.233.7.1/24 dev "zvma$tag"
wait_line "A is announced again" A $announce "advertised" "$markA" >/dev/null
wait_line "A's restarted browse finds B" A 20 "found $B_FP 10.233.7.2:47400 session=$SESSION host=-" "$markA" >/dev/null
say A "advertise 47322 host Desk linux"
wait_line "B finds A's registration on the new responder" B $announce "found $A_FP 10.233.7.1:47322 session=- host=Desk/linux" "$markB" >/dev/null

# A's daemon hangs (stopped, so its bus calls get no answer): A's commands still return at once,
# and what they asked for is applied, as one rescan with the latest advert, once it answers again.
avahi_a=$(cat "$work/A/avahi.pid")
markA=$(lines_of A)
markB=$(lines_of B)
kill -STOP "$avahi_a"
say A "advertise 47323 host Desk linux"
say A browse
say A rescan
wait_line "A's commands return while its daemon hangs" A 3 "done rescan" "$markA" >/dev/null
kill -CONT "$avahi_a"
wait_line "B finds the advert A was given while its daemon hung" B $announce "found $A_FP 10.233.7.1:47323 session=- host=Desk/linux" "$markB" >/dev/null
wait_line "A's browse finds B again after the hang" A 30 "found $B_FP 10.233.7.2:47400 session=$SESSION host=-" "$markA" >/dev/null
# A's daemon stalls after it took a registration, past the announcement limit: A reports the
# failure, and once the daemon runs again the registration is made anew on a fresh responder,
# announced, and found by B. A stop that came only after the announcement shows nothing, and is
# tried again on another port.
stalled=""
for port in 47330 47331 47332 47333 47334; do
  markA=$(lines_of A)
  markB=$(lines_of B)
  say A "advertise $port host Desk linux"
  wait_line "A hands its registration on port $port to the daemon" A $announce "registered $A_NAME" "$markA" >/dev/null || break
  kill -STOP "$avahi_a"
  sleep 12  # the stall itself
  kill -CONT "$avahi_a"
  l=$(tail -n +$((markA + 1)) "${out_of[A]}" | grep -nx -m1 "failed: mDNS announcement did not complete" | cut -d: -f1)
  if [ -n "$l" ]; then
    stalled=$port
    wait_line "A's registration on port $port is made again and announced" A $announce "advertised" $((markA + l)) >/dev/null
    wait_line "B finds A on port $port" B $announce "found $A_FP 10.233.7.1:$port session=- host=Desk/linux" "$markB" >/dev/null
    break
  fi
  echo "note: the daemon was stopped only after it announced port $port; again" >&2
done
if [ -z "$stalled" ]; then
  echo "FAIL: A's daemon could not be stopped between a registration and its announcement"
  failures=$((failures + 1))
fi

# A failure that an announcement of the same node followed was got over by the advertiser's retry
# (shown, not counted); one that none followed left the node unseen.
for n in A B; do
  last=$(grep -n "^failed: " "${out_of[$n]}" | tail -n 1 | cut -d: -f1)
  [ -n "$last" ] || continue
  if tail -n +"$last" "${out_of[$n]}" | grep -qx "advertised"; then
    echo "note: $n advertised again after: $(grep "^failed: " "${out_of[$n]}" | sort | uniq -c | tr -s ' ' | tr '\n' ';')"
  else
    echo "FAIL: $n reported an advertising failure that no announcement followed:"
    grep "^failed: " "${out_of[$n]}"
    failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all mDNS checks passed ($SECONDS s)"
