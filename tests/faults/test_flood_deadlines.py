"""Each probe's wait ends at its own deadline under a flood of foreign ICMP traffic.

The simulator sends 20,000 foreign datagrams a second into hopscan's namespace (echo
requests and replies, errors quoting other probes, truncated and malformed datagrams) while
hopscan traces a path whose hops 2 to 4 never answer, with -w 1. For every silent probe
the lateness is the moment its " *" reached the test minus (the moment the simulator read
the probe + 1 s), both on CLOCK_MONOTONIC. The same trace runs once without the flood, for
comparison. The bound is generous (200 ms per wait); the figures are printed.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultnet  # noqa: E402
from faultnet import netns  # noqa: E402

WAIT = 1.0
PATH = """\
hop 1 198.19.1.1 delay=1
hop 2-4 *
dest  198.19.5.1 delay=1
"""
ARGS = ["-n", "-q", "2", "-w", "1", "-m", "4", "198.19.5.1"]
ANSWERED = 2  # probes of hop 1, before the silent ones
SILENT = 6
LATE_BOUND = 0.200
EARLY_BOUND = -0.020  # the send time is read just before the send, the record just after it
FLOOD_RATE = 20000


def lines_ok(out):
    import re
    return re.fullmatch(r" 1  198\.19\.1\.1  [0-9]+ ms  [0-9]+ ms\n 2  \* \*\n 3  \* \*\n 4  \* \*\n", out)


def star_times(pieces):
    times = []
    for when, chunk in pieces:
        times.extend([when] * chunk.count(b" *"))
    return times


def one_run(tally, args, work, flood):
    label = "under the flood" if flood else "without the flood"
    scenario = (f"flood {FLOOD_RATE}\n" if flood else "") + PATH
    sub = os.path.join(work, "flood" if flood else "quiet")
    os.makedirs(sub)
    with faultnet.SimNamespace("flood" if flood else "quiet", args.netsim, scenario, sub) as ns:
        time.sleep(0.3)  # the flood is running before the trace starts
        icmp_before = ns.icmp_in()
        run = faultnet.Hopscan(ns, args.hopscan, ARGS)
        cpu = [0.0]
        stop = threading.Event()

        def sample():
            # The last reading before the end gives hopscan's CPU time under the flood.
            while not stop.is_set() and run.proc.poll() is None:
                try:
                    if run.running_hopscan(timeout=0.01):
                        cpu[0] = run.cpu_seconds()
                except OSError:
                    pass
                time.sleep(0.1)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        status = run.finish(timeout=20)
        stop.set()
        sampler.join(timeout=2)
        elapsed = time.monotonic() - run.started
        icmp = ns.icmp_in() - icmp_before
        record = ns.recorded()
        out, err = run.out(), run.errtext()

    tally.check(status == 0 and lines_ok(out) and
                err == "hopscan to 198.19.5.1 (198.19.5.1), 4 hops max, 52 byte packets\n",
                f"{label}: the hop lines are right and nothing crashes",
                f"{faultnet.status_text(status)}, stdout {out!r}, stderr {err!r}")
    tally.check(len(record) == ANSWERED + SILENT, f"{label}: {ANSWERED + SILENT} probes sent",
                f"the simulator read {len(record)}")
    stars = star_times(run.pieces)
    late = []
    if len(stars) == SILENT and len(record) == ANSWERED + SILENT:
        late = [s - (r + WAIT) for s, (r, _) in zip(stars, record[ANSWERED:])]
    tally.check(len(late) == SILENT, f"{label}: a time for each silent probe", f"stars at {stars}")
    if late:
        worst = max(late)
        print(f"     {label}: wait lateness ms: " + " ".join(f"{x * 1000:.1f}" for x in late) +
              f"; mean {statistics.mean(late) * 1000:.1f}, max {worst * 1000:.1f}", flush=True)
        tally.check(worst < LATE_BOUND, f"{label}: every wait ends less than {LATE_BOUND * 1000:.0f} ms "
                    "after its deadline", f"worst {worst * 1000:.1f} ms")
        tally.check(min(late) > EARLY_BOUND, f"{label}: no wait ends before its deadline",
                    f"earliest {min(late) * 1000:.1f} ms")
    rate = icmp / elapsed
    print(f"     {label}: {icmp} ICMP datagrams received in the namespace in {elapsed:.2f} s "
          f"({rate:.0f}/s); hopscan used {cpu[0]:.2f} s of CPU", flush=True)
    if flood:
        # Two of the nine foreign kinds (version 6, header length beyond the datagram) are
        # dropped by the stack before ICMP counts them: about 7/9 of the rate shows here.
        tally.check(rate > FLOOD_RATE / 2, f"{label}: the flood reached the namespace",
                    f"{rate:.0f} datagrams/s")
    return late


SIGINT_TRIALS = 6
SIGINT_WAIT = 2.0


def interrupts_under_flood(tally, args, work):
    """A SIGINT 0.3 s into a silent probe's wait, under the flood, some times over: how
    long until its " *". In select the wait breaks off at once, and one that lands while
    hopscan reads or matches a foreign datagram breaks it off as soon as that datagram is
    done, so every wait ends at once, and the " *" never comes after the probe's deadline."""
    sub = os.path.join(work, "sigint")
    os.makedirs(sub)
    scenario = f"flood {FLOOD_RATE}\nhop 1 198.19.1.1 delay=1\nhop 2 *\ndest 198.19.3.1\n"
    at_once, at_deadline, other = [], [], []
    with faultnet.SimNamespace("fsig", args.netsim, scenario, sub) as ns:
        for trial in range(SIGINT_TRIALS):
            known = len(ns.recorded())
            run = faultnet.Hopscan(ns, args.hopscan, ["-n", "-q", "1", "-m", "2", "-w", "2", "198.19.3.1"])
            try:
                if not (run.running_hopscan() and run.wait_output(" 2 ", 5)):
                    tally.check(False, f"SIGINT under the flood, trial {trial + 1}: hop 2 starts", run.out())
                    continue
                time.sleep(0.3)
                sent = time.monotonic()
                run.interrupt()
                status = run.finish(timeout=SIGINT_WAIT + 3)
            finally:
                run.kill()
            record = ns.recorded()[known:]
            star = next((t for t, c in run.pieces if b"*" in c), None)
            ok = (status == 0 and run.out().endswith(" 2  *\n") and len(record) == 2 and star is not None)
            tally.check(ok, f"SIGINT under the flood, trial {trial + 1}: hop 2 given up, status 0",
                        f"{faultnet.status_text(status)}, stdout {run.out()!r}, {len(record)} probes")
            if not ok:
                continue
            deadline = record[1][0] + SIGINT_WAIT
            after = star - sent
            late = star - deadline
            (at_once if after < 0.2 else at_deadline if abs(late) < 0.2 else other).append(after)
            tally.check(after < 0.2, f"SIGINT under the flood, trial {trial + 1}: the wait breaks off at once",
                        f"the \" *\" came {after:.3f} s after the signal")
            tally.check(late < LATE_BOUND, f"SIGINT under the flood, trial {trial + 1}: the \" *\" comes "
                        "no later than the probe's deadline", f"{late * 1000:.1f} ms after it")
    print(f"     SIGINT under the flood: {len(at_once)} of {SIGINT_TRIALS} waits broke off at once "
          f"({' '.join(f'{x * 1000:.1f}' for x in at_once)} ms after the signal), {len(at_deadline)} ended at the "
          f"deadline ({' '.join(f'{x:.2f}' for x in at_deadline)} s after the signal), {len(other)} otherwise "
          f"({' '.join(f'{x:.2f}' for x in other)})", flush=True)


def verbose_under_flood(tally, args, work):
    """-v dumps every foreign datagram that passes matching's first tests on stderr: the
    dump runs over each foreign kind thousands of times (in the sanitizer build too)
    without a crash or a sanitizer report, and the hop lines stay right."""
    sub = os.path.join(work, "verbose")
    os.makedirs(sub)
    scenario = f"flood {FLOOD_RATE}\nhop 1 198.19.1.1 delay=1\nhop 2 *\ndest 198.19.3.1 delay=1\n"
    with faultnet.SimNamespace("fverb", args.netsim, scenario, sub) as ns:
        run = faultnet.Hopscan(ns, args.hopscan, ["-v", "-n", "-q", "2", "-w", "1", "-m", "3", "198.19.3.1"])
        status = run.finish(timeout=20)
    out, err = run.out(), run.errtext()
    import re
    kinds = ["icmp type 8 (Echo) code 0", "icmp type 0 (Echo Reply) code 0", "icmp type 11 (Time Exceeded) code 0",
             "icmp type 3 (Dest Unreachable) code 3"]
    counts = {k: err.count(k) for k in kinds}
    bad = [l for l in err.splitlines() if "Sanitizer" in l or "runtime error" in l][:3]
    print(f"     -v under the flood: {len(err.splitlines())} lines of dump; " +
          ", ".join(f"{k.split('(')[1].split(')')[0]} {n}" for k, n in counts.items()), flush=True)
    tally.check(status == 0 and re.fullmatch(r" 1  198\.19\.1\.1  [0-9]+ ms  [0-9]+ ms\n 2  \* \*\n"
                                             r" 3  198\.19\.3\.1  [0-9]+ ms  [0-9]+ ms\n", out) is not None
                and err.startswith("hopscan to 198.19.3.1 (198.19.3.1), 3 hops max, 52 byte packets\n") and not bad,
                "-v under the flood: the hop lines are right, no crash, no sanitizer report",
                f"{faultnet.status_text(status)}, stdout {out!r}, {bad}")
    tally.check(all(n > 100 for n in counts.values()), "-v under the flood: each foreign kind is dumped",
                f"{counts}")


def main():
    parser = argparse.ArgumentParser()
    faultnet.common_arguments(parser)
    args = parser.parse_args()
    netns.require_root()
    netns.overall_deadline(100)
    tally = netns.Tally()
    work = tempfile.mkdtemp(prefix="hsflt-fl-")
    try:
        one_run(tally, args, work, flood=True)
        one_run(tally, args, work, flood=False)
        interrupts_under_flood(tally, args, work)
        verbose_under_flood(tally, args, work)
    except (netns.TestTimeout, RuntimeError, OSError) as e:
        tally.check(False, "the simulator runs and the test finishes in time", str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
