#!/usr/bin/env bash
# Traces the shipped demo path: the path simulator plays a dozen routers inside a
# throwaway network namespace, and hopscan runs against it. Everything is removed
# afterwards, also on Ctrl-C.
set -u
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "make demo needs root: it creates a network namespace and a TUN device." >&2
  exit 1
fi
ns=hopscan-demo-$$
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns" || exit 1
mkdir -p "/etc/netns/$ns"
# Reverse names for the simulated routers; .example is reserved for documentation.
cat > "/etc/netns/$ns/hosts" <<HOSTS
127.0.0.1 localhost
198.18.0.1 laptop.home.example
198.19.1.1 gw.home.example
198.19.2.1 bras-3.access.isp.example
198.19.3.1 agg-1.metro.isp.example
198.19.5.1 core-1a.isp.example
198.19.5.2 core-1b.isp.example
198.19.6.1 core-2.isp.example
198.19.7.1 border-1.isp.example
198.19.8.1 ix-peer.transit.example
198.19.9.1 core-7.transit.example
198.19.10.1 edge-2.hosting.example
198.19.11.1 rack-14.dc.hosting.example
198.19.12.1 www.hosting.example
HOSTS
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" "$here/$build/tools/netsim/netsim" --dev demo0 \
  --scenario "$here/tools/netsim/scenarios/demo.scn" --ready "$work/ready" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.05; done
if [ ! -s "$work/ready" ]; then echo "demo: the path simulator did not start" >&2; exit 1; fi
ip netns exec "$ns" ip addr add 198.18.0.1/32 dev demo0
ip netns exec "$ns" ip route add 198.19.0.0/16 dev demo0

echo "\$ hopscan www.hosting.example"
ip netns exec "$ns" "$here/$build/hopscan" www.hosting.example
