#!/usr/bin/env python3
"""Benchmarks of hopscan against the path simulator, whose delays are exact.

Each figure runs on a simulated path set up here, several times; the table holds
the medians. It prints the table and writes it to bench/results.md. It fails only
when it cannot run (not root, binaries missing, a run that does not end)."""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from netns import Cleanup, Namespace  # noqa: E402
from sim import Simulator  # noqa: E402

DEST = "198.19.30.1"
DEST6 = "2001:db8:1:1e::1"
TIME_RE = re.compile(rb"  ([0-9]+(?:\.[0-9]+)?) ms")


def path_scenario(hops, delay_of, flood=0):
    """A path of `hops` hops, the last the destination, hop i answering after delay_of(i) ms."""
    lines = [f"flood {flood}"] if flood else []
    for i in range(1, hops):
        lines.append(f"hop {i} 198.19.{i}.1 delay={delay_of(i):g}")
    lines.append(f"dest 198.19.{hops}.1 delay={delay_of(hops):g}")
    return ("\n".join(lines) + "\n").encode()


def path_scenario6(hops, delay_of, flood=0):
    """The same path over IPv6: hop i is 2001:db8:1:i::1 (i in hex), the flood is ICMPv6."""
    lines = [f"flood6 {flood}"] if flood else []
    for i in range(1, hops):
        lines.append(f"hop {i} 2001:db8:1:{i:x}::1 delay={delay_of(i):g}")
    lines.append(f"dest 2001:db8:1:{hops:x}::1 delay={delay_of(hops):g}")
    return ("\n".join(lines) + "\n").encode()


class SimulatedPath:
    """A namespace with the simulator playing one scenario; removed on exit."""

    def __init__(self, netsim, scenario, sim_args=()):
        self.cleanup = Cleanup()
        self.workdir = tempfile.mkdtemp(prefix="hopscan-bench-")
        self.cleanup.push("work dir", lambda: shutil.rmtree(self.workdir, ignore_errors=True))
        try:
            self.ns = Namespace("bench", self.cleanup)
            case = types.SimpleNamespace(path=os.path.join(self.workdir, "bench"), scenario_path=None,
                                         scenario_text=scenario, sim_mtu=None, sim_args=list(sim_args))
            self.sim = Simulator(netsim, self.ns, self.workdir, case, self.cleanup)
        except BaseException:
            self.cleanup.run()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup.run()

    def run(self, argv, wrapper=(), timeout=120):
        """Runs argv in the namespace; returns (wall seconds, stdout, stderr, rusage)."""
        start = time.monotonic()
        proc = subprocess.Popen([*self.ns.exec_prefix(), *wrapper, *argv], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise RuntimeError(f"run did not end within {timeout} s: {' '.join(argv)}")
        return time.monotonic() - start, out, err, proc.returncode

    def run_measured(self, argv, timeout=120):
        """Runs argv; returns (wall seconds, stdout, peak resident kilobytes of the traced program).

        `ip netns exec` execs the program in the same process, and exec starts a new
        high-water mark, so the last VmHWM read before the exit is the program's own."""
        start = time.monotonic()
        proc = subprocess.Popen([*self.ns.exec_prefix(), *argv], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        peak = 0
        status_path = f"/proc/{proc.pid}/status"
        out = b""
        os.set_blocking(proc.stdout.fileno(), False)
        while proc.poll() is None:
            if time.monotonic() - start > timeout:
                proc.kill()
                proc.wait()
                raise RuntimeError(f"run did not end within {timeout} s: {' '.join(argv)}")
            try:
                with open(status_path) as f:
                    status = f.read()
                if "hopscan" in status.split("\n", 1)[0]:
                    m = re.search(r"VmHWM:\s+([0-9]+) kB", status)
                    if m:
                        peak = int(m.group(1))
            except OSError:
                pass
            chunk = proc.stdout.read()
            if chunk:
                out += chunk
            time.sleep(0.0005)
        wall = time.monotonic() - start
        out += proc.stdout.read() or b""
        return wall, out, peak


def reported_times(stdout):
    """Per hop line, the list of reported times in ms."""
    return [[float(t) for t in TIME_RE.findall(line)] for line in stdout.splitlines() if line.strip()]


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def figure_overhead(args):
    """Sequential trace: wall time over the sum of injected round trips."""
    injected = 3 * sum(range(1, 31)) / 1000
    ratios = []
    with SimulatedPath(args.netsim, path_scenario(30, lambda i: i)) as path:
        for _ in range(args.runs):
            wall, out, _ = path.run_measured([args.hopscan, "-n", "-q", "3", DEST])
            if len(out.splitlines()) != 30:
                raise RuntimeError("the overhead trace did not print 30 hop lines:\n" + out.decode())
            ratios.append(wall / injected)
    return [("1. sequential overhead (wall / injected RTT sum, 30 hops, -q 3)", f"{median(ratios):.4f}",
             "<= 1.01")]


def time_errors(path, args):
    errors = []
    for _ in range(args.runs):
        _, out, _ = path.run_measured([args.hopscan, "-n", "-u", "-q", "3", "-m", "10", "198.19.10.1"])
        for hop, times in enumerate(reported_times(out), start=1):
            errors += [(t - hop * 2.0) * 1000 for t in times]  # microseconds
    return errors


def figure_accuracy(args):
    """-u times minus injected delays, idle and under a foreign ICMP flood, and the
    floor: the time reported for replies the simulator sends the moment it reads the
    probe, which is the kernel's path through the TUN device and back."""
    with SimulatedPath(args.netsim, path_scenario(10, lambda i: 0)) as path:
        floor = []
        for _ in range(args.runs):
            _, out, _ = path.run_measured([args.hopscan, "-n", "-u", "-q", "3", "-m", "10", "198.19.10.1"])
            floor += [t * 1000 for times in reported_times(out) for t in times]
    rows = [(f"2. floor: reported time of an undelayed reply ({len(floor)} probes)",
             f"median {median(floor):.1f} us, p99 {percentile(floor, 99):.1f} us", "-")]
    for label, flood, goal in (("idle", 0, "median within 50 us"),
                               ("under 20,000 foreign ICMP/s", 20000, "p99 within 500 us")):
        with SimulatedPath(args.netsim, path_scenario(10, lambda i: 2.0 * i, flood)) as path:
            errors = time_errors(path, args)
        rows.append((f"2. time error, {label} (reported - injected, {len(errors)} probes)",
                     f"median {median(errors):.1f} us, p99 {percentile(errors, 99):.1f} us", goal))
    return rows


def figure_ipv6(args):
    """The sequential, time-error and parallel figures over IPv6, on the same paths."""
    injected = 3 * sum(range(1, 31)) / 1000
    ratios = []
    with SimulatedPath(args.netsim, path_scenario6(30, lambda i: i)) as path:
        for _ in range(args.runs):
            wall, out, _ = path.run_measured([args.hopscan, "-n", "-q", "3", DEST6])
            if len(out.splitlines()) != 30:
                raise RuntimeError("the IPv6 overhead trace did not print 30 hop lines:\n" + out.decode())
            ratios.append(wall / injected)
    rows = [("1. IPv6: sequential overhead (wall / injected RTT sum, 30 hops, -q 3)", f"{median(ratios):.4f}",
             "<= 1.01")]
    for label, flood, goal in (("idle", 0, "median within 50 us"),
                               ("under 20,000 foreign ICMPv6/s", 20000, "p99 within 500 us")):
        errors = []
        with SimulatedPath(args.netsim, path_scenario6(10, lambda i: 2.0 * i, flood)) as path:
            for _ in range(args.runs):
                _, out, _ = path.run_measured([args.hopscan, "-n", "-u", "-q", "3", "-m", "10", "2001:db8:1:a::1"])
                for hop, times in enumerate(reported_times(out), start=1):
                    errors += [(t - hop * 2.0) * 1000 for t in times]
        rows.append((f"2. IPv6: time error, {label} (reported - injected, {len(errors)} probes)",
                     f"median {median(errors):.1f} us, p99 {percentile(errors, 99):.1f} us", goal))
    slowest = 0.050
    ratios, startups = [], []
    with SimulatedPath(args.netsim, path_scenario6(30, lambda i: 50.0 * i / 30)) as path:
        for _ in range(args.runs):
            wall, out, _ = path.run_measured([args.hopscan, "-n", "-P", "-m", "30", DEST6])
            if len(out.splitlines()) != 30:
                raise RuntimeError("the IPv6 parallel trace did not print 30 hop lines:\n" + out.decode())
            ratios.append(wall / slowest)
            startups.append(startup_seconds(path, args))
    net = [(r * slowest - s) / slowest for r, s in zip(ratios, startups)]
    rows.append(("3. IPv6: parallel (wall / slowest RTT, -P -m 30, 50 ms)",
                 f"{median(ratios):.3f} ({median(net):.3f} less process start)", "<= 1.1 plus process start"))
    return rows


def document_times(stdout):
    """Per hop of a -j document, the list of its answers' times in ms."""
    doc = json.loads(stdout)
    return [[p["answer"]["rtt_ms"] for p in hop["probes"] if p["answer"]] for hop in doc["hops"]]


def figure_json(args):
    """-j beside the text form, the two runs taken in turn on one path so that both see the
    same load: the sequential wall time over the injected round trips, and the time error."""
    injected = 3 * sum(range(1, 31)) / 1000
    ratios = {False: [], True: []}
    with SimulatedPath(args.netsim, path_scenario(30, lambda i: i)) as path:
        for _ in range(args.runs):
            for as_json in (False, True):
                wall, out, _ = path.run_measured([args.hopscan, *(["-j"] if as_json else []), "-n", "-q", "3", DEST])
                hops = len(document_times(out)) if as_json else len(out.splitlines())
                if hops != 30:
                    raise RuntimeError("the overhead trace did not give 30 hops:\n" + out.decode())
                ratios[as_json].append(wall / injected)
    errors = {False: [], True: []}
    with SimulatedPath(args.netsim, path_scenario(10, lambda i: 2.0 * i)) as path:
        for _ in range(args.runs):
            for as_json in (False, True):
                _, out, _ = path.run_measured([args.hopscan, *(["-j"] if as_json else []), "-n", "-u", "-q", "3",
                                               "-m", "10", "198.19.10.1"])
                times = document_times(out) if as_json else reported_times(out)
                errors[as_json] += [(t - hop * 2.0) * 1000 for hop, ts in enumerate(times, start=1) for t in ts]
    return [("10. sequential overhead, text / -j (wall / injected RTT sum, 30 hops, -q 3)",
             f"{median(ratios[False]):.4f} / {median(ratios[True]):.4f}", "-j the same"),
            (f"10. time error idle, text / -j (reported - injected, {len(errors[False])} / {len(errors[True])} probes)",
             f"median {median(errors[False]):.1f} / {median(errors[True]):.1f} us, "
             f"p99 {percentile(errors[False], 99):.1f} / {percentile(errors[True], 99):.1f} us", "-j the same")]


def figure_parallel(args):
    """-P -m 30: wall time over the slowest injected round trip."""
    slowest = 0.050
    ratios, startups = [], []
    with SimulatedPath(args.netsim, path_scenario(30, lambda i: 50.0 * i / 30)) as path:
        for _ in range(args.runs):
            wall, out, _ = path.run_measured([args.hopscan, "-n", "-P", "-m", "30", DEST])
            if len(out.splitlines()) != 30:
                raise RuntimeError("the parallel trace did not print 30 hop lines:\n" + out.decode())
            ratios.append(wall / slowest)
            startups.append(startup_seconds(path, args))
    net = [(r * slowest - s) / slowest for r, s in zip(ratios, startups)]
    return [("3. parallel (wall / slowest RTT, -P -m 30, 50 ms)",
             f"{median(ratios):.3f} ({median(net):.3f} less process start)", "<= 1.1 plus process start")]


def figure_parallel_start(args):
    """-P -S 2 -m 10 -w 5: the collection ends once the TTLs probed have answered, as with -S 1,
    not at the end of the wait; wall time of both against the slowest injected round trip."""
    slowest = 0.020
    walls = {1: [], 2: []}
    with SimulatedPath(args.netsim, path_scenario(10, lambda i: 20.0 * i / 10)) as path:
        for _ in range(args.runs):
            for first in walls:
                wall, out, _ = path.run_measured([args.hopscan, "-n", "-P", "-S", str(first), "-m", "10",
                                                  "-w", "5", "198.19.10.1"])
                if len(out.splitlines()) != 11 - first:
                    raise RuntimeError(f"-S {first}: not {11 - first} hop lines:\n" + out.decode())
                walls[first].append(wall)
    return [("3. parallel from TTL 2 (wall, -P -S 2 -m 10 -w 5, slowest RTT 20 ms; -S 1 beside it)",
             f"{median(walls[2]) * 1000:.1f} ms (-S 1: {median(walls[1]) * 1000:.1f} ms)",
             "well under the 5 s wait, as -S 1")]


def startup_seconds(path, args):
    """Seconds from exec to the banner on standard error, with -n."""
    start = time.monotonic()
    proc = subprocess.Popen([*path.ns.exec_prefix(), args.hopscan, "-n", "-q", "1", "-m", "1", DEST],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    proc.stderr.readline()
    banner = time.monotonic() - start
    proc.wait(timeout=30)
    return banner


def figure_startup(args):
    with SimulatedPath(args.netsim, path_scenario(2, lambda i: 1)) as path:
        times = [startup_seconds(path, args) for _ in range(args.runs * 4)]
        base = []
        for _ in range(args.runs * 4):
            start = time.monotonic()
            subprocess.run([*path.ns.exec_prefix(), "true"], check=True)
            base.append(time.monotonic() - start)
    return [("5. start-up (exec to banner, -n)",
             f"{median(times) * 1000:.2f} ms ({median(base) * 1000:.2f} ms of it entering the namespace)",
             "-")]


def inclusive_instructions(annotated, name):
    """Inclusive instruction count of the function called name in callgrind_annotate output."""
    for line in annotated.splitlines():
        m = re.match(r"\s*([0-9,]+)\s.*\b" + re.escape(name) + r"\(", line)
        if m:
            return int(m.group(1).replace(",", ""))
    return None


def figure_cost(args):
    rows = []
    if shutil.which("valgrind") and shutil.which("callgrind_annotate"):
        probes = 10 * 30
        with SimulatedPath(args.netsim, path_scenario(30, lambda i: 1)) as path:
            out_file = os.path.join(path.workdir, "callgrind.out")
            wall, out, err, status = path.run(
                [args.hopscan, "-n", "-q", "10", DEST],
                wrapper=("valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}"), timeout=300)
            answered = sum(len(t) for t in reported_times(out))
            annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out_file],
                                       capture_output=True, text=True, check=True).stdout
        parts = [inclusive_instructions(annotated, f) for f in ("await_datagram", "match_reply", "print_markers")]
        if None in parts or answered == 0:
            rows.append(("4. instructions per received datagram", "not found in callgrind output", "-"))
        else:
            rows.append((f"4. instructions per received datagram (wait, match, markers; {answered} of {probes})",
                         f"{sum(parts) / answered:.0f}", "-"))
    else:
        rows.append(("4. instructions per received datagram", "valgrind not installed", "-"))
    # A silent second hop keeps the program alive long enough to read its peak.
    quiet = b"hop 1 198.19.1.1 delay=1\nhop 2 *\ndest 198.19.3.1 delay=1\n"
    with SimulatedPath(args.netsim, quiet) as path:
        trace = ["-n", "-q", "1", "-w", "0.3", "-m", "2", "198.19.3.1"]
        _, _, plain = path.run_measured([args.hopscan, *trace])
        _, _, mtu = path.run_measured([args.hopscan, "-M", *trace])
    rows.append(("4. peak resident memory, default trace / -M trace", f"{plain} KiB / {mtu} KiB", "-"))
    return rows


# Kernel stamps against the user clock. The simulator busy-polls (its own wake-up stays
# out of the figures) and keeps a reply record: for every reply, its probe's read time and
# its own write time, so reported - injected is measured probe by probe. The user clock
# is the tool with every stamp option refused through the test seam: the clock right
# before the send and right after the read.
SEAM = os.path.join(ROOT, "build", "tests", "refuse_sockopt.so")
OLD_METHOD = "SO_TIMESTAMPING,SO_TIMESTAMPNS,SO_TIMESTAMP"


def seam_env(refuse):
    return {"LD_PRELOAD": SEAM, "HOPSCAN_REFUSE_OPTIONS": refuse}


def busy_run(args, scenario, argv, env=None, settle=0.0):
    """One run against the busy simulator; returns (stdout text, reply record lines)."""
    workdir = tempfile.mkdtemp(prefix="hopscan-bench-replies-")
    record = os.path.join(workdir, "replies")
    try:
        with SimulatedPath(args.netsim, scenario, ("--busy-poll", "--reply-record", record)) as path:
            # Each on a CPU of its own: woken on the simulator's CPU, the tool would make
            # the spinning simulator wait, and the wait would count as the network's.
            sim_cpu, tool_cpu = sorted(os.sched_getaffinity(0))[-2:]
            os.sched_setaffinity(path.sim.proc.pid, {sim_cpu})
            if settle:
                time.sleep(settle)
            cmd = [*path.ns.exec_prefix(), "taskset", "-c", str(tool_cpu), "env",
                   *[f"{k}={v}" for k, v in (env or {}).items()], *argv]
            out = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=300).stdout
            path.sim.stop()
            with open(record) as f:
                replies = [line.split() for line in f if line.strip()]
        return out.decode(), replies
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def sequential_errors(args, scenario, argv, env=None, settle=0.0):
    """reported - injected in us, one per answered probe, in the order sent."""
    out, replies = busy_run(args, scenario, argv, env, settle)
    reported = [t for times in reported_times(out.encode()) for t in times]
    injected = [(int(w) - int(r)) / 1e6 for r, w, _ in replies]
    if len(reported) != len(injected):
        raise RuntimeError(f"{len(reported)} times for {len(injected)} replies:\n{out}")
    return [(r - i) * 1000 for r, i in zip(reported, injected)]


def parallel_errors(args, env=None):
    """-P on a 30-hop path, every probe: reported minus what the simulator's record says it
    injected (its reply's write time minus the probe's read time, queueing included)."""
    scenario = path_scenario(30, lambda i: 10.0)
    out, replies = busy_run(args, scenario, [args.hopscan, "-n", "-u", "-P", "-m", "30", DEST], env)
    by_ttl = {}
    for r, w, hexdata in replies:
        reply = bytes.fromhex(hexdata)
        h = (reply[0] & 0x0f) * 4
        quoted = h + 8
        q = (reply[quoted] & 0x0f) * 4
        seq = int.from_bytes(reply[quoted + q + 2:quoted + q + 4], "big") - 33434
        ttl = (seq - 1) // 3 + 1
        by_ttl.setdefault(ttl, []).append((int(w), (int(w) - int(r)) / 1e6))
    errors = []
    for ttl, times in enumerate(reported_times(out.encode()), start=1):
        injected = [i for _, i in sorted(by_ttl.get(ttl, []))]
        errors += [(t - i) * 1000 for t, i in zip(times, injected)]
    if not errors:
        raise RuntimeError("the parallel trace printed no times:\n" + out)
    return errors


def summary(errors):
    return f"median {median(errors):.1f} us, p99 {percentile(errors, 99):.1f} us"


def figure_stamps(args):
    """Rows of reported - injected, each cell from one run: kernel stamps, then the user clock."""
    if not os.path.exists(SEAM):
        return [("6. kernel stamps", f"seam missing at {SEAM}: build first", "-")]
    trace = [args.hopscan, "-n", "-u", "-q", "100", "-m", "2", "198.19.2.1"]
    two_hops = lambda delay, flood=0: path_scenario(2, lambda i: delay, flood)  # noqa: E731
    rows, floor = [], {}
    cases = (("undelayed reply: the floor", two_hops(0), 0, None),
             ("replies delayed 10 ms, idle", two_hops(10.0), 0, ("median", 5, "p99", 100)),
             ("delayed 10 ms, 20,000 foreign ICMP/s", two_hops(10.0, 20000), 0.3, ("p99", 300)))
    for label, scenario, settle, goal in cases:
        stamps = sequential_errors(args, scenario, trace, settle=settle)
        clock = sequential_errors(args, scenario, trace, seam_env(OLD_METHOD), settle=settle)
        if not goal:
            floor = {"median": median(stamps), "p99": percentile(stamps, 99)}
            goal_text = "-"
        else:
            parts = []
            for k in range(0, len(goal), 2):
                name, bound = goal[k], goal[k + 1]
                value = median(stamps) if name == "median" else percentile(stamps, 99)
                parts.append(f"{name} within {bound} us of the floor "
                             f"({'met' if value - floor[name] <= bound else 'missed'}: "
                             f"{value - floor[name]:+.1f} us)")
            goal_text = "; ".join(parts)
        rows.append((f"6. {label} ({len(stamps)} probes): kernel stamps / user clock",
                     f"{summary(stamps)} / {summary(clock)}", goal_text))
    stamps, clock = parallel_errors(args), parallel_errors(args, seam_env(OLD_METHOD))
    gap = median(stamps) - floor["median"]
    rows.append((f"6. parallel, 30 hops, every printed probe ({len(stamps)}), against the simulator's "
                 "record: kernel stamps / user clock", f"{summary(stamps)} / {summary(clock)}",
                 f"median within 20 us of the floor ({'met' if gap <= 20 else 'missed'}: {gap:+.1f} us)"))
    return rows


def heavy_flood_run(args, path, env):
    """-q 200 on the 4-hop path: (CPU share of hopscan, answers lost of 800)."""
    cmd = [*path.ns.exec_prefix(), "env", *[f"{k}={v}" for k, v in env.items()],
           args.hopscan, "-n", "-q", "200", "-w", "1", "-m", "4", "198.19.4.1"]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, _, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    answered = sum(len(t) for t in reported_times(out))
    return (usage.ru_utime + usage.ru_stime) / wall, 800 - answered


def icmp_in(path):
    text = subprocess.run([*path.ns.exec_prefix(), "cat", "/proc/net/snmp"], capture_output=True,
                          text=True, check=True).stdout.splitlines()
    rows = [line.split() for line in text if line.startswith("Icmp:")]
    return int(rows[1][rows[0].index("InMsgs")])


def figure_heavy_flood(args):
    """300,000 foreign ICMP datagrams a second: the tool's CPU share and its lost answers,
    with the socket filter and without it (SO_ATTACH_FILTER refused through the seam)."""
    if not os.path.exists(SEAM):
        return [("7. heavy flood", f"seam missing at {SEAM}: build first", "-")]
    scenario = path_scenario(4, lambda i: 1.0, 300000)
    cells = []
    with SimulatedPath(args.netsim, scenario) as path:
        time.sleep(0.3)
        before, started = icmp_in(path), time.monotonic()
        for label, env in (("filter", {}), ("no filter", seam_env("SO_ATTACH_FILTER"))):
            share, lost = heavy_flood_run(args, path, env)
            cells.append(f"{label}: {share * 100:.1f} % of a core, {lost} lost")
        rate = (icmp_in(path) - before) / (time.monotonic() - started)
    return [(f"7. 300,000 foreign ICMP/s set ({rate:.0f}/s counted in the namespace), -q 200 on 4 hops (800 probes)",
             "; ".join(cells), "no answer lost, under 10 % of a core")]
# Footprint of hopscan itself: peak memory and start-up of a default trace, measured on
# the traced process alone. exec_stamp (tools/exec_stamp) is exec'd by `ip netns exec`
# and execs hopscan in turn, so neither the namespace entry nor a wrapper's memory
# counts. Half the hops have names in the hosts file; the others go to a resolver on
# the namespace's loopback, where nothing listens, so every reverse look-up is made and
# none leaves the namespace.
FOOTPRINT_HOPS = 30
FOOTPRINT_RESOLV = b"nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
PEAK_GOAL_KIB = 1536
STARTUP_GOAL_MS = 1.0


def footprint_path(args, nsswitch=None):
    hosts = "127.0.0.1\tlocalhost\n" + "".join(
        f"198.19.{i}.1\thop{i}.bench.test\n" for i in range(1, FOOTPRINT_HOPS + 1, 2))
    path = SimulatedPath(args.netsim, path_scenario(FOOTPRINT_HOPS, lambda i: 1))
    try:
        files = {"hosts": hosts.encode(), "resolv.conf": FOOTPRINT_RESOLV}
        if nsswitch is not None:
            files["nsswitch.conf"] = nsswitch
        path.ns.set_etc_files(files)
    except BaseException:
        path.cleanup.run()
        raise
    return path


def run_stamped(path, args, mode, argv, timeout=60):
    """Runs exec_stamp MODE in the namespace; returns (stdout, what it wrote to its pipe)."""
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.Popen([*path.ns.exec_prefix(), args.exec_stamp, mode, str(write_end), *argv],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                pass_fds=(write_end,))
        os.close(write_end)
        write_end = -1
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise RuntimeError(f"run did not end within {timeout} s: {' '.join(argv)}")
        report = b""
        while chunk := os.read(read_end, 4096):
            report += chunk
        return out, report.decode()
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)


def first_probe_us(record, offset):
    """Monotonic time in microseconds at which the simulator read the first IPv4 datagram
    for the simulated path recorded after offset (other traffic on the device is skipped)."""
    with open(record, "rb") as f:
        f.seek(offset)
        for line in f.read().decode().splitlines():
            stamp, _, data = line.partition(" ")
            if data.startswith("4") and data[32:36] == "c613":  # IPv4 to 198.19.0.0/16
                return int(stamp)
    return None


def startup_runs(path, args, count, argv=None, lines=FOOTPRINT_HOPS):
    """exec-to-first-probe times in microseconds of count runs of argv (a default trace)."""
    argv = argv or [args.hopscan, DEST]
    times = []
    for _ in range(count):
        offset = os.path.getsize(path.sim.record)
        out, report = run_stamped(path, args, "--stamp", argv)
        probe = first_probe_us(path.sim.record, offset)
        if probe is None or len(out.splitlines()) != lines:
            raise RuntimeError(f"{argv[0]} sent no probe or did not print {lines} lines:\n" + out.decode())
        times.append(probe - int(report.split()[0]) / 1000)
    return times


def figure_peak_memory(args):
    """Peak resident size of a default 30-hop trace (names looked up), read at its exit."""
    peaks, files, anons = [], [], []
    with footprint_path(args) as path:
        for _ in range(args.runs):
            out, report = run_stamped(path, args, "--peak", [args.hopscan, DEST])
            if len(out.splitlines()) != FOOTPRINT_HOPS:
                raise RuntimeError("the memory trace did not print 30 hop lines:\n" + out.decode())
            fields = dict(re.findall(r"(\w+):\s+([0-9]+) kB", report))
            peaks.append(int(fields["VmHWM"]))
            files.append(int(fields["RssFile"]))
            anons.append(int(fields["RssAnon"]))
        floor = []
        for _ in range(args.runs):
            _, report = run_stamped(path, args, "--peak", [args.probe_floor, DEST, "33434"])
            floor.append(int(re.search(r"VmHWM:\s+([0-9]+) kB", report).group(1)))
    return [("8. peak resident memory, default 30-hop trace (VmHWM at exit; of it file-backed / anonymous)",
             f"{median(peaks):.0f} KiB ({median(files):.0f} / {median(anons):.0f} KiB at exit)",
             f"<= {PEAK_GOAL_KIB} KiB"),
            ("8. floor: peak of a program linked with libc alone that sends one datagram",
             f"{median(floor):.0f} KiB", "-")]


def figure_startup_to_probe(args):
    """exec to the first probe on the simulated wire, of a default trace; and the same
    with the protocols database read from files alone, which shows what the system's
    "protocols: db files" costs when no db module is installed."""
    with footprint_path(args) as path:
        times = startup_runs(path, args, args.runs * 4)
        floor = startup_runs(path, args, args.runs * 4, [args.probe_floor, DEST, "33434"], lines=0)
    rows = [("9. start-up, exec to first probe on the wire (default trace, median / p90)",
             f"{median(times) / 1000:.3f} ms / {percentile(times, 90) / 1000:.3f} ms",
             f"<= {STARTUP_GOAL_MS:g} ms"),
            ("9. floor: a program linked with libc alone that sends one datagram at once (median)",
             f"{median(floor) / 1000:.3f} ms", "-")]
    with open("/etc/nsswitch.conf", "rb") as f:
        system = f.read()
    files_only = re.sub(rb"(?m)^protocols:.*$", b"protocols: files", system)
    if files_only != system:
        with footprint_path(args, nsswitch=files_only) as path:
            plain = startup_runs(path, args, args.runs * 4)
        rows.append(("9. of it: the nsswitch search for protocol modules that are not installed",
                     f"{(median(times) - median(plain)) / 1000:.3f} ms "
                     f"({median(plain) / 1000:.3f} ms with protocols: files)", "-"))
    rows += startup_phases(args)
    return rows


def startup_phases(args):
    """Where the start-up time goes, from the kernel's own trace points under perf: exec,
    the loader and libc's start, getprotobyname("icmp") (its nsswitch module search
    apart), and the rest up to the first probe. perf adds a little to each event."""
    perf = shutil.which("perf")
    if not perf:
        return [("9. start-up phases", "perf not installed", "-")]
    events = ["syscalls:sys_enter_execve", "sched:sched_process_exec", "syscalls:sys_enter_openat",
              "syscalls:sys_enter_socket", "syscalls:sys_enter_sendto"]
    phases = {"exec": [], "loader": [], "proto": [], "search": [], "rest": [], "total": []}
    loader_opens = 1 + needed_libraries(args.hopscan)  # ld.so.cache, then each library
    with footprint_path(args) as path:
        data = os.path.join(path.workdir, "perf.data")
        for _ in range(args.runs * 2):
            cmd = [perf, "record", "-q", "-o", data, *sum((["-e", e] for e in events), []), "--",
                   *path.ns.exec_prefix(), args.exec_stamp, "--stamp", "2", args.hopscan, DEST]
            subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60, check=True)
            script = subprocess.run([perf, "script", "-i", data, "-F", "comm,time,event,trace"],
                                    capture_output=True, text=True, timeout=60).stdout
            marks = startup_marks(script, os.path.basename(args.hopscan), loader_opens)
            if marks is None:
                return [("9. start-up phases", "perf recorded no usable trace", "-")]
            for key, value in marks.items():
                phases[key].append(value)
    m = {k: median(v) for k, v in phases.items()}
    return [("9. start-up phases under perf: exec / loader and libc start / getprotobyname (of it the "
             "module search) / sockets, options, banner",
             f"{m['exec']:.0f} / {m['loader']:.0f} / {m['proto']:.0f} ({m['search']:.0f}) / {m['rest']:.0f} us "
             f"of {m['total']:.0f} us", "-")]


def startup_marks(script, name, loader_opens):
    """Phase lengths in microseconds from one perf script listing, or None. The trace
    points give no file names, so the opens are told apart by their order: the loader's
    (its cache and each needed library), then nsswitch.conf, then, when the switch names
    a module that is not built into libc, the loader's cache again and the search through
    the library directories, and last the protocols file."""
    t = {}
    opens = []
    for line in script.splitlines():
        m = re.match(r"\s*(\S+)\s+([0-9.]+):\s+(\S+):\s*(.*)", line)
        if not m:
            continue
        comm, when, event, rest = m.group(1), float(m.group(2)) * 1e6, m.group(3), m.group(4)
        if event.endswith("sys_enter_execve") and comm != name:
            t["execve"] = when  # the launcher's exec of hopscan is the last one before it runs
        elif event.endswith("sched_process_exec") and name in rest and "execve" in t:
            t.setdefault("exec", when)
        elif comm != name or "exec" not in t:
            continue
        elif event.endswith("sys_enter_openat") and "socket" not in t:
            opens.append(when)
        elif event.endswith("sys_enter_socket"):
            t.setdefault("socket", when)
        elif event.endswith("sys_enter_sendto"):
            t.setdefault("sendto", when)
            break
    if not all(k in t for k in ("execve", "exec", "socket", "sendto")) or len(opens) < loader_opens + 2:
        return None
    nss = opens[loader_opens]
    search = opens[-1] - opens[loader_opens + 1] if len(opens) > loader_opens + 2 else 0.0
    return {"exec": t["exec"] - t["execve"], "loader": nss - t["exec"], "proto": t["socket"] - nss,
            "search": search, "rest": t["sendto"] - t["socket"], "total": t["sendto"] - t["execve"]}


def figure_lookups(args):
    """A 30-hop trace whose name and whois servers answer each question after 100 ms:
    the wall time of names and of -A (with names) over the -n trace. The lookups run
    beside the probes, so each costs about one lookup's delay, not 30 of them."""
    delay = 0.1
    servers = os.path.join(ROOT, "tests", "faults", "slow_lookup_servers.py")
    walls = {"-n": [], "names": [], "-A": []}
    with SimulatedPath(args.netsim, path_scenario(30, lambda i: 1)) as path:
        path.ns.set_etc_files({"resolv.conf": b"nameserver 127.0.0.1\noptions timeout:2 attempts:1\n",
                               "hosts": b"127.0.0.1 localhost\n"})
        plans = {
            "dns": {f"1.{i}.19.198.in-addr.arpa": {"ptr": f"r{i}.bench.example"} for i in range(1, 31)},
            "whois": {f"198.19.{i}.1": f"route: 198.19.{i}.0/24\norigin: AS{64500 + i}\n" for i in range(1, 31)},
        }
        for kind, plan in plans.items():
            plan_path = os.path.join(path.workdir, f"{kind}.json")
            with open(plan_path, "w") as f:
                json.dump(plan, f)
            log = os.path.join(path.workdir, f"{kind}.log")
            out = open(os.path.join(path.workdir, f"{kind}.out"), "wb")
            proc = subprocess.Popen([*path.ns.exec_prefix(), sys.executable, servers, kind, "--plan", plan_path,
                                     "--log", log, "--delay", str(delay)], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
            out.close()
            path.cleanup.push(f"{kind} server", lambda p=proc: (p.kill(), p.wait()))
            deadline = time.monotonic() + 10
            while b"ready" not in open(os.path.join(path.workdir, f"{kind}.out"), "rb").read():
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise RuntimeError(f"the {kind} server did not start")
                time.sleep(0.05)
        env = ("env", "RA_SERVER=127.0.0.1")
        for _ in range(args.runs):
            for what, options in (("-n", ["-n"]), ("names", []), ("-A", ["-A"])):
                wall, out, _, status = path.run([args.hopscan, *options, "-q", "1", DEST], wrapper=env)
                if status != 0 or len(out.splitlines()) != 30 or (what != "-n" and b"bench.example" not in out):
                    raise RuntimeError(f"the lookup trace ({what}) did not print 30 named lines:\n" + out.decode())
                walls[what].append(wall)
    numeric = median(walls["-n"])
    return [("12. lookups beside the probes: names over -n (30 hops, 100 ms resolver, -q 1)",
             f"{median(walls['names']) - numeric:.3f} s (-n {numeric:.3f} s)", "about 0.1 s, not 3 s"),
            ("12b. the same with -A (100 ms whois server too)", f"{median(walls['-A']) - numeric:.3f} s",
             "about 0.1 s, not 6 s")]


def needed_libraries(binary):
    dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True).stdout
    return len(re.findall(r"\(NEEDED\)", dynamic))


def rule_probes(seen, bound):
    """The stopping rule: the least n with (k + 1) (k / (k + 1))^n <= bound."""
    k = max(seen, 1)
    n, chance = 0, k + 1.0
    while chance > bound:
        chance *= k / (k + 1)
        n += 1
    return max(n, 1)


def rule_minimum(lab, v6, hops, per_packet):
    """The fewest probes -D could send on the lab: at each hop, for each interface of the
    hop before (one vertex at the first hop and behind a per-packet hop), the rule's
    number for its true next hops, and at a hop with two interfaces or more the second
    probes of the per-packet test. Finding flows that reach a vertex costs more."""
    want_hops, want_links = lab.expected(v6)
    total = 0
    last = max(want_hops)
    destination = lab.destination(v6)
    for ttl in range(1, last + 1):
        before = sorted(a for a in want_hops.get(ttl - 1, ()) if a != destination)
        if ttl == 1 or (per_packet and len(before) > 1):
            vertices = [len(want_hops[ttl])]
        else:
            vertices = [len({b for t, a, b in want_links if t == ttl - 1 and a == v}) for v in before]
        bound = 0.05 / (hops * len(vertices))
        total += sum(rule_probes(k, bound) for k in vertices)
        if len(want_hops[ttl]) > 1:
            total += rule_probes(1, bound)
    return total


def figure_multipath(args):
    """-D on the labs of the multipath test (real routers in namespaces, a new hash seed
    per run): probes sent and wall time per run, and the stopping rule's minimum."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "paths"))
    from multipath_labs import MultipathLab
    from test_multipath import LABS
    rows = []
    for name, (edges, per_packet) in LABS.items():
        cleanup = Cleanup()
        try:
            lab = MultipathLab(cleanup, edges, per_packet)
            for v6 in (False, True):
                probes, walls = [], []
                for _ in range(args.runs):
                    lab.reseed()
                    cmd = lab.source.exec_prefix() + [args.hopscan, "-n", "-D", "-w", "1", "-j", lab.destination(v6)]
                    start = time.monotonic()
                    p = subprocess.run(cmd, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
                    walls.append(time.monotonic() - start)
                    if p.returncode != 0:
                        raise RuntimeError(f"-D on the {name} failed:\n{p.stdout.decode()}{p.stderr.decode()}")
                    probes.append(json.loads(p.stdout)["multipath"]["probes_sent"])
                family = "IPv6" if v6 else "IPv4"
                minimum = rule_minimum(lab, v6, 64, bool(per_packet))
                rows.append((f"13. -D, {name}, {family}: probes sent (min / median / max), wall time",
                             f"{min(probes)} / {median(probes):g} / {max(probes)}, {median(walls) * 1000:.0f} ms",
                             f"the rule's minimum: {minimum} probes"))
        finally:
            for error in cleanup.run():
                print(f"cleanup: {error}", file=sys.stderr)
    return rows


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def figure_ordinary(args):
    """An ordinary user's run (uid 65534, the plain build: ordinary sockets and their error
    queues) beside root's raw run on the same simulated path, both families: the wall time
    of a 30-hop trace over its injected round trips, and the time error of -u times."""
    rows = []
    injected = 3 * sum(range(1, 31)) / 1000
    for family, scenario, dest, dest10 in (("IPv4", path_scenario, DEST, "198.19.10.1"),
                                           ("IPv6", path_scenario6, DEST6, "2001:db8:1:a::1")):
        ratios = {False: [], True: []}
        with SimulatedPath(args.netsim, scenario(30, lambda i: i)) as path:
            for _ in range(args.runs):
                for ordinary in (False, True):
                    user = NOBODY if ordinary else []
                    wall, out, _ = path.run_measured([*user, args.hopscan, "-n", "-q", "3", dest])
                    if len(out.splitlines()) != 30:
                        raise RuntimeError("the ordinary-socket trace did not print 30 hop lines:\n" + out.decode())
                    ratios[ordinary].append(wall / injected)
        rows.append((f"11. {family}: sequential overhead, root raw / nobody ordinary sockets (wall / injected RTT sum, 30 hops, -q 3)",
                     f"{median(ratios[False]):.4f} / {median(ratios[True]):.4f}", "ordinary the same"))
        errors = {False: [], True: []}
        with SimulatedPath(args.netsim, scenario(10, lambda i: 2.0 * i)) as path:
            for _ in range(args.runs):
                for ordinary in (False, True):
                    user = NOBODY if ordinary else []
                    _, out, _ = path.run_measured([*user, args.hopscan, "-n", "-u", "-q", "3", "-m", "10", dest10])
                    for hop, times in enumerate(reported_times(out), start=1):
                        errors[ordinary] += [(t - hop * 2.0) * 1000 for t in times]
        raw, queue = errors[False], errors[True]
        within = median(queue) <= median(raw) + 5 and percentile(queue, 99) <= percentile(raw, 99) + 50
        rows.append((f"11. {family}: time error idle, root raw / nobody ordinary sockets (reported - injected, {len(raw)} / {len(queue)} probes)",
                     f"median {median(raw):.1f} / {median(queue):.1f} us, p99 {percentile(raw, 99):.1f} / {percentile(queue, 99):.1f} us",
                     f"within the raw run's: median +5 us, p99 +50 us ({'met' if within else 'missed'})"))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--hopscan", default=os.path.join(ROOT, "build", "hopscan"))
    parser.add_argument("--netsim", default=os.path.join(ROOT, "build", "tools", "netsim", "netsim"))
    parser.add_argument("--exec-stamp", default=os.path.join(ROOT, "build", "tools", "exec_stamp", "exec_stamp"))
    parser.add_argument("--probe-floor", default=os.path.join(ROOT, "build", "tools", "exec_stamp", "probe_floor"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out", default=os.path.join(HERE, "results.md"))
    parser.add_argument("--figures", default="", help="only these figures, by name: overhead,json,ipv6,...")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("make bench needs root: it creates network namespaces and TUN devices")
    for binary in (args.hopscan, args.netsim, args.exec_stamp, args.probe_floor):
        if not os.access(binary, os.X_OK):
            sys.exit(f"no binary at {binary}: build first (make)")

    rows = []
    figures = [figure_overhead, figure_accuracy, figure_parallel, figure_parallel_start, figure_cost, figure_startup]
    figures += [figure_stamps, figure_heavy_flood]
    figures += [figure_peak_memory, figure_startup_to_probe, figure_json]
    figures += [figure_ipv6, figure_lookups, figure_ordinary, figure_multipath]
    if args.figures:
        wanted = set(args.figures.split(","))
        figures = [f for f in figures if f.__name__.removeprefix("figure_") in wanted]
    for figure in figures:
        rows += figure(args)
    table = [f"hopscan benchmarks: {os.cpu_count()} cores, median of {args.runs} runs, {time.strftime('%Y-%m-%d')}",
             "", "| figure | measured | goal |", "|---|---|---|"]
    table += [f"| {name} | {value} | {goal} |" for name, value, goal in rows]
    text = "\n".join(table) + "\n"
    print(text)
    with open(args.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
