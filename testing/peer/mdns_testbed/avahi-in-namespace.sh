#!/usr/bin/env bash
# Runs a command beside a private avahi daemon, inside a network namespace that the caller entered
# and a mount namespace of its own:
#   ip netns exec NS unshare -m --propagation private avahi-in-namespace.sh DIR HOST IFACE CMD...
# A private tmpfs on /run holds avahi's runtime folder; a private system bus (dbus-daemon with the
# test configuration written to DIR) is reached through DBUS_SYSTEM_BUS_ADDRESS; avahi-daemon runs
# without chroot, on IFACE only, as host name HOST. The daemons' pids go to DIR/dbus.pid and
# DIR/avahi.pid for the caller to end; the command replaces this shell once avahi answers.
set -eu
dir=$1 host=$2 ifname=$3
shift 3
mkdir -p "$dir"
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat >"$dir/avahi.conf" <<CONF
[server]
host-name=$host
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=$ifname
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/avahi-daemon
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/bus.socket
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile &
echo $! >"$dir/dbus.pid"
for _ in $(seq 100); do [ -S "$dir/bus.socket" ] && break; sleep 0.05; done
avahi-daemon -f "$dir/avahi.conf" --no-chroot --no-drop-root --no-rlimits >"$dir/avahi.log" 2>&1 &
echo $! >"$dir/avahi.pid"
# State 2 is "running": the daemon's own host name is established.
for _ in $(seq 200); do
  dbus-send --system --dest=org.freedesktop.Avahi --print-reply / org.freedesktop.Avahi.Server.GetState \
    2>/dev/null | grep -q "int32 2" && break
  sleep 0.05
done
exec "$@"
