"""-A and -O on a real IPv6 trace: a chain of two Linux routers forwarding IPv6, and in
hopscan's namespace NSD serving the chain's ip6.arpa zones (a /32 with cuts at a /56 and a
/64) and the fixture whois server answering with route6 objects. Each hop line must show
the reverse name from NSD, the origin of the longest route6 prefix that holds the
responder, and the owner of the zone its name falls in, sequentially, with -P and in the
-j document."""

import argparse
import base64
import ipaddress
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import netns  # noqa: E402  (tests/e2e/netns.py)
import nsd  # noqa: E402
from routers import RouterChain  # noqa: E402

R1, R2, DST = "2001:db8::2", "2001:db8:0:1::2", "2001:db8:0:2::2"


def nibbles(address, bits):
    digits = ipaddress.IPv6Address(address).exploded.replace(":", "")[:bits // 4]
    return ".".join(reversed(digits)) + ".ip6.arpa"


def relative(name, zone):
    return name[:-len(zone) - 1]


Z32, Z56, Z64 = nibbles("2001:db8::", 32), nibbles("2001:db8::", 56), nibbles("2001:db8:0:1::", 64)
ZONES = {
    Z32: ("hostmaster.net32.example.", f"{relative(Z56, Z32)} IN NS ns.test.\n"),
    Z56: ("noc.net56.example.",
          f"{relative(Z64, Z56)} IN NS ns.test.\n"
          f"{relative(nibbles(R1, 128), Z56)} IN PTR r1.path.test.\n"
          f"{relative(nibbles(DST, 128), Z56)} IN PTR far.end.test.\n"),
    Z64: ("ops.net64.example.", ""),
}


def route6(prefix, origin):
    return f"route6:         {prefix}\norigin:         {origin}\nsource:         TEST\n\n"


WHOIS = {
    R1: route6("2001:db8::/32", "AS64500") + route6("2001:db8::/56", "AS64501"),
    R2: route6("2001:db8:0:2::/64", "AS64999") + route6("2001:db8::/32", "AS64500"),
    # DST: not in the plan, so the fixture gives the registry's no-entries answer
}

TIME = r"  \d+(\.\d+)? ms"
EXPECTED = [
    rf" 1  r1\.path\.test \(2001:db8::2\) \[AS64501\] noc@net56\.example{TIME}",
    rf" 2  2001:db8:0:1::2 \(2001:db8:0:1::2\) \[AS64500\] ops@net64\.example{TIME}",
    rf" 3  far\.end\.test \(2001:db8:0:2::2\) \[NONE\] noc@net56\.example{TIME}",
]


def start(src, args, ready, log_path, cleanup):
    """Starts a server in src's namespace, in a session of its own, stopped at cleanup."""
    log = open(log_path, "wb")
    proc = subprocess.Popen(src.exec_prefix() + args, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True)
    log.close()

    def stop():
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)
    cleanup.push(f"server {args[0]}", stop)
    deadline = time.monotonic() + netns.READY_TIMEOUT
    while True:
        with open(log_path, "rb") as f:
            seen = f.read()
        if ready.encode() in seen:
            return
        if time.monotonic() > deadline or proc.poll() is not None:
            raise RuntimeError(f"server {args[0]} did not start: {seen.decode(errors='replace')}")
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hopscan", required=True)
    args = parser.parse_args()
    netns.require_root()
    if shutil.which("nsd") is None:
        print("skipped: NSD is not installed (tools/install-deps)", flush=True)
        return netns.SKIP
    netns.overall_deadline(110)
    tally = netns.Tally()
    cleanup = netns.Cleanup()
    work = tempfile.mkdtemp(prefix="hslk-trace6-")
    cleanup.push(work, lambda: shutil.rmtree(work, ignore_errors=True))
    try:
        case = types.SimpleNamespace(routers=2, ipv6=True, link_mtus={}, routes=[], sysctls=[], source_route=())
        src = RouterChain(case, cleanup).source
        src.set_etc_files({"resolv.conf": netns.DEFAULT_RESOLV.encode(), "hosts": b"127.0.0.1 localhost\n"})
        conf = nsd.write_config(work, ZONES)
        start(src, ["nsd", "-d", "-c", conf], "nsd started", os.path.join(work, "nsd.out"), cleanup)
        plan = {q: base64.b64encode(r.encode()).decode() for q, r in WHOIS.items()}
        with open(os.path.join(work, "plan.json"), "w") as f:
            json.dump(plan, f)
        log_path = os.path.join(work, "requests.log")
        start(src, [sys.executable, os.path.join(HERE, "fixture_whois.py"), "--plan", os.path.join(work, "plan.json"),
                    "--log", log_path], "ready", os.path.join(work, "whois.out"), cleanup)

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "RA_SERVER": "127.0.0.1"}
        for what, options in (("sequential", []), ("parallel", ["-P"])):
            offset = os.path.getsize(log_path) if os.path.exists(log_path) else 0
            done = subprocess.run(src.exec_prefix() + [args.hopscan, "-A", "-O", "-q", "1", *options, DST],
                                  env=env, capture_output=True, timeout=netns.PROCESS_TIMEOUT)
            out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
            if what == "sequential" and done.returncode == 1 and err.endswith(f": unknown host {DST}\n"):
                # A build without IPv6 tracing: the lookups are still checked by
                # test_owner6_nsd and test_origin_whois, directly.
                print("skipped: this hopscan does not trace IPv6 destinations", flush=True)
                return netns.SKIP
            lines = out.splitlines()
            ok = done.returncode == 0 and len(lines) == len(EXPECTED) and all(
                re.fullmatch(p, line) for p, line in zip(EXPECTED, lines))
            tally.check(ok, f"{what}: each hop shows its IPv6 name, origin and owner",
                        f"status {done.returncode}, stdout {out!r}, stderr {err!r}")
            tally.check(err == f"hopscan to {DST} ({DST}), 64 hops max, 72 byte packets\n",
                        f"{what}: the banner alone on standard error", f"stderr {err!r}")
            with open(log_path) as f:
                f.seek(offset)
                sent = [json.loads(line)["received"] for line in f]
            # Lookups of different responders run at the same time: in any order.
            tally.check(sorted(sent) == sorted(f"{a}\r\n" for a in (R1, R2, DST)),
                        f"{what}: one whois query per responder",
                        f"server got {sent!r}")

        # The same trace as one -j document: each answer carries the name, origin and owner.
        done = subprocess.run(src.exec_prefix() + [args.hopscan, "-j", "-A", "-O", "-q", "1", DST],
                              env=env, capture_output=True, timeout=netns.PROCESS_TIMEOUT)
        try:
            hops = json.loads(done.stdout)["hops"]
            got = [(h["ttl"], a["from"], a["name"], a["origin"], a["owner"])
                   for h in hops for a in (p["answer"] for p in h["probes"]) if a]
        except (ValueError, KeyError, TypeError) as e:
            got = f"no document: {e}: {done.stdout!r}"
        want = [(1, R1, "r1.path.test", "AS64501", "noc@net56.example"),
                (2, R2, None, "AS64500", "ops@net64.example"),
                (3, DST, "far.end.test", "NONE", "noc@net56.example")]
        tally.check(done.returncode == 0 and got == want, "-j: the document holds the IPv6 names, origins and owners",
                    f"status {done.returncode}, got {got!r}, stderr {done.stderr!r}")
    except (netns.TestTimeout, RuntimeError, netns.SetupError, subprocess.TimeoutExpired) as e:
        tally.check(False, "the chain and the servers run and the test finishes in time", str(e))
    finally:
        for error in cleanup.run():
            print(f"cleanup: {error}", file=sys.stderr)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
