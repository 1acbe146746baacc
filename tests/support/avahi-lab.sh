#!/bin/sh
# Runs a command beside a private system bus and an avahi-daemon that serves loopback only.
# Start it inside a mount and network namespace of its own (unshare --mount --net, as root):
# it mounts a tmpfs over /run and brings lo up there, which must not touch the host.
# The command finds the bus in DBUS_SYSTEM_BUS_ADDRESS and can restart the daemon with
# VX_AVAHI_START (and stop it with VX_AVAHI_STOP).
set -eu
if [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net)" ]; then
    echo "avahi-lab: not in a network namespace of its own" >&2
    exit 2
fi
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon /run/vx-avahi
ip link set lo up
ip link set lo multicast on

cat >/run/vx-avahi/bus.conf <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
cat >/run/vx-avahi/avahi.conf <<'EOF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
[rlimits]
EOF

dbus-daemon --config-file=/run/vx-avahi/bus.conf --fork --nopidfile --print-pid=3 \
    3>/run/vx-avahi/bus.pid
# Both daemons go with the lab: nothing else can reach them once the namespace is gone.
trap 'avahi-daemon -k 2>/dev/null; kill "$(cat /run/vx-avahi/bus.pid)" 2>/dev/null' EXIT
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
export VX_AVAHI_START="avahi-daemon --no-drop-root --no-chroot --no-rlimits -f /run/vx-avahi/avahi.conf -D"
export VX_AVAHI_STOP="avahi-daemon -k"
export VX_AVAHI_LAB=1
$VX_AVAHI_START
# The daemon is on the bus once it answers.
i=0
until avahi-browse -a -t -p >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 250 ]; then
        echo "avahi-lab: the daemon did not come up" >&2
        exit 2
    fi
    sleep 0.02
done
status=0
"$@" || status=$?
exit $status
