#!/usr/bin/env python3
"""Flow-stable probing on a real load balancer: the ECMP diamond of netns.py, whose first
router spreads flows over two branches by a hash of addresses, protocol and ports.

- Without -F one trace of 16 probes a hop meets both branches: the lab balances.
- With -F every probe of a trace meets one branch: each hop line names one responder, and
  hop 2 and hop 3 lie on the same branch.
- Over runs with different base ports both branches occur, each run on one branch.
- With -k every probe meets one branch too, and runs (each with its own source port)
  reach both.
- The same for echo requests, once r1 also balances ICMP by its first four bytes (type,
  code, checksum), as Linux's own hash does not: -F keeps the checksum, and runs with
  their own identifiers reach both branches.
- An ordinary user (uid 65534, ordinary sockets and their error queues) gets the same:
  without -F both branches, with -F (UDP over both families, echo) one. (Its -k probes
  are one socket each, and a TCP socket's skb carries a random transmit hash that the
  veth pair hands on to r1, whose multipath hash then takes it instead of the headers:
  in this lab they spread although every probe has the same addresses and ports.)
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from netns import Cleanup, EcmpDiamond, SetupError, Tally, overall_deadline, require_root  # noqa: E402

ADDRESS = re.compile(r"\b198\.18\.[0-9]+\.[0-9]+\b|\b2001:db8:[0-9a-f:]+")
RUN_TIMEOUT = 30
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
PORT_RUNS = 16  # runs of -F with other base ports until both branches showed


def trace(diamond, hopscan, *args, destination=EcmpDiamond.DESTINATION, user=()):
    """One run in src (by user, a setpriv prefix, when given); returns (status, {hop:
    [responders in line order]}, stdout, stderr)."""
    cmd = diamond.source.exec_prefix() + [*user, hopscan, "-n", "-q", "16", "-w", "1", *args, destination]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
    hops = {}
    for line in p.stdout.splitlines():
        m = re.match(r"^ ?([0-9]+) ", line)
        if m:
            hops[int(m.group(1))] = ADDRESS.findall(line)
    return p.returncode, hops, p.stdout, p.stderr


def branches(responders):
    return {EcmpDiamond.branch_of(a) for a in responders} - {None}


def check_one_branch(tally, what, result, destination=EcmpDiamond.DESTINATION):
    """Every hop line names one responder, hops 2 and 3 on one branch, the destination at 4.
    Returns that branch, or None."""
    status, hops, out, err = result
    one = all(len(hops.get(h, [])) == 1 for h in (1, 2, 3, 4))
    path = branches(hops.get(2, []) + hops.get(3, []))
    ok = status == 0 and one and len(path) == 1 and hops.get(4) == [destination]
    tally.check(ok, what, f"status {status}\n{out}{err}")
    return path.pop() if ok else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hopscan", required=True)
    args = parser.parse_args()
    require_root()
    overall_deadline(150)
    hopscan = os.path.abspath(args.hopscan)
    tally = Tally()
    cleanup = Cleanup()
    try:
        diamond = EcmpDiamond(cleanup)

        status, hops, out, err = trace(diamond, hopscan)
        tally.check(status == 0 and branches(hops.get(2, [])) == {"a", "b"} and branches(hops.get(3, [])) == {"a", "b"},
                    "without -F the 16 probes of hops 2 and 3 meet both branches", f"status {status}\n{out}{err}")

        check_one_branch(tally, "with -F the 16 probes of every hop meet one branch", trace(diamond, hopscan, "-F"))

        seen = set()
        for k in range(PORT_RUNS):
            port = 33434 + 1000 * (k + 1)
            branch = check_one_branch(tally, f"with -F -p {port} one branch", trace(diamond, hopscan, "-F", "-p", str(port)))
            seen.add(branch)
            if {"a", "b"} <= seen:
                break
        tally.check({"a", "b"} <= seen, "over runs with other base ports both branches occur", f"seen {sorted(map(str, seen))}")

        # TCP SYN probes keep their ports, and with them their flow, by construction: the
        # destination resets each of them; runs differ in their source port (the identifier).
        seen = set()
        for k in range(PORT_RUNS):
            seen.add(check_one_branch(tally, f"with -k 443 (run {k + 1}) one branch", trace(diamond, hopscan, "-k", "443")))
            if {"a", "b"} <= seen:
                break
        tally.check({"a", "b"} <= seen, "over runs of -k 443 both branches occur", f"seen {sorted(map(str, seen))}")

        # The same over IPv6, where join answers from one address whichever way a probe came.
        v6 = EcmpDiamond.DESTINATION6
        status, hops, out, err = trace(diamond, hopscan, destination=v6)
        tally.check(status == 0 and branches(hops.get(2, [])) == {"a", "b"},
                    "IPv6: without -F the 16 probes of hop 2 meet both branches", f"status {status}\n{out}{err}")
        seen = set()
        for k in range(PORT_RUNS):
            port = 33434 + 1000 * (k + 1)
            seen.add(check_one_branch(tally, f"IPv6: with -F -p {port} one branch",
                                      trace(diamond, hopscan, "-F", "-p", str(port), destination=v6), v6))
            if {"a", "b"} <= seen:
                break
        tally.check({"a", "b"} <= seen, "IPv6: over runs with other base ports both branches occur",
                    f"seen {sorted(map(str, seen))}")

        # Echo requests, balanced by their first four bytes: the checksum alone moves.
        diamond.balance_echo_requests()
        status, hops, out, err = trace(diamond, hopscan, "-I", "icmp")
        tally.check(status == 0 and branches(hops.get(2, [])) == {"a", "b"},
                    "without -F the 16 echo requests of hop 2 meet both branches", f"status {status}\n{out}{err}")
        seen = set()
        for k in range(PORT_RUNS):
            # Each run has an identifier of its own, and with it a checksum of its own.
            seen.add(check_one_branch(tally, f"with -F -I icmp (run {k + 1}) one branch", trace(diamond, hopscan, "-F", "-I", "icmp")))
            if {"a", "b"} <= seen:
                break
        tally.check({"a", "b"} <= seen, "over runs of -F -I icmp both branches occur", f"seen {sorted(map(str, seen))}")
        status, hops, out, err = trace(diamond, hopscan, "-I", "icmp", destination=v6)
        tally.check(status == 0 and branches(hops.get(2, [])) == {"a", "b"},
                    "IPv6: without -F the 16 echo requests of hop 2 meet both branches", f"status {status}\n{out}{err}")
        seen = set()
        for k in range(PORT_RUNS):
            seen.add(check_one_branch(tally, f"IPv6: with -F -I icmp (run {k + 1}) one branch",
                                      trace(diamond, hopscan, "-F", "-I", "icmp", destination=v6), v6))
            if {"a", "b"} <= seen:
                break
        tally.check({"a", "b"} <= seen, "IPv6: over runs of -F -I icmp both branches occur", f"seen {sorted(map(str, seen))}")

        # An ordinary user's runs on ordinary sockets, echo requests still balanced.
        diamond.source.sysctl("net.ipv4.ping_group_range=0 2147483647")
        status, hops, out, err = trace(diamond, hopscan, user=NOBODY)
        tally.check(status == 0 and branches(hops.get(2, [])) == {"a", "b"},
                    "nobody: without -F the 16 probes of hop 2 meet both branches", f"status {status}\n{out}{err}")
        for what, extra, destination in (("-F", ["-F"], EcmpDiamond.DESTINATION),
                                         ("-F over IPv6", ["-F"], v6),
                                         ("-F -I icmp", ["-F", "-I", "icmp"], EcmpDiamond.DESTINATION)):
            check_one_branch(tally, f"nobody: with {what} the 16 probes of every hop meet one branch",
                             trace(diamond, hopscan, *extra, destination=destination, user=NOBODY), destination)
    except SetupError as e:
        tally.check(False, "set-up of the diamond", str(e))
    finally:
        for error in cleanup.run():
            print(f"cleanup: {error}", file=sys.stderr)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
