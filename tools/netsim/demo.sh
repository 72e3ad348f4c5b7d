#!/bin/sh
# Runs hopscan against a simulated path in a namespace of its own, then removes it.
# usage: demo.sh [-m MTU] SCENARIO HOPSCAN-ARGUMENTS...   (as root)
# e.g.   tools/netsim/demo.sh tools/netsim/scenarios/demo.scn 198.19.12.1
#        tools/netsim/demo.sh tools/netsim/scenarios/demo6.scn www6.server.example
# A file SCENARIO without .scn plus .hosts, if present, names the hops inside the namespace.
set -eu
here=$(dirname "$0")
build=${BUILD:-$here/../../build}
netsim=${NETSIM:-$build/tools/netsim/netsim}
hopscan=${HOPSCAN:-$build/hopscan}
mtu=1500
if [ "${1:-}" = "-m" ]; then mtu=$2; shift 2; fi
[ $# -ge 2 ] || { sed -n 3,6p "$0" >&2; exit 2; }
scenario=$1; shift
if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh needs root: it creates a network namespace and a TUN device." >&2
    exit 1
fi

ns=netsim-demo-$$
work=$(mktemp -d)
hosts=${scenario%.scn}.hosts
ip netns add "$ns"
pid=
cleanup() {
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" || true
    ip netns del "$ns"
    rm -rf "$work" "/etc/netns/$ns"
}
trap cleanup EXIT INT TERM
if [ -f "$hosts" ]; then
    # "ip netns exec" bind-mounts /etc/netns/NS/hosts over /etc/hosts for what it runs.
    mkdir -p "/etc/netns/$ns"
    cp "$hosts" "/etc/netns/$ns/hosts"
fi

# Out of the terminal's process group: a Ctrl-C is for hopscan, which gives up the
# current hop at the first and ends at the second; the path stays up meanwhile.
setsid ip netns exec "$ns" "$netsim" --dev sim0 --scenario "$scenario" --mtu "$mtu" \
    --record "$work/record" --ready "$work/ready" &
pid=$!
tries=0
until [ -f "$work/ready" ]; do
    kill -0 "$pid" 2>/dev/null || { pid=; exit 1; }
    tries=$((tries + 1)); [ $tries -lt 500 ] || { echo "netsim not ready" >&2; exit 1; }
    sleep 0.01
done
ip netns exec "$ns" ip addr add 198.18.0.1/32 dev sim0
ip netns exec "$ns" ip route add 198.19.0.0/16 dev sim0
# The same over IPv6: the prober is 2001:db8::1, the path 2001:db8:1::/48.
if [ "$mtu" -ge 1280 ]; then  # a narrower device has no IPv6
    ip netns exec "$ns" ip addr add 2001:db8::1/128 dev sim0 nodad
    ip netns exec "$ns" ip -6 route add 2001:db8:1::/48 dev sim0
fi
status=0
echo "\$ hopscan $*"
ip netns exec "$ns" "$hopscan" "$@" || status=$?
echo "(hopscan status $status; netsim recorded $(wc -l < "$work/record") probes)" >&2
exit $status
