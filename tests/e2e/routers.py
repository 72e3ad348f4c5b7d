"""A chain of real Linux routers, one namespace each, joined by veth pairs:

    src --link0-- r1 --link1-- r2 ... rN --linkN-- dst

Link k is 198.18.k.0/24; the node on its src side has 198.18.k.1, the node on its dst side
198.18.k.2. So router k answers a TTL-k probe from 198.18.(k-1).2 (the address of the
interface that faces src), and dst is 198.18.N.2. Each node calls the interface towards src
"west" and the one towards dst "east". src and dst send everything they do not know
towards each other; routers know every link behind them and send the rest east.

With `ipv6: on` the same chain also forwards IPv6: link k is 2001:db8:0:k::/64 (k in hex),
its src-side node has 2001:db8:0:k::1, its dst-side node 2001:db8:0:k::2, so router k
answers from 2001:db8:0:(k-1)::2 and dst is 2001:db8:0:N::2. Addresses are `nodad`, ICMPv6
errors are not rate-limited, and the namespace-wide ICMP budget (shared by both families)
is raised, so a parallel run right after another is still answered."""

import subprocess
import sys
import time

from netns import Namespace, SetupError, kill_and_reap, run


def node_names(count):
    return ["src", *[f"r{k}" for k in range(1, count + 1)], "dst"]


def link_net(k):
    return f"198.18.{k}.0/24"


def west_addr(k):
    """Address of the src-side node of link k."""
    return f"198.18.{k}.1"


def east_addr(k):
    """Address of the dst-side node of link k."""
    return f"198.18.{k}.2"


def link_net6(k):
    return f"2001:db8:0:{k:x}::/64"


def west_addr6(k):
    return f"2001:db8:0:{k:x}::1"


def east_addr6(k):
    return f"2001:db8:0:{k:x}::2"


class RouterChain:
    def __init__(self, case, cleanup):
        names = node_names(case.routers)
        self.nodes = {name: Namespace(name, cleanup) for name in names}
        order = [self.nodes[n] for n in names]
        last = len(order) - 1
        if case.ipv6:
            # Before any link exists: a link-local address under duplicate address
            # detection would hold neighbour discovery, and every first packet, for a second.
            for ns in order:
                ns.sysctl("net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")

        # Links first, so that the per-interface settings below find their interfaces.
        for k in range(last):
            a, b = order[k], order[k + 1]
            a.ip("link", "add", "east", "type", "veth", "peer", "name", "west", "netns", b.name)
            mtu = case.link_mtus.get(k)
            for ns, dev, addr in ((a, "east", west_addr(k)), (b, "west", east_addr(k))):
                if mtu is not None:
                    ns.ip("link", "set", dev, "mtu", str(mtu))
                ns.ip("addr", "add", f"{addr}/24", "dev", dev)
                ns.ip("link", "set", dev, "up")
            if case.ipv6:
                for ns, dev, addr in ((a, "east", west_addr6(k)), (b, "west", east_addr6(k))):
                    ns.ip("addr", "add", f"{addr}/64", "dev", dev, "nodad")

        for k, ns in enumerate(order):
            name = names[k]
            devs = [d for d, present in (("west", k > 0), ("east", k < last)) if present]
            router = 0 < k < last
            settings = [f"net.ipv4.ip_forward={1 if router else 0}"]
            # Replies come back over the same chain, but a source-routed reply need not
            # match the reverse path; the filter would drop it without a word.
            for scope in ("all", "default", *devs):
                settings.append(f"net.ipv4.conf.{scope}.rp_filter=0")
                on = 1 if name in case.source_route else 0
                settings.append(f"net.ipv4.conf.{scope}.accept_source_route={on}")
            ns.sysctl(*settings)
            if case.ipv6:
                ns.sysctl(f"net.ipv6.conf.all.forwarding={1 if router else 0}",
                          "net.ipv6.icmp.ratelimit=0",
                          "net.ipv4.icmp_msgs_burst=10000", "net.ipv4.icmp_msgs_per_sec=100000")
                if k == 0:
                    ns.ip("-6", "route", "add", "default", "via", east_addr6(0))
                elif k == last:
                    ns.ip("-6", "route", "add", "default", "via", west_addr6(k - 1))
                else:
                    for j in range(k - 1):
                        ns.ip("-6", "route", "add", link_net6(j), "via", west_addr6(k - 1))
                    ns.ip("-6", "route", "add", "default", "via", east_addr6(k))

            if k == 0:
                ns.ip("route", "add", "default", "via", east_addr(0))
            elif k == last:
                ns.ip("route", "add", "default", "via", west_addr(k - 1))
            else:
                for j in range(k - 1):
                    ns.ip("route", "add", link_net(j), "via", west_addr(k - 1))
                ns.ip("route", "add", "default", "via", east_addr(k))

        for name, words in case.routes:
            self.nodes[name].ip("route", "add", *words)
        for name, setting in case.sysctls:
            self.nodes[name].sysctl(setting)
        for name, words in getattr(case, "ip_commands", ()):
            self.nodes[name].ip(*words)
        if getattr(case, "ip_commands", None):
            # Addresses under duplicate address detection settle first: each ends
            # valid or failed (a second or so), as a user would find it.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and any(
                    self.nodes[name].ip("-6", "addr", "show", "tentative", "-dadfailed").strip()
                    for name in {n for n, _ in case.ip_commands}):
                time.sleep(0.05)
        # Callers outside the e2e runner (the lookup tests) give only the chain's shape.
        if getattr(case, "nft_node", None) is not None:
            # The ruleset lives in the node's namespace and goes away with it.
            run(["ip", "netns", "exec", self.nodes[case.nft_node].name, "nft", "-f", "-"],
                f"nftables in {case.nft_node}", input=case.nft_ruleset)
        for name, port in getattr(case, "listeners", ()):
            start_listener(self.nodes[name], port, cleanup)

    @property
    def source(self):
        return self.nodes["src"]


# Accepts and closes every connection, over IPv4 and IPv6 alike (one socket that
# is not IPv6-only); says so once it listens.
LISTENER = """
import socket, sys
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", int(sys.argv[1])))
s.listen(64)
print("listening", flush=True)
while True:
    s.accept()[0].close()
"""


def start_listener(ns, port, cleanup):
    """A TCP listener on port in ns for the rest of the case."""
    proc = subprocess.Popen([*ns.exec_prefix(), sys.executable, "-c", LISTENER, str(port)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    cleanup.push(f"listener on port {port} in {ns.name}", lambda: kill_and_reap(proc, grace=1.0))
    line = proc.stdout.readline()
    if line != b"listening\n":
        raise SetupError(f"listener on port {port} did not start: {proc.stderr.read().decode(errors='replace')}")


def half_open_connections(ns, settle=1.0):
    """The TCP connections of ns that are not closed (SYN-RECV or further), after waiting up
    to settle seconds for them to go. A reset from the tracing host ends a SYN-RECV at once;
    without one it stays for about a minute of SYN-ACK retransmissions."""
    until = time.monotonic() + settle
    while True:
        out = run([*ns.exec_prefix(), "ss", "-Htan", "state", "syn-recv", "state", "established"],
                  f"ss in {ns.name}").decode()
        lines = [l for l in out.splitlines() if l.strip()]
        if not lines or time.monotonic() >= until:
            return lines
        time.sleep(0.05)
