#!/usr/bin/env python3
"""Multipath discovery (-D) on real Linux routers in namespaces, both families: a two-way
diamond, a four-way hop, two diamonds in a row, branches of unequal length, a meshed
diamond and a per-packet balancer (multipath_labs.py builds them).

- In each lab, over RUNS runs (a new hash seed before each), every interface and link is
  found in all but at most one run, and no run draws a link that does not exist. Hops are
  reported per packet in the per-packet lab only (behind the balancer, where a hop has
  more than one interface), there in all but one run; links out of such a hop towards
  several interfaces are unknowable from the flows and never drawn.
- The text form: one hop line per TTL in the hop-line grammar, then the links where the
  paths branch or join; the JSON form carries the same graph, and the schema accepts it.
- The same in the diamond and the meshed diamond with SYN probes (-k 443), whose flows
  are the source ports of a held block.
- The same in the diamond with echo requests (-I icmp), once its balancer hashes their
  first four bytes: each flow's checksum steers it.
- A SIGINT gives up the rest of a hop, and the run still reports.
- On a simulated path that answers at once, no two probes leave closer than the send gap,
  also where one round's answers are all in and the next round (or hop) begins.
- -P, -M, -Q and -g are refused with one line and status 1 before any probe.
"""

import argparse
import ipaddress
import json
import os
import re
import signal
import shutil
import subprocess
import sys
import tempfile
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from jsonform import schema_problems  # noqa: E402
from multipath_labs import MultipathLab  # noqa: E402
from netns import (DEFAULT_RESOLV, Cleanup, Namespace, SetupError, Tally, kill_and_reap,  # noqa: E402
                   overall_deadline, require_root)
from sim import Simulator  # noqa: E402

RUNS = 20
RUN_TIMEOUT = 30

LABS = {
    "two-way diamond": ([("src", "r1"), ("r1", "a"), ("r1", "b"), ("a", "j"), ("b", "j"), ("j", "dst")], ()),
    "four-way hop": ([("src", "r1"), ("r1", "a"), ("r1", "b"), ("r1", "c"), ("r1", "d"),
                      ("a", "j"), ("b", "j"), ("c", "j"), ("d", "j"), ("j", "dst")], ()),
    "two diamonds in a row": ([("src", "r1"), ("r1", "a"), ("r1", "b"), ("a", "m"), ("b", "m"),
                               ("m", "c"), ("m", "d"), ("c", "j"), ("d", "j"), ("j", "dst")], ()),
    "unequal branches": ([("src", "r1"), ("r1", "a"), ("r1", "b1"), ("b1", "b2"), ("a", "j"), ("b2", "j"),
                          ("j", "dst")], ()),
    "meshed diamond": ([("src", "r1"), ("r1", "a"), ("r1", "b"), ("a", "c"), ("a", "d"), ("b", "c"), ("b", "d"),
                        ("c", "j"), ("d", "j"), ("j", "dst")], ()),
    "per-packet balancer": ([("src", "r1"), ("r1", "a"), ("r1", "b"), ("a", "j"), ("b", "j"), ("j", "dst")],
                            ("r1",)),
}


def norm(address):
    return ipaddress.ip_address(address).compressed


def run_json(lab, hopscan, v6, *extra):
    cmd = lab.source.exec_prefix() + [hopscan, "-n", "-D", "-w", "1", "-j", *extra, lab.destination(v6)]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
    try:
        doc = json.loads(p.stdout)
    except ValueError:
        doc = None
    return p, doc


def graph_of(doc):
    """({ttl: {addresses}}, {(ttl, from, to)}, {ttls per packet})."""
    hops, links, per_packet = {}, set(), set()
    for hop in doc["hops"]:
        ttl = hop["ttl"]
        hops[ttl] = {norm(i["from"]) for i in hop["interfaces"]}
        links |= {(ttl, norm(l["from"]), norm(l["to"])) for l in hop["links"]}
        if hop["per_packet"]:
            per_packet.add(ttl)
    return hops, links, per_packet


def check_lab(tally, name, lab, hopscan, v6, probe_counts, *extra):
    family = ("IPv6" if v6 else "IPv4") + ("".join(" " + e for e in extra))
    want_hops, want_links = lab.expected(v6)
    want_hops = {t: {norm(a) for a in s} for t, s in want_hops.items()}
    want_links = {(t, norm(a), norm(b)) for t, a, b in want_links}
    # Behind the per-packet balancer (r1, hop 1) every hop with more than one interface
    # meets one flow at several of them; a link out of such a hop towards several
    # interfaces cannot be known from the flows, and is not drawn.
    want_per_packet = {t for t, s in want_hops.items() if t > 1 and len(s) > 1} if lab_per_packet(name) else set()
    want_links = {(t, a, b) for t, a, b in want_links
                  if not (t in want_per_packet and len(want_hops.get(t + 1, ())) > 1)}
    whole, invented, per_packet_right, failures, counts = 0, [], 0, [], []
    for k in range(RUNS):
        lab.reseed()
        p, doc = run_json(lab, hopscan, v6, *extra)
        if p.returncode != 0 or doc is None or doc.get("end", {}).get("reason") != "reached":
            failures.append(f"run {k + 1}: status {p.returncode}\n{p.stdout}{p.stderr}")
            continue
        problems = schema_problems(doc)
        if problems:
            failures.append(f"run {k + 1}: {problems[:3]}")
            continue
        hops, links, per_packet = graph_of(doc)
        counts.append(doc["multipath"]["probes_sent"])
        not_there = links - want_links
        if not_there:
            invented.append(f"run {k + 1}: {sorted(not_there)}")
        if hops == want_hops and links == want_links:
            whole += 1
        else:
            failures.append(f"run {k + 1}: hops {hops} links {sorted(links)}")
        per_packet_right += per_packet == want_per_packet
    tally.check(whole >= RUNS - 1, f"{family} {name}: every interface and link found in {whole} of {RUNS} runs",
                "\n".join(failures[:3]))
    tally.check(not invented, f"{family} {name}: no run draws a link that does not exist", "\n".join(invented[:3]))
    if want_per_packet:
        tally.check(per_packet_right >= RUNS - 1,
                    f"{family} {name}: hops {sorted(want_per_packet)} reported per packet in {per_packet_right} runs")
    else:
        tally.check(per_packet_right == len(counts), f"{family} {name}: no hop reported per packet")
    if counts:
        probe_counts[(name, family)] = (min(counts), sorted(counts)[len(counts) // 2], max(counts))


def lab_per_packet(name):
    return bool(LABS[name][1])


def check_text(tally, lab, hopscan, numeric=True):
    """The text form of the diamond: hop lines as the hop loop prints them, then the links.
    Without -n the lines wait for their lookups (none finds a name here: the resolver
    asks a local port where nothing listens), and the links still follow them."""
    lab.reseed()
    cmd = lab.source.exec_prefix() + [hopscan, *(["-n"] if numeric else []), "-D", "-w", "1", lab.destination()]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
    lines = p.stdout.splitlines()
    a, b = lab.answer_address("a"), lab.answer_address("b")
    r1, j, dst = lab.answer_address("r1"), lab.answer_address("j"), lab.destination()
    time = r"  [0-9]+ ms"

    def named(address):
        return re.escape(address) if numeric else rf"{re.escape(address)} \({re.escape(address)}\)"
    either = f"({named(a)}|{named(b)})"
    pattern = [
        rf"^ 1  {named(r1)}{time}$",
        rf"^ 2  {either}{time} {either}{time}$",
        rf"^ 3  {named(j)}{time}$",
        rf"^ 4  {named(dst)}{time}$",
    ]
    ok = p.returncode == 0 and len(lines) == 7 and all(re.match(pat, line) for pat, line in zip(pattern, lines))
    ok = ok and lines[1].count(a) == (1 if numeric else 2) and lines[1].count(b) == (1 if numeric else 2)
    if ok:
        first, second = re.findall(r"198\.18\.[0-9]+\.[0-9]+", lines[1])[::1 if numeric else 2]
        ok = (lines[4] == f"links 1-2: {r1} -> {first} {second}"
              and sorted(lines[5:7]) == sorted([f"links 2-3: {a} -> {j}", f"links 2-3: {b} -> {j}"]))
    tally.check(ok, f"text{'' if numeric else ' with names'}: hop lines in the hop-line grammar, "
                    "then the links where the paths branch and join",
                f"status {p.returncode}\n{p.stdout}{p.stderr}")


def check_interrupt(tally, lab, hopscan):
    """A SIGINT gives up the rest of a hop, as in the hop loop, and the run goes on and
    reports: behind dst (which does not forward) hops 4 and 5 are silent; the interrupt
    in the middle of hop 4's 4-second wait ends that hop, hop 5 waits its 4 seconds, and
    the run ends there (-m 5) after about 6 seconds instead of 8, with every line and link."""
    cmd = lab.source.exec_prefix() + [hopscan, "-n", "-D", "-w", "4", "-m", "5", "198.18.99.1"]
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        time.sleep(2.0)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=RUN_TIMEOUT)
    finally:
        kill_and_reap(p)
    elapsed = time.monotonic() - start
    lines = out.splitlines()
    ok = (p.returncode == 0 and len(lines) == 8 and lines[2].startswith(" 3  ") and lines[3:5] == [" 4  *", " 5  *"]
          and lines[5].startswith("links 1-2: ") and 5 < elapsed < 7.5)
    tally.check(ok, "SIGINT gives up the rest of a hop, the next hop follows, and every line and link is reported",
                f"status {p.returncode} after {elapsed:.1f} s\n{out}{err}")

    # With -j, SIGTERM in the middle of hop 4's wait ends the run at once: the document
    # holds the graph found so far and says so, and the process ends by the signal.
    cmd = lab.source.exec_prefix() + [hopscan, "-n", "-D", "-j", "-w", "4", "-m", "6", "198.18.99.1"]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        time.sleep(2.0)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=RUN_TIMEOUT)
    finally:
        kill_and_reap(p)
    try:
        doc = json.loads(out)
        hops = [(h["ttl"], len(h["interfaces"])) for h in doc["hops"]]
        ok = (p.returncode == -signal.SIGTERM and doc["end"] == {"reason": "interrupted", "status": 143}
              and hops == [(1, 1), (2, 2), (3, 1), (4, 0)] and doc["multipath"]["probes_sent"] > 0
              and not schema_problems(doc))
    except (ValueError, KeyError, TypeError):
        ok = False
    tally.check(ok, "-j: SIGTERM ends the run with the document of the graph found so far",
                f"status {p.returncode}\n{out}{err}")


def check_held_document(tally, lab, hopscan):
    """-j without -n: the graph of each hop waits with its line for the lookups and comes
    out whole, the flows of every interface included."""
    lab.reseed()
    cmd = lab.source.exec_prefix() + [hopscan, "-D", "-w", "1", "-j", lab.destination()]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
    want_hops, want_links = lab.expected()
    try:
        doc = json.loads(p.stdout)
        hops, links, per_packet = graph_of(doc)
        flows = [f for hop in doc["hops"][1:2] for i in hop["interfaces"] for f in i["flows"]]
        ok = (p.returncode == 0 and not schema_problems(doc) and hops == want_hops and links == want_links
              and not per_packet and len(flows) == len(set(flows)) >= 2
              and doc["multipath"]["probes_sent"] > 0)
    except (ValueError, KeyError, TypeError):
        ok = False
    tally.check(ok, "-j with names: every hop's graph waits with its line and comes out whole",
                f"status {p.returncode}\n{p.stdout}{p.stderr}")


# The send gap of -D is 100 us; the simulator reads each probe as it arrives
# (--busy-poll), a few microseconds either way.
GAP_FLOOR_US = 80
# Gaps below the floor a busy machine may still show (a late read of one probe
# shortens the gap behind it); each of the SIM_HOPS hop boundaries would show one.
GAP_SLIPS = 2
SIM_HOPS = 19


def check_send_gaps(tally, hopscan, netsim):
    """A linear simulated path whose hops answer at once: each round's answers are in within
    microseconds, and the first probe of the next round must still wait the send gap."""
    cleanup = Cleanup()
    try:
        workdir = tempfile.mkdtemp(prefix="multipath-gap-")
        cleanup.push("work directory", lambda: shutil.rmtree(workdir, ignore_errors=True))
        ns = Namespace("mpgap", cleanup)
        scenario = "".join(f"hop {t} 198.19.{t}.1\n" for t in range(1, SIM_HOPS + 1)) + "dest 198.19.30.1\n"
        case = types.SimpleNamespace(scenario_path=None, scenario_text=scenario.encode(), sim_mtu=None,
                                     sim_args=("--busy-poll",), qdisc=None, path="multipath-send-gap")
        sim = Simulator(netsim, ns, workdir, case, cleanup)
        cmd = ns.exec_prefix() + [hopscan, "-n", "-D", "-w", "1", "198.19.30.1"]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
        sim.stop()
        times = [int(line.split()[0]) for line in sim.recorded_lines() or []]
        gaps = [b - a for a, b in zip(times, times[1:])]
        short = [g for g in gaps if g < GAP_FLOOR_US]
        tally.check(p.returncode == 0 and len(times) > SIM_HOPS and len(short) <= GAP_SLIPS,
                    f"probes leave at least {GAP_FLOOR_US} us apart, also between rounds",
                    f"status {p.returncode}, {len(times)} probes, gaps under {GAP_FLOOR_US} us: {short}\n"
                    f"{p.stdout}{p.stderr}")
    except SetupError as e:
        tally.check(False, "set-up of the simulated path", str(e))
    finally:
        for error in cleanup.run():
            print(f"cleanup: {error}", file=sys.stderr)


REFUSALS = [
    (["-P"], "-P"),
    (["-M"], "-M"),
    (["-Q"], "-Q"),
    (["-g", "198.18.0.2"], "-g"),
]

# Probes whose flow cannot move while the run's identifier stays held.
OTHER_PROBES = [
    (["-I", "47"], "hopscan: -D (multipath discovery) needs UDP or ICMP echo probes\n"),
]


def check_refusals(tally, lab, hopscan):
    for extra, letter in REFUSALS:
        for order in (["-D", *extra], [*extra, "-D"]):
            cmd = lab.source.exec_prefix() + [hopscan, "-n", *order, lab.destination()]
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
            want = f"hopscan: -D (multipath discovery) does not work with {letter}\n"
            tally.check(p.returncode == 1 and p.stderr == want and p.stdout == "",
                        f"{' '.join(order)} is refused with one line and status 1",
                        f"status {p.returncode}\nstdout {p.stdout!r}\nstderr {p.stderr!r}")
    for extra, want in OTHER_PROBES:
        for v6 in (False, True):
            cmd = lab.source.exec_prefix() + [hopscan, "-n", "-D", *extra, lab.destination(v6)]
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
            tally.check(p.returncode == 1 and p.stderr == want and p.stdout == "",
                        f"-D {' '.join(extra)}{' over IPv6' if v6 else ''} is refused with one line and status 1",
                        f"status {p.returncode}\nstdout {p.stdout!r}\nstderr {p.stderr!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hopscan", required=True)
    parser.add_argument("--netsim", required=True)
    parser.add_argument("--labs", nargs="*", default=list(LABS))
    args = parser.parse_args()
    require_root()
    overall_deadline(240)
    hopscan = os.path.abspath(args.hopscan)
    tally = Tally()
    check_send_gaps(tally, hopscan, os.path.abspath(args.netsim))
    probe_counts = {}
    for name in args.labs:
        edges, per_packet = LABS[name]
        cleanup = Cleanup()
        try:
            lab = MultipathLab(cleanup, edges, per_packet)
            if name == "two-way diamond":
                check_refusals(tally, lab, hopscan)
                check_text(tally, lab, hopscan)
                lab.source.set_etc_files({"resolv.conf": DEFAULT_RESOLV.encode(), "hosts": b"127.0.0.1 localhost\n"})
                check_text(tally, lab, hopscan, numeric=False)
                check_held_document(tally, lab, hopscan)
                check_interrupt(tally, lab, hopscan)
            for v6 in (False, True):
                check_lab(tally, name, lab, hopscan, v6, probe_counts)
            if name in ("two-way diamond", "meshed diamond"):
                # SYN probes: each flow has a source port of the run's held block.
                for v6 in (False, True):
                    check_lab(tally, name, lab, hopscan, v6, probe_counts, "-k", "443")
            if name == "two-way diamond":
                # Echo requests: each flow has a checksum of its own, which the balancer hashes.
                lab.balance_echo_requests()
                for v6 in (False, True):
                    check_lab(tally, name, lab, hopscan, v6, probe_counts, "-I", "icmp")
        except SetupError as e:
            tally.check(False, f"set-up of the {name}", str(e))
        finally:
            for error in cleanup.run():
                print(f"cleanup: {error}", file=sys.stderr)
    for (name, family), (low, middle, high) in probe_counts.items():
        print(f"probes {family} {name}: min {low} median {middle} max {high}")
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
