"""Lookups against servers that never answer, and interrupts while hopscan waits on them.

- A whois server that accepts the connection, reads the query and never answers: the
  responder is flushed before the lookup, hopscan sleeps without using CPU, the first
  SIGINT ends that exchange ("get_origin: read", the no-origin text) and the trace goes
  on; the second ends the process by SIGINT's default action, nothing printed lost and the
  held line of the destination, whose probes are done, written first without its origin.
- One SIGINT while connect waits (SYNs that vanish) or read waits: the exchange fails with
  its message, and the interrupt is used up by it: the next hop is traced whole.
- The same, with SIGINT blocked by hopscan's parent: the wait for the server still lets
  one SIGINT through, and the parent's mask is back after the exchange.
- The same, with strace holding up each read of the exchange (on its lookup thread) at
  its entry: a SIGINT that comes during the read still ends the exchange.
- The same server closing after a while without a byte: a SIGINT during the exchange
  ends it at once and is not acted on again at the next time-out.
- A DNS server that never answers: each owner query waits the resolver's time-out; a
  reverse lookup waits likewise while the probes go on, a first SIGINT gives up the hop
  being probed, two SIGINTs end the process, the lines whose probes are done written first.
- Parallel display with the hung whois server: the same; parallel mode never looks at
  the count otherwise. With a server that closes late, the exchanges run during the
  collection, and a SIGINT there ends the collection, as without lookups.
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
CPU_IDLE = 0.15  # seconds of CPU allowed over a second of waiting: asleep, not spinning


def wait_log(path, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    return False


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return bool(condition())


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def read_log(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def connecting(run, port):
    """Whether hopscan has a TCP socket in SYN-SENT towards port: its connect has begun.
    /proc/PID/net shows the namespace of that process."""
    try:
        with open(f"/proc/{run.proc.pid}/net/tcp") as f:
            rows = [line.split() for line in f.readlines()[1:]]
    except OSError:
        return False
    return any(len(r) > 3 and r[3] == "02" and r[2].endswith(f":{port:04X}") for r in rows)


def idle_for_a_second(run):
    """CPU time used over one second, and the state at its end."""
    before = run.cpu_seconds()
    time.sleep(1.0)
    return run.cpu_seconds() - before, run.state()


def start_whois(ns, work, close_after=None):
    log = os.path.join(work, "whois.log")
    cmd = [sys.executable, os.path.join(HERE, "hung_whois.py"), "--log", log]
    if close_after is not None:
        cmd += ["--close-after", str(close_after)]
    ns.start(cmd, "ready", os.path.join(work, "whois.out"))
    return log


def start_dns(ns, work, silent_names):
    plan = os.path.join(work, "dns.json")
    with open(plan, "w") as f:
        json.dump({name: "silent" for name in silent_names}, f)
    log = os.path.join(work, "dns.log")
    ns.start([sys.executable, os.path.join(faultnet.LOOKUPS, "fixture_dns.py"), "--plan", plan, "--log", log],
             "ready", os.path.join(work, "dns.out"))
    return log


def whois_twice(tally, args, work, parallel):
    what = "parallel display, whois never answers" if parallel else "whois never answers"
    scenario = "hop 1 198.19.1.1 delay=2\ndest 198.19.2.1 delay=2\n"
    hopscan_args = (["-P", "-m", "2", "-w", "1"] if parallel else []) + ["-n", "-A", "198.19.2.1"]
    with faultnet.SimNamespace("whois", args.netsim, scenario, work) as ns:
        log = start_whois(ns, work)
        run = faultnet.Hopscan(ns, args.hopscan, hopscan_args)
        try:
            asked = wait_log(log, "Q 198.19.1.1", 10)
            tally.check(asked, f"{what}: the query reaches the server", f"log {read_log(log)}")
            if not asked:
                return
            # Once the server has the query, hopscan goes to sleep waiting for the answer.
            wait_until(lambda: run.state().startswith("S"), 5)
            cpu, state = idle_for_a_second(run)
            seen = run.out()
            print(f"     {what}: the user sees {seen!r}; {cpu:.2f} s CPU in 1 s, state {state}", flush=True)
            tally.check(seen == " 1  198.19.1.1" and cpu < CPU_IDLE and state.startswith("S"),
                        f"{what}: the responder is out before the lookup, the process asleep",
                        f"stdout {seen!r}, {cpu:.2f} s CPU, state {state}")
            run.interrupt()
            # The first SIGINT ends this exchange; the destination's lookup hangs next.
            line2 = run.wait_output(" 2  198.19.2.1", 5) and wait_log(log, "Q 198.19.2.1", 5)
            first = re.fullmatch(r" 1  198\.19\.1\.1 \[<NONE>\]  [0-9]+ ms  [0-9]+ ms  [0-9]+ ms\n"
                                 r" 2  198\.19\.2\.1", run.out())
            banner = f"hopscan to 198.19.2.1 (198.19.2.1), {2 if parallel else 64} hops max, 52 byte packets\n"
            read_failed = banner + "get_origin: read: Interrupted system call\n"
            # The message went out before line 2, but its pipe is read by a thread of its own.
            wait_until(lambda: run.errtext() == read_failed, 5)
            tally.check(line2 and run.proc.poll() is None and first is not None and run.errtext() == read_failed,
                        f"{what}: the first SIGINT ends the exchange, the line ends with <NONE>, the trace goes on",
                        f"{faultnet.status_text(run.proc.poll())}, stdout {run.out()!r}, stderr {run.errtext()!r}")
            # The second exchange has the query: hopscan waits in it, and the handler has put
            # back the default action of SIGINT.
            before = run.out()
            sent = time.monotonic()
            run.interrupt()
            status = run.finish(timeout=3)
            took = time.monotonic() - sent
            # The destination's line waits for its own exchange: its probes are done, so it
            # is written before the end, with the address alone and without the origin.
            rest = re.fullmatch(r"( +([0-9]+ ms|\*))+\n", run.out()[len(before):])
            tally.check(status == -signal.SIGINT and run.out().startswith(before) and rest is not None and
                        run.errtext() == read_failed,
                        f"{what}: the second SIGINT ends the process by its default action, nothing printed "
                        "lost, the held line written first",
                        f"{faultnet.status_text(status)} after {took:.2f} s, stdout {run.out()!r}, "
                        f"stderr {run.errtext()!r}")
        finally:
            run.kill()


def whois_one_sigint(tally, args, work, phase, parent_blocks=False):
    """One SIGINT while the exchange waits in connect (a server address whose SYNs vanish
    on a TUN device nobody reads) or in read (the server never answers): that exchange fails with
    its message, the piece shows <NONE>, and the interrupt is used up: the silent hop 2
    shows all three stars, and the trace ends normally.

    parent_blocks: hopscan starts with SIGINT blocked by its parent. The exchange's wait
    must still let it through (else the read waits for ever), and the parent's mask is
    back once the exchange is over."""
    what = f"whois {'drops the SYN' if phase == 'connect' else 'never answers'}, one SIGINT"
    if parent_blocks:
        what += ", SIGINT blocked by the parent"
    scenario = "hop 1 198.19.1.1 delay=2\nhop 2 *\ndest 198.19.3.1 delay=2\n"
    env = {"RA_SERVER": "198.18.200.2"} if phase == "connect" else None
    with faultnet.SimNamespace(f"w{phase}", args.netsim, scenario, work) as ns:
        if phase == "connect":
            ns.ip("tuntap", "add", "dev", "whois0", "mode", "tun")  # no reader: whatever goes in is dropped
            ns.ip("addr", "add", "198.18.200.1/24", "dev", "whois0")
            ns.ip("link", "set", "whois0", "up")
        else:
            log = start_whois(ns, work)
        run = faultnet.Hopscan(ns, args.hopscan, ["-n", "-A", "-m", "2", "-w", "1", "198.19.3.1"], env=env,
                               block_sigint=parent_blocks)
        try:
            # SIGINT stays blocked from the connect on and is let through only while the
            # exchange waits, so once the connect has begun (its SYN is on its way) or the
            # server has the query, the interrupt can only meet that wait.
            waiting = run.wait_output(" 1  198.19.1.1", 10)
            if phase == "read":
                waiting = waiting and wait_log(log, "Q 198.19.1.1", 5)
            else:
                waiting = waiting and wait_until(lambda: connecting(run, 43), 5)
            tally.check(waiting, f"{what}: the exchange has begun", f"stdout {run.out()!r}")
            if not waiting:
                return
            sent = time.monotonic()
            run.interrupt()
            if parent_blocks:
                # During hop 2's waits, after the exchange: SIGINT is blocked again, as the
                # parent left it (this also shows that the launch chain passed the mask on).
                at_hop2 = run.wait_output(" 2 ", 5)
                blocked = at_hop2 and int(run.status_field("SigBlk") or "0", 16) & (1 << (signal.SIGINT - 1))
                tally.check(bool(blocked), f"{what}: after the exchange SIGINT is blocked as the parent left it",
                            f"stdout {run.out()!r}, SigBlk {run.status_field('SigBlk') if at_hop2 else '?'}")
            status = run.finish(timeout=10)
            took = time.monotonic() - sent
            expected = (r" 1  198\.19\.1\.1 \[<NONE>\]  [0-9]+ ms  [0-9]+ ms  [0-9]+ ms\n"
                        r" 2  \* \* \*\n")
            err = ("hopscan to 198.19.3.1 (198.19.3.1), 2 hops max, 52 byte packets\n"
                   f"get_origin: {phase}: Interrupted system call\n")
            tally.check(status == 0 and re.fullmatch(expected, run.out()) is not None and run.errtext() == err,
                        f"{what}: the exchange ends with its message, <NONE>, hop 2 traced whole, status 0",
                        f"{faultnet.status_text(status)} after {took:.2f} s, stdout {run.out()!r}, "
                        f"stderr {run.errtext()!r}")
        finally:
            run.kill()


def whois_slowed_reads(tally, args, work):
    """One SIGINT while the exchange's first read is held up (strace attached during hop
    1's wait delays the entry of every read): SIGINT is blocked there, so it stays pending
    until the wait for the server lets it through, and the exchange ends with its message.
    A SIGINT taken by the handler outside that wait would be spent before the wait began,
    and the wait would never end."""
    what = "whois never answers, its reads slowed, one SIGINT during a read"
    if shutil.which("strace") is None:
        print(f"     {what}: strace is not installed; left out", flush=True)
        return
    delay = 0.5
    scenario = "hop 1 198.19.1.1 delay=2000\ndest 198.19.2.1 delay=2\n"
    # LeakSanitizer cannot run under a tracer, and a sanitizer build turns it on by default
    # also when the caller sets no ASAN_OPTIONS; other builds ignore the variable.
    asan = os.environ.get("ASAN_OPTIONS")
    env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=0"}
    trace = os.path.join(work, "strace.out")
    with faultnet.SimNamespace("wslow", args.netsim, scenario, work) as ns:
        log = start_whois(ns, work)
        run = faultnet.Hopscan(ns, args.hopscan, ["-n", "-A", "-q", "1", "-m", "1", "-w", "3", "198.19.2.1"],
                               env=env)
        tracer = None
        try:
            # Attached while hop 1's probe waits two seconds for its answer, so that the
            # reads of start-up are not slowed, the lookup's are.
            started = run.running_hopscan() and run.wait_output(" 1 ", 5)
            if started:
                # -f: the exchange runs on a lookup thread, started at the first answer.
                tracer = subprocess.Popen(["strace", "-f", "-qq", "-ttt", "-yy", "-o", trace, "-p", str(run.proc.pid),
                                           "-e", "trace=read", "-e", f"inject=read:delay_enter={int(delay * 1000)}ms"],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True)
            attached = started and wait_until(lambda: run.status_field("TracerPid") not in ("", "0"), 5)
            # strace writes a call's first half at its entry: the read from the server (the
            # only TCP socket) is then held for the whole delay.
            entry = re.compile(r"^(?:[0-9]+ +)?([0-9]+\.[0-9]+) read\([0-9]+<TCP:\[", re.M)
            held = attached and wait_until(lambda: entry.search(read_text(trace)), 15)
            tally.check(held and "[<NONE>]" not in run.out(), f"{what}: the exchange's read is held up",
                        f"stdout {run.out()!r}, trace {read_text(trace)[-500:]!r}")
            if not held:
                return
            sent = time.time()
            run.interrupt()
            status = run.finish(timeout=10)
            took = time.time() - sent
            entered = float(entry.search(read_text(trace)).group(1))
            tally.check(sent - entered < delay, f"{what}: the SIGINT came while the read was held",
                        f"{sent - entered:.3f} s after the read began, delay {delay} s")
            err = ("hopscan to 198.19.2.1 (198.19.2.1), 1 hops max, 52 byte packets\n"
                   "get_origin: read: Interrupted system call\n")
            tally.check(status == 0 and re.fullmatch(r" 1  198\.19\.1\.1 \[<NONE>\]  [0-9]+ ms\n", run.out())
                        is not None and run.errtext() == err,
                        f"{what}: the exchange ends with its message, <NONE>, status 0",
                        f"{faultnet.status_text(status)} after {took:.2f} s, stdout {run.out()!r}, "
                        f"stderr {run.errtext()!r}")
        finally:
            run.kill()
            if tracer is not None:
                try:
                    tracer.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    tracer.kill()
                    tracer.wait(timeout=5)


def whois_closes_late(tally, args, work, parallel):
    what = "whois closes after 2 s without a byte" + (", parallel display" if parallel else "")
    scenario = "hop 1 198.19.1.1 delay=2\nhop 2 *\ndest 198.19.3.1 delay=2\n"
    hopscan_args = (["-P", "-m", "3"] if parallel else []) + ["-n", "-A", "-w", "1", "198.19.3.1"]
    with faultnet.SimNamespace("wclose", args.netsim, scenario, work) as ns:
        log = start_whois(ns, work, close_after=2.0)
        run = faultnet.Hopscan(ns, args.hopscan, hopscan_args)
        try:
            asked = wait_log(log, "Q 198.19.1.1", 10)
            tally.check(asked, f"{what}: the query reaches the server", f"log {read_log(log)}")
            if not asked:
                return
            # The server has the query: the exchange waits, for the 2 s before the server closes.
            run.interrupt()
            status = run.finish(timeout=10)
            out, err = run.out(), run.errtext()
            # The SIGINT ends the first exchange and is used up by it: in the hop loop hop 2
            # is not given up at its first time-out. Parallel mode looks the responders up
            # during its collection, which the SIGINT then ends as it does without lookups;
            # the exchanges end when the server closes.
            effect = "the SIGINT ends the collection" if parallel else "the SIGINT ends the first exchange only"
            message = "" if parallel else "get_origin: read: Interrupted system call\n"
            expected = (r" 1  198\.19\.1\.1 \[<NONE>\]  [0-9]+ ms  [0-9]+ ms  [0-9]+ ms\n"
                        r" 2  \* \* \*\n"
                        r" 3  198\.19\.3\.1 \[<NONE>\]  [0-9]+ ms  [0-9]+ ms  [0-9]+ ms\n")
            banner = f"hopscan to 198.19.3.1 (198.19.3.1), {3 if parallel else 64} hops max, 52 byte packets\n"
            tally.check(status == 0 and re.fullmatch(expected, out) is not None and
                        err == banner + message,
                        f"{what}: {effect}", f"{faultnet.status_text(status)}, stdout {out!r}, stderr {err!r}")
            # The lookups of different responders run at the same time: in any order.
            tally.check(sorted(read_log(log)) == ["Q 198.19.1.1", "Q 198.19.3.1"],
                        f"{what}: one query per printed responder", f"log {read_log(log)}")
        finally:
            run.kill()


def dns_owner_waits(tally, args, work):
    what = "DNS never answers, -O"
    scenario = "dest 198.19.1.1 delay=2\n"
    resolv = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
    with faultnet.SimNamespace("dnso", args.netsim, scenario, work, resolv=resolv) as ns:
        log = start_dns(ns, work, ["1.19.198.in-addr.arpa", "19.198.in-addr.arpa", "198.in-addr.arpa"])
        run = faultnet.Hopscan(ns, args.hopscan, ["-n", "-O", "198.19.1.1"])
        try:
            status = run.finish(timeout=15)
            out = run.out()
            start = next((t for t, c in run.pieces if c.startswith(b" 1 ")), None)
            end = next((t for t, c in run.pieces if b"no SOA record" in c), None)
            waited = None if start is None or end is None else end - start
            shown = "?" if waited is None else f"{waited:.2f} s"
            print(f"     {what}: the line waited {shown} at its hop number (two zones, resolver "
                  f"time-out 1 s, 1 attempt)", flush=True)
            tally.check(status == 0 and re.fullmatch(r" 1  198\.19\.1\.1 no SOA record  [0-9]+ ms  [0-9]+ ms"
                                                     r"  [0-9]+ ms\n", out) is not None,
                        f"{what}: the owner is 'no SOA record' once the resolver gives up",
                        f"{faultnet.status_text(status)}, stdout {out!r}, stderr {run.errtext()!r}")
            tally.check(waited is not None and 1.5 < waited < 5.0,
                        f"{what}: the line waits for the resolver's time-outs, about 2 s", f"waited {shown}")
            asked = sorted(set(l for l in read_log(log)))
            tally.check(asked == ["Q 1.19.198.in-addr.arpa", "Q 19.198.in-addr.arpa"],
                        f"{what}: the /24 and /16 zones are asked, the /8 of 198 never", f"log {read_log(log)}")
        finally:
            run.kill()


def dns_reverse_interrupted(tally, args, work, twice):
    what = "DNS never answers, reverse lookup, " + ("two SIGINTs" if twice else "one SIGINT")
    scenario = "hop 1 198.19.1.1 delay=2\nhop 2 *\ndest 198.19.3.1 delay=2\n"
    resolv = "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n"
    with faultnet.SimNamespace("dnsr", args.netsim, scenario, work, resolv=resolv) as ns:
        log = start_dns(ns, work, ["1.1.19.198.in-addr.arpa"])
        run = faultnet.Hopscan(ns, args.hopscan, ["-w", "1", "198.19.3.1"])
        try:
            asked = wait_log(log, "Q 1.1.19.198.in-addr.arpa", 10)
            tally.check(asked, f"{what}: the PTR query reaches the server", f"log {read_log(log)}")
            if not asked:
                return
            asked_at = time.monotonic()
            # The lookup runs beside the probes: the SIGINT goes once hop 2's first probe
            # waits, and gives up hop 2 at once; hop 3's probes leave while the lookup goes
            # on, and the lines wait for it.
            at_hop2 = wait_until(lambda: len(ns.recorded()) >= 4, 5)
            run.interrupt()
            counted = at_hop2 and wait_until(lambda: run.proc.poll() is not None or len(ns.recorded()) >= 7, 5)
            tally.check(counted and run.proc.poll() is None and run.out() == " 1 " and len(ns.recorded()) == 7,
                        f"{what}: the first SIGINT gives up hop 2, the lookup goes on",
                        f"{faultnet.status_text(run.proc.poll())}, stdout {run.out()!r}, "
                        f"{len(ns.recorded())} probes")
            banner = "hopscan to 198.19.3.1 (198.19.3.1), 64 hops max, 52 byte packets\n"
            if twice:
                run.interrupt()
                status = run.finish(timeout=3)
                # The probes went on beside the lookup: the lines whose probes are done are
                # written first, hop 1 with its address alone, as its name did not arrive.
                written = (r" 1  198\.19\.1\.1  [0-9]+ ms  [0-9]+ ms  [0-9]+ ms\n"
                           r" 2  \*\n"
                           r" 3  198\.19\.3\.1 \(198\.19\.3\.1\)  [0-9]+ ms  [0-9]+ ms  [0-9]+ ms\n")
                tally.check(status == -signal.SIGINT and re.fullmatch(written, run.out()) is not None and
                            run.errtext() == banner,
                            f"{what}: the second SIGINT ends the process by its default action, the finished "
                            "lines written first",
                            f"{faultnet.status_text(status)}, stdout {run.out()!r}, stderr {run.errtext()!r}")
                return
            cpu_used, _ = idle_for_a_second(run)
            status = run.finish(timeout=15)
            out = run.out()
            line1 = next((t for t, c in run.pieces if b"(198.19.1.1)" in c), None)
            waited = None if line1 is None else line1 - asked_at
            shown = "?" if waited is None else f"{waited:.2f} s"
            print(f"     {what}: the name came {shown} after the PTR query (resolver time-out 3 s); "
                  f"{cpu_used:.2f} s CPU in the second after the SIGINT", flush=True)
            expected = (r" 1  198\.19\.1\.1 \(198\.19\.1\.1\)  [0-9]+ ms  [0-9]+ ms  [0-9]+ ms\n"
                        r" 2  \*\n"
                        r" 3  198\.19\.3\.1 \(198\.19\.3\.1\)  [0-9]+ ms  [0-9]+ ms  [0-9]+ ms\n")
            tally.check(status == 0 and re.fullmatch(expected, out) is not None and run.errtext() == banner,
                        f"{what}: the dotted address once the resolver gives up, then hop 2 given up at "
                        "its first time-out", f"{faultnet.status_text(status)}, stdout {out!r}, "
                        f"stderr {run.errtext()!r}")
            tally.check(waited is not None and 2.5 < waited < 6.0 and cpu_used < CPU_IDLE,
                        f"{what}: the lookup waits out the resolver's time-out, asleep",
                        f"waited {shown}, {cpu_used:.2f} s CPU")
        finally:
            run.kill()


def main():
    parser = argparse.ArgumentParser()
    faultnet.common_arguments(parser)
    args = parser.parse_args()
    netns.require_root()
    netns.overall_deadline(110)
    tally = netns.Tally()
    work = tempfile.mkdtemp(prefix="hsflt-hs-")
    try:
        for n, step in enumerate([
            lambda w: whois_twice(tally, args, w, parallel=False),
            lambda w: whois_twice(tally, args, w, parallel=True),
            lambda w: whois_one_sigint(tally, args, w, "read"),
            lambda w: whois_one_sigint(tally, args, w, "connect"),
            lambda w: whois_one_sigint(tally, args, w, "read", parent_blocks=True),
            lambda w: whois_slowed_reads(tally, args, w),
            lambda w: whois_closes_late(tally, args, w, parallel=False),
            lambda w: whois_closes_late(tally, args, w, parallel=True),
            lambda w: dns_owner_waits(tally, args, w),
            lambda w: dns_reverse_interrupted(tally, args, w, twice=False),
            lambda w: dns_reverse_interrupted(tally, args, w, twice=True),
        ]):
            sub = os.path.join(work, str(n))
            os.makedirs(sub)
            step(sub)
    except (netns.TestTimeout, RuntimeError, OSError) as e:
        tally.check(False, "the servers run and the test finishes in time", str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
