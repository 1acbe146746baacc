#!/bin/sh
# Another host's mDNS responder beside the daemon of the Avahi lab (avahi-lab.sh), on the same
# loopback: a mount namespace of its own with its own /run, bus and avahi-daemon (host name
# "vx-peer"), publishing one service until it is ended.
# It publishes no address of its own: its address would be the lab daemon's, and two hosts'
# reverse records for one address collide. Its service points at the host named in the first
# argument instead, so that the lab's avahi-browse can resolve it.
#
# Usage, inside the lab: avahi-peer.sh HOST NAME TYPE PORT. Start it in a process group of its
# own: ending the group ends the bus, the daemon and the publisher.
set -eu
if [ -z "${VX_AVAHI_PEER:-}" ]; then
    VX_AVAHI_PEER=1 exec unshare --mount sh "$0" "$@"
fi
if [ ! -f /run/vx-avahi/avahi.conf ]; then
    echo "avahi-peer: not inside the Avahi lab" >&2
    exit 2
fi
bus=$(cat /run/vx-avahi/bus.conf)
server=$(sed -e 's/^publish-addresses=.*/publish-addresses=no/' \
    -e 's/^\[server\]$/[server]\nhost-name=vx-peer/' /run/vx-avahi/avahi.conf)
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon /run/vx-avahi
printf '%s\n' "$bus" >/run/vx-avahi/bus.conf
printf '%s\n' "$server" >/run/vx-avahi/avahi.conf

export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
dbus-daemon --config-file=/run/vx-avahi/bus.conf --nofork --nopidfile 2>/dev/null &
i=0
until [ -S /run/dbus/system_bus_socket ]; do
    i=$((i + 1))
    if [ $i -gt 250 ]; then
        echo "avahi-peer: the bus did not come up" >&2
        exit 2
    fi
    sleep 0.02
done
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f /run/vx-avahi/avahi.conf 2>/dev/null &
i=0
until avahi-browse -a -t -p >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 250 ]; then
        echo "avahi-peer: the daemon did not come up" >&2
        exit 2
    fi
    sleep 0.02
done
exec avahi-publish -s -H "$1" "$2" "$3" "$4"
