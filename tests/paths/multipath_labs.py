"""Load-balanced labs of real Linux routers for multipath discovery (-D), built from a
list of forward edges, one namespace per node, both families.

Each edge k (in list order, from 0) is a veth link 198.18.k.0/24 and 2001:db8:0:k::/64,
west end .1 / ::1, east end .2 / ::2. The first edge must be ("src", first router). Each
node's forward route (towards dst) goes over all its out-edges: a router with two or more
is a balancer. A hash balancer hashes the five fields itself (policy 3, fields 0x37: the
hash the sender's socket attached would otherwise make every balancer choose alike) with
a seed drawn anew by reseed(); a per-packet balancer steers by nftables numgen random.

Every router's way back to src is its first in-edge, so each router answers from one
address, the east end of that edge; dst answers from its own first in-edge's address,
which is the destination traced. The expected graph follows from the edges: the
interfaces of each hop and the links between hops, as sets of addresses."""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from netns import Namespace, run  # noqa: E402


class MultipathLab:
    def __init__(self, cleanup, edges, per_packet=()):
        self.edges = edges
        names = []
        for a, b in edges:
            for n in (a, b):
                if n not in names:
                    names.append(n)
        self.nodes = {name: Namespace(f"mp-{name}", cleanup) for name in names}
        self.out = {n: [k for k, (a, _) in enumerate(edges) if a == n] for n in names}
        self.into = {n: [k for k, (_, b) in enumerate(edges) if b == n] for n in names}
        self.balancers = [n for n in names if len(self.out[n]) > 1 and n not in per_packet]
        n = self.nodes
        for ns in n.values():
            ns.sysctl("net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")
        for k, (west, east) in enumerate(edges):
            n[west].ip("link", "add", "name", f"e{k}", "type", "veth", "peer", "name", f"e{k}", "netns", n[east].name)
            for node, end in ((west, 1), (east, 2)):
                n[node].ip("addr", "add", f"198.18.{k}.{end}/24", "dev", f"e{k}")
                n[node].ip("addr", "add", f"2001:db8:0:{k}::{end}/64", "dev", f"e{k}", "nodad")
                n[node].ip("link", "set", f"e{k}", "up")
        for name, ns in n.items():
            router = name not in ("src", "dst")
            settings = [f"net.ipv4.ip_forward={1 if router else 0}",
                        "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0",
                        "net.ipv4.icmp_msgs_per_sec=100000", "net.ipv4.icmp_msgs_burst=100000",
                        f"net.ipv6.conf.all.forwarding={1 if router else 0}", "net.ipv6.icmp.ratelimit=0"]
            if name in self.balancers:
                settings += ["net.ipv4.fib_multipath_hash_policy=3", "net.ipv4.fib_multipath_hash_fields=0x37",
                             "net.ipv6.fib_multipath_hash_policy=3", "net.ipv6.fib_multipath_hash_fields=0x37"]
            ns.sysctl(*settings)
        for name, ns in n.items():
            if name == "src":
                ns.ip("route", "add", "default", "via", "198.18.0.2")
                ns.ip("-6", "route", "add", "default", "via", "2001:db8::2")
                continue
            back = self.into[name][0]
            if name != "dst":
                hops4, hops6 = [], []
                for k in self.out[name]:
                    hops4 += ["nexthop", "via", f"198.18.{k}.2", "dev", f"e{k}"]
                    hops6 += ["nexthop", "via", f"2001:db8:0:{k}::2", "dev", f"e{k}"]
                if name in per_packet:
                    self._steer_per_packet(ns, name)
                elif len(self.out[name]) == 1:
                    k = self.out[name][0]
                    ns.ip("route", "add", "default", "via", f"198.18.{k}.2")
                    ns.ip("-6", "route", "add", "default", "via", f"2001:db8:0:{k}::2", "dev", f"e{k}")
                else:
                    ns.ip("route", "add", "default", *hops4)
                    ns.ip("-6", "route", "add", "default", *hops6)
                if back != 0:
                    ns.ip("route", "add", "198.18.0.0/24", "via", f"198.18.{back}.1")
                    ns.ip("-6", "route", "add", "2001:db8::/64", "via", f"2001:db8:0:{back}::1", "dev", f"e{back}")
            else:
                ns.ip("route", "add", "default", "via", f"198.18.{back}.1")
                ns.ip("-6", "route", "add", "default", "via", f"2001:db8:0:{back}::1", "dev", f"e{back}")
        self.reseed()

    def _steer_per_packet(self, ns, name):
        """Each datagram towards dst takes a branch drawn at random (nftables numgen); the
        answers towards src keep to the main table."""
        ways = self.out[name]
        back = self.into[name][0]
        ruleset = "".join(
            f"table {fam} steer {{\n  chain prerouting {{\n"
            f"    type filter hook prerouting priority mangle; policy accept;\n"
            f'    iifname "e{back}" meta mark set numgen random mod {len(ways)} offset 1\n  }}\n}}\n'
            for fam in ("ip", "ip6"))
        run(ns.exec_prefix() + ["nft", "-f", "-"], f"nft in {name}", input=ruleset.encode())
        for mark, k in enumerate(ways, start=1):
            ns.ip("rule", "add", "fwmark", str(mark), "table", str(100 + mark))
            ns.ip("route", "add", "default", "via", f"198.18.{k}.2", "table", str(100 + mark))
            ns.ip("-6", "rule", "add", "fwmark", str(mark), "table", str(100 + mark))
            ns.ip("-6", "route", "add", "default", "via", f"2001:db8:0:{k}::2", "dev", f"e{k}",
                  "table", str(100 + mark))

    def balance_echo_requests(self):
        """Makes every hash balancer spread echo requests by their first four bytes (type,
        code, checksum) and addresses, as many routers do and Linux's own hash does not (an
        echo request has no ports): an nftables mark chooses the branch. nftables draws
        the hash seed when the rule is loaded."""
        for name in self.balancers:
            ns = self.nodes[name]
            ways, back = self.out[name], self.into[name][0]
            ruleset = (
                "table ip echo {\n  chain prerouting {\n"
                "    type filter hook prerouting priority mangle; policy accept;\n"
                f'    iifname "e{back}" icmp type echo-request '
                f"meta mark set jhash ip saddr . ip daddr . @th,0,32 mod {len(ways)} offset 1\n  }}\n}}\n"
                "table ip6 echo {\n  chain prerouting {\n"
                "    type filter hook prerouting priority mangle; policy accept;\n"
                f'    iifname "e{back}" meta l4proto ipv6-icmp icmpv6 type echo-request '
                f"meta mark set jhash ip6 saddr . ip6 daddr . @th,0,32 mod {len(ways)} offset 1\n  }}\n}}\n")
            run(ns.exec_prefix() + ["nft", "-f", "-"], f"nft in {name}", input=ruleset.encode())
            for mark, k in enumerate(ways, start=1):
                ns.ip("rule", "add", "fwmark", str(mark), "table", str(200 + mark))
                ns.ip("route", "add", "default", "via", f"198.18.{k}.2", "table", str(200 + mark))
                ns.ip("-6", "rule", "add", "fwmark", str(mark), "table", str(200 + mark))
                ns.ip("-6", "route", "add", "default", "via", f"2001:db8:0:{k}::2", "dev", f"e{k}",
                      "table", str(200 + mark))

    def reseed(self):
        """A new hash seed for every hash balancer: the next run meets other choices."""
        for name in self.balancers:
            self.nodes[name].sysctl(f"net.ipv4.fib_multipath_hash_seed={random.randrange(1, 2**32)}")

    @property
    def source(self):
        return self.nodes["src"]

    def answer_address(self, node, v6=False):
        k = self.into[node][0]
        return f"2001:db8:0:{k}::2" if v6 else f"198.18.{k}.2"

    def destination(self, v6=False):
        return self.answer_address("dst", v6)

    def expected(self, v6=False):
        """({ttl: {addresses}}, {(ttl, from, to)}) over every path from src to dst. Over
        IPv4 a router answers from its way back (one address); over IPv6 Linux answers
        from the interface the probe came in on, so a router met over two in-edges is two
        interfaces of its hop."""
        hops, links = {}, set()

        def address(k):
            node = self.edges[k][1]
            if node == "dst" or not v6:
                return self.answer_address(node, v6)
            return f"2001:db8:0:{k}::2"

        def walk(path):
            node = self.edges[path[-1]][1]
            if node == "dst":
                for i, k in enumerate(path):
                    hops.setdefault(i + 1, set()).add(address(k))
                    if i + 1 < len(path):
                        links.add((i + 1, address(k), address(path[i + 1])))
                return
            for k in self.out[node]:
                walk(path + [k])

        walk([0])
        return hops, links
