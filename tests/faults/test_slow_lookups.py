"""Lookups that never hold the trace. A chain of seven answering routers, a silent TTL
and the destination, in namespaces whose name server and whois server answer every
question after the same delay: none (the reference), or 300 ms.

- Names, -P, -A and -O with the slow servers print exactly what the fast ones print (the
  hop lines, the standard error, the -j document apart from its times), and cost about
  one lookup's delay over the -n trace: well under the 2.1 s that seven lookups one
  after another take, and never less than one delay.
- A name server that never answers: the probes of every TTL leave on time (the probe
  record of the simulator), and the lines come out once the resolver's time-out has
  passed, in order, each with the address for its name.
- Two SIGINTs while the lines wait for such a name server (every probe done): the first
  is used up, the second ends the process by SIGINT after the finished lines are written,
  each once, in order, with the address alone. With -j a SIGTERM then writes the document
  of every hop at once, the names that did not arrive null.
- -n without -A and -O starts no thread and opens no descriptor for lookups.
- Standard output closed while a line waits for its name: the lookup thread that writes
  the rest of the line meets the pipe without reader, and SIGPIPE's default action ends
  hopscan, as it does when the main thread writes, with nothing on standard error. With
  SIGPIPE ignored by the caller the run ends with status 1 and the write error, once.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultnet  # noqa: E402
from faultnet import netns  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DELAY = 0.3
# TTL 6 is answered by TTL 5's router again: one lookup of each kind serves both lines.
SCENARIO = "".join(f"hop {k} 198.19.{k}.1 delay=2\n" for k in range(1, 6)) + \
    "hop 6 198.19.5.1 delay=2\nhop 7 *\ndest 198.19.8.1 delay=2\n"
RESPONDERS = [f"198.19.{k}.1" for k in (1, 2, 3, 4, 5, 5, 8)]
DISTINCT = sorted(set(RESPONDERS))
DEST = "198.19.8.1"
COMMON = ["-q", "1", "-w", "0.5"]


def dns_plan():
    plan = {}
    for address in DISTINCT:
        o = address.split(".")
        plan[f"{o[3]}.{o[2]}.{o[1]}.{o[0]}.in-addr.arpa"] = {"ptr": f"r{o[2]}.path.example"}
        plan[f"{o[2]}.{o[1]}.{o[0]}.in-addr.arpa"] = {"soa": f"noc.net{o[2]}.example"}
    return plan


def whois_plan():
    return {a: f"route: {a.rsplit('.', 1)[0]}.0/24\norigin: AS645{a.split('.')[2]:0>2}\n\n" for a in DISTINCT}


# What, the arguments, and whether the -n trace it is measured against is the parallel
# one: its collection waits out the silent TTL's 0.5 s, which covers the lookups whole.
RUNS = [
    ("names", COMMON + [DEST], False),
    ("names, -P", ["-P", "-m", "8"] + COMMON + [DEST], True),
    ("names, -j", ["-j"] + COMMON + [DEST], False),
    ("-n -A", ["-n", "-A"] + COMMON + [DEST], False),
    ("-n -O", ["-n", "-O"] + COMMON + [DEST], False),
    ("-A -O with names, -j", ["-j", "-A", "-O"] + COMMON + [DEST], False),
]


def normal(text):
    """The output with its times taken out: round-trip times, the -j start time and duration."""
    text = re.sub(r"[0-9]+ ms", "N ms", text)
    text = re.sub(r'"(rtt_ms|duration_s)": [0-9.]+', r'"\1": N', text)
    return re.sub(r'"started": "[^"]*"', '"started": T', text)


def lab(args, work, tag, delay, resolv="nameserver 127.0.0.1\noptions timeout:2 attempts:1\n"):
    """The namespace with the simulator and both servers answering after delay."""
    ns = faultnet.SimNamespace(tag, args.netsim, SCENARIO, work, resolv=resolv)
    ns.__enter__()
    try:
        for kind, plan in (("dns", dns_plan()), ("whois", whois_plan())):
            plan_path = os.path.join(work, f"{kind}.json")
            with open(plan_path, "w") as f:
                json.dump(plan, f)
            ns.start([sys.executable, os.path.join(HERE, "slow_lookup_servers.py"), kind, "--plan", plan_path,
                      "--log", os.path.join(work, f"{kind}.log"), "--delay", delay],
                     "ready", os.path.join(work, f"{kind}.out"))
    except BaseException:
        ns.close()
        raise
    return ns


def questions(work, kind):
    try:
        with open(os.path.join(work, f"{kind}.log")) as f:
            return [line.split()[2] for line in f if line.startswith("Q ")]
    except FileNotFoundError:
        return []


def timed(ns, binary, hopscan_args, timeout=20):
    run = faultnet.Hopscan(ns, binary, hopscan_args)
    status = run.finish(timeout=timeout)
    return status, time.monotonic() - run.started, run


def same_output_less_waiting(tally, args, work):
    results = {}
    for tag, delay in (("fast", "0"), ("slow", str(DELAY))):
        sub = os.path.join(work, tag)
        os.makedirs(sub)
        ns = lab(args, sub, f"sl{tag}", delay)
        try:
            _, numeric, _ = timed(ns, args.hopscan, ["-n"] + COMMON + [DEST])
            _, parallel, _ = timed(ns, args.hopscan, ["-n", "-P", "-m", "8"] + COMMON + [DEST])
            for what, hopscan_args, in_parallel in RUNS:
                asked_before = {kind: len(questions(sub, kind)) for kind in ("dns", "whois")}
                status, took, run = timed(ns, args.hopscan, hopscan_args)
                results[(tag, what)] = (status, normal(run.out()), run.errtext(),
                                        took - (parallel if in_parallel else numeric))
                asked = {kind: questions(sub, kind)[asked_before[kind]:] for kind in ("dns", "whois")}
                if tag == "slow" and "-A" in hopscan_args and "-O" in hopscan_args:
                    reverse = [f"{'.'.join(reversed(a.split('.')))}.in-addr.arpa" for a in DISTINCT]
                    zones = [z.split(".", 1)[1] for z in reverse]
                    once = sorted(asked["dns"]) == sorted(reverse + zones) and sorted(asked["whois"]) == DISTINCT
                    tally.check(once, f"{what}: one question of each kind per responder, the repeated one too",
                                f"asked {asked}")
        finally:
            ns.close()
    serial = len(RESPONDERS) * DELAY
    for what, _, in_parallel in RUNS:
        fast, slow = results[("fast", what)], results[("slow", what)]
        print(f"     {what}: {slow[3]:.2f} s over the -n trace with {DELAY * 1000:.0f} ms lookups "
              f"(fast servers: {fast[3]:.2f} s; one after another: {serial:.1f} s)", flush=True)
        named = "path.example" in fast[1] or "AS645" in fast[1] or "noc@" in fast[1]
        tally.check(fast[0] == 0 and named and slow[:3] == fast[:3],
                    f"{what}: the slow servers give exactly the fast servers' output",
                    f"fast {fast[:3]!r}\n     slow {slow[:3]!r}")
        # At least the delay, too (the servers did hold every answer back), except where
        # the parallel collection's wait covers it.
        tally.check((in_parallel or DELAY * 0.8 < slow[3]) and slow[3] < serial / 2,
                    f"{what}: about one lookup's delay over the -n trace, not the sum of them",
                    f"{slow[3]:.2f} s over -n")


def silent_resolver(tally, args, work):
    ns = lab(args, work, "slsil", "never")
    try:
        status, took, run = timed(ns, args.hopscan, COMMON + [DEST])
        probes = ns.recorded()
        span = probes[-1][0] - probes[0][0] if probes else None
        tally.check(len(probes) == 8 and span is not None and span < 1.2,
                    "silent name server: the probes of every TTL leave on time, beside the lookups",
                    f"{len(probes)} probes recorded over {span} s")
        lines = "".join(f"{k:2d}  {a} ({a})  N ms\n" if a else f"{k:2d}  *\n"
                        for k, a in zip(range(1, 9), RESPONDERS[:6] + [None, DEST]))
        first_line = next((t for t, c in run.pieces if b"\n" in c), None)
        waited = None if first_line is None else first_line - run.started
        print(f"     silent name server: the first line came after {waited} s, the run took {took:.2f} s "
              f"(resolver time-out 2 s)", flush=True)
        tally.check(status == 0 and normal(run.out()) == lines and waited is not None and 1.8 < waited
                    and took < 5, "silent name server: the lines come once the resolver gives up, in order",
                    f"{faultnet.status_text(status)} after {took:.2f} s, first line at {waited}, "
                    f"stdout {run.out()!r}")
    finally:
        ns.close()


def interrupted(tally, args, work):
    resolv = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n"
    ns = lab(args, work, "slint", "never", resolv=resolv)
    try:
        run = faultnet.Hopscan(ns, args.hopscan, COMMON + [DEST])
        deadline = time.monotonic() + 10
        while len(ns.recorded()) < 8 and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)  # the destination's answer is in, the trace waits for its lines
        waiting = run.proc.poll() is None and run.out() == " 1 "
        tally.check(waiting, "SIGINT: every probe is done, the lines wait for the name server",
                    f"{faultnet.status_text(run.proc.poll())}, stdout {run.out()!r}")
        run.interrupt()
        time.sleep(0.3)
        tally.check(run.proc.poll() is None and run.out() == " 1 ",
                    "SIGINT: the first one, with no whois exchange to end, is used up",
                    f"{faultnet.status_text(run.proc.poll())}, stdout {run.out()!r}")
        sent = time.monotonic()
        run.interrupt()
        status = run.finish(timeout=5)
        took = time.monotonic() - sent
        lines = "".join(f"{k:2d}  {a}  N ms\n" if a else f"{k:2d}  *\n"
                        for k, a in zip(range(1, 9), RESPONDERS[:6] + [None, DEST]))
        tally.check(status == -signal.SIGINT and normal(run.out()) == lines and took < 2,
                    "SIGINT: the second ends the process by SIGINT, the finished lines written first, "
                    "each once, in order, with the address alone",
                    f"{faultnet.status_text(status)} after {took:.2f} s, stdout {run.out()!r}")
        # -j: SIGTERM ends the run through the document, which holds every hop traced,
        # the names that did not arrive as null.
        run = faultnet.Hopscan(ns, args.hopscan, ["-j"] + COMMON + [DEST])
        deadline = time.monotonic() + 10
        while len(ns.recorded()) < 16 and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)
        sent = time.monotonic()
        os.kill(run.proc.pid, signal.SIGTERM)
        status = run.finish(timeout=5)
        took = time.monotonic() - sent
        try:
            doc = json.loads(run.out())
            hops = [(h["ttl"], [p["answer"] and (p["answer"]["from"], p["answer"]["name"]) for p in h["probes"]])
                    for h in doc["hops"]]
            end = doc["end"]
        except (ValueError, KeyError, TypeError) as e:
            hops, end = f"no document ({e})", None
        expected = [(k, [(a, None) if a else None]) for k, a in zip(range(1, 9), RESPONDERS[:6] + [None, DEST])]
        tally.check(status == -signal.SIGTERM and hops == expected and end == {"reason": "interrupted", "status": 143}
                    and took < 2, "SIGTERM with -j: the document of every hop, the missing names null, at once",
                    f"{faultnet.status_text(status)} after {took:.2f} s, hops {hops}, end {end}")
    finally:
        ns.close()


def lookup_threads(run):
    """The threads of the running hopscan, and whether it holds an eventfd."""
    tasks = len(os.listdir(f"/proc/{run.proc.pid}/task"))
    fds = []
    for fd in os.listdir(f"/proc/{run.proc.pid}/fd"):
        try:
            fds.append(os.readlink(f"/proc/{run.proc.pid}/fd/{fd}"))
        except OSError:
            pass
    return tasks, any("eventfd" in f for f in fds)


def nothing_for_numeric(tally, args, work):
    ns = lab(args, work, "slnum", "0")
    try:
        for what, hopscan_args, threads in (("-n", ["-n"], False), ("names", [], True)):
            run = faultnet.Hopscan(ns, args.hopscan, hopscan_args + ["-q", "1", "-w", "2", DEST])
            try:
                # During the silent TTL's wait: every responder before it has been seen.
                at_silent = run.wait_output(" 7 ", 10)
                seen = lookup_threads(run) if at_silent and run.proc.poll() is None else None
            finally:
                run.finish(timeout=10)
            expected = "lookup threads and their eventfd" if threads else "one thread, no eventfd"
            ok = seen is not None and (seen[0] > 1 and seen[1] if threads else seen == (1, False))
            tally.check(ok, f"{what}: {expected} while the trace runs", f"threads and eventfd: {seen}")
    finally:
        ns.close()


def closed_while_named(tally, args, work):
    ns = lab(args, work, "slpipe", str(DELAY))
    banner = f"hopscan to {DEST} ({DEST}), 64 hops max, 52 byte packets\n"
    try:
        # restore_signals=False: hopscan inherits this interpreter's ignored SIGPIPE.
        for what, default_sigpipe, expected in (
                ("SIGPIPE ends hopscan, nothing on stderr", True, (-signal.SIGPIPE, banner)),
                ("SIGPIPE ignored: status 1, the write error once", False,
                 (1, banner + "hopscan: write error: Broken pipe\n"))):
            hop = subprocess.Popen(ns.command([os.path.realpath(args.hopscan), *COMMON, DEST]),
                                   env=faultnet.base_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True, restore_signals=default_sigpipe)
            try:
                # The destination's hop number is out (the main thread wrote it) and its name
                # is still on the way: every write of the line from here on is the lookup
                # thread's, after the reader has gone.
                seen = b""
                deadline = time.monotonic() + 10
                while not seen.endswith(b"\n 8 ") and time.monotonic() < deadline:
                    piece = os.read(hop.stdout.fileno(), 65536)
                    if not piece:
                        break
                    seen += piece
                hop.stdout.close()
                status = hop.wait(timeout=10)
                err = hop.stderr.read().decode("latin-1")
            finally:
                if hop.poll() is None:
                    hop.kill()
                    hop.wait(timeout=10)
            tally.check(seen.endswith(b"\n 8 ") and (status, err) == expected,
                        f"stdout closed while a line waits for its name: {what}",
                        f"read {seen!r}, {faultnet.status_text(status)}, stderr {err!r}")
    finally:
        ns.close()


def main():
    parser = argparse.ArgumentParser()
    faultnet.common_arguments(parser)
    args = parser.parse_args()
    netns.require_root()
    netns.overall_deadline(110)
    tally = netns.Tally()
    work = tempfile.mkdtemp(prefix="hsflt-sl-")
    try:
        for n, step in enumerate([same_output_less_waiting, silent_resolver, interrupted, nothing_for_numeric,
                                     closed_while_named]):
            sub = os.path.join(work, str(n))
            os.makedirs(sub)
            step(tally, args, sub)
    except (netns.TestTimeout, RuntimeError, OSError) as e:
        tally.check(False, "the servers run and the test finishes in time", str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
