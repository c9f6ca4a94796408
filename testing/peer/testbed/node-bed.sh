# Shared by the namespace beds: sourced after the script has set `tool` (the lan_node binary),
# `tag`, `work`, `pids` and `failures=0`.

# bed_network <bridge namespace> <bridge> <inner prefix> <outer prefix> <subnet> <namespace...>:
# a bridge in its own namespace and one veth pair per namespace, the n-th getting <subnet>.n/24.
bed_network() {
  local br=$1 bridge=$2 inner=$3 outer=$4 subnet=$5
  shift 5
  set -e
  ip -n "$br" link add "$bridge" type bridge
  ip -n "$br" link set "$bridge" up
  local n=1 ns
  for ns in "$@"; do
    ip netns add "$ns"
    ip link add "$inner$n-$tag" netns "$ns" type veth peer name "$outer$n-$tag" netns "$br"
    ip -n "$br" link set "$outer$n-$tag" master "$bridge"
    ip -n "$br" link set "$outer$n-$tag" up
    ip -n "$ns" addr add "$subnet.$n/24" dev "$inner$n-$tag"
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$inner$n-$tag" up
    n=$((n + 1))
  done
  set +e
}

# start <name> <namespace> <ulid> <ip> <port>: a node reading commands from a FIFO.
declare -A fd_of out_of
start() {
  local name=$1 ns=$2 ulid=$3 ip=$4 port=$5
  mkfifo "$work/$name.in"
  mkdir -p "$work/$name.data"
  ip netns exec "$ns" "$tool" "$work/$name.data" "$ulid" "$ip" "$port" 1000 3000 \
    <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  local fd
  exec {fd}>"$work/$name.in"
  fd_of[$name]=$fd
  out_of[$name]="$work/$name.out"
  echo 0 >"$work/$name.seq"
}

# ask <name> <command...>: the node's answer (empty after 30 s without one). The command counter
# lives in a file, so that asking from a command substitution counts too.
ask() {
  local name=$1
  shift
  local n=$(($(cat "$work/$name.seq") + 1))
  echo "$n" >"$work/$name.seq"
  echo "$n $*" >&"${fd_of[$name]}"
  for _ in $(seq 600); do
    local line
    line=$(grep -m1 "^$n " "${out_of[$name]}" 2>/dev/null)
    if [ -n "$line" ]; then
      echo "${line#"$n "}"
      return
    fi
    sleep 0.05
  done
}

expect() {
  local what=$1 got=$2 want=$3
  if [ "$got" == "$want" ]; then
    echo "ok: $what ($SECONDS s)"
  else
    echo "FAIL: $what: wanted \"$want\", got \"$got\""
    failures=$((failures + 1))
  fi
}
# eventually <what> <want> <seconds> <name> <command...>
eventually() {
  local what=$1 want=$2 secs=$3 got=""
  shift 3
  for _ in $(seq $((secs * 5))); do
    got=$(ask "$@")
    [ "$got" == "$want" ] && break
    sleep 0.2
  done
  expect "$what" "$got" "$want"
}
