"""A whole trace with -A and -O: the path simulator answers the probes, NSD (a real
authoritative server) serves the reverse zones of the simulated responders with a different
RNAME per zone and their PTR records, and the fixture whois server of the lookup tests
answers the origin queries, all inside one namespace. Each hop line shows the responder,
then " [origin]", then " owner", in that order; a responder that no zone and no route
object knows shows " [<NONE>] no SOA record". Each run is repeated with -j: the document
stands for the same lines, and the whois queries go out in the same order."""

import argparse
import base64
import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultnet  # noqa: E402
from faultnet import netns  # noqa: E402
import nsd  # noqa: E402
import jsonform  # noqa: E402  (tests/e2e/jsonform.py)

SCENARIO = """\
hop 1 198.19.1.1 delay=2
hop 2 198.18.7.1 delay=3
hop 3 198.19.3.1 delay=4
hop 4 198.19.9.1 delay=5
dest  198.19.1.200 delay=6
"""

# zone: (RNAME, further records). 198.18.7.1 has no zone at all: NSD refuses to answer.
ZONES = {
    "1.19.198.in-addr.arpa": ("hostmaster.hop1.example.",
                              "1 IN PTR r1.path.example.\n200 IN PTR far.path.example.\n"),
    "3.19.198.in-addr.arpa": ("noc.hop3.example.", "1 IN PTR r3.path.example.\n"),
    # 9.19.198 is only an empty non-terminal inside the /16 zone: its SOA query has no
    # answer and the /16 zone's owner is printed.
    "19.198.in-addr.arpa": ("admin.net19.example.", "1.9 IN PTR r9.path.example.\n"),
}


def rpsl(*routes):
    text = ""
    for prefix, origin in routes:
        text += (f"route:          {prefix}\ndescr:          test route\norigin:         {origin}\n"
                 f"mnt-by:         MNT-TEST\nsource:         TEST\n\n")
    return text.encode()


WHOIS = {
    "198.19.1.1": rpsl(("198.19.1.0/24", "AS64501")),
    "198.18.7.1": b"",  # closes at once: no origin, the no-origin text
    "198.19.3.1": rpsl(("198.19.0.0/16", "AS64500"), ("198.19.3.0/24", "AS64503"),
                       ("198.19.3.0/24", "AS64504")),
    # 198.19.9.1 is not in the plan: the registry's no-entries answer, "NONE".
    "198.19.1.200": rpsl(("198.19.0.0/16", "AS64500"), ("198.19.1.0/24", "AS64501")),
}

BANNER = "hopscan to 198.19.1.200 (198.19.1.200), 64 hops max, 52 byte packets\n"
T = "  {{n}} ms"

NAMED = [
    " 1  r1.path.example (198.19.1.1) [AS64501] hostmaster@hop1.example" + T * 3,
    " 2  198.18.7.1 (198.18.7.1) [<NONE>] no SOA record" + T * 3,
    " 3  r3.path.example (198.19.3.1) [AS64503/AS64504] noc@hop3.example" + T * 3,
    " 4  r9.path.example (198.19.9.1) [NONE] admin@net19.example" + T * 3,
    " 5  far.path.example (198.19.1.200) [AS64501] hostmaster@hop1.example" + T * 3,
]
NUMERIC = [
    " 1  198.19.1.1 [AS64501] hostmaster@hop1.example" + T * 3,
    " 2  198.18.7.1 [<NONE>] no SOA record" + T * 3,
    " 3  198.19.3.1 [AS64503/AS64504] noc@hop3.example" + T * 3,
    " 4  198.19.9.1 [NONE] admin@net19.example" + T * 3,
    " 5  198.19.1.200 [AS64501] hostmaster@hop1.example" + T * 3,
]
QUERIES = ["198.19.1.1\r\n", "198.18.7.1\r\n", "198.19.3.1\r\n", "198.19.9.1\r\n", "198.19.1.200\r\n"]


def pattern(lines):
    parts = []
    for piece in re.split(r"(\{\{n\}\})", "".join(l + "\n" for l in lines)):
        parts.append("[0-9]+" if piece == "{{n}}" else re.escape(piece))
    return re.compile("".join(parts), re.S)


def whois_queries(log_path):
    with open(log_path) as f:
        return [json.loads(line)["received"] for line in f if line.strip()]


def main():
    parser = argparse.ArgumentParser()
    faultnet.common_arguments(parser)
    args = parser.parse_args()
    netns.require_root()
    if shutil.which("nsd") is None:
        print("skipped: NSD is not installed (tools/install-deps)", flush=True)
        return faultnet.SKIP
    netns.overall_deadline(100)
    tally = netns.Tally()
    work = tempfile.mkdtemp(prefix="hsflt-lk-")
    try:
        conf = nsd.write_config(work, ZONES)
        plan = os.path.join(work, "whois.json")
        with open(plan, "w") as f:
            json.dump({q: base64.b64encode(r).decode() for q, r in WHOIS.items()}, f)

        with faultnet.SimNamespace("trace", args.netsim, SCENARIO, work) as ns:
            ns.start(["nsd", "-d", "-c", conf], "nsd started", os.path.join(work, "nsd.out"))
            whois_log = os.path.join(work, "whois.log")
            ns.start([sys.executable, os.path.join(faultnet.LOOKUPS, "fixture_whois.py"),
                      "--plan", plan, "--log", whois_log], "ready", os.path.join(work, "whois.out"))

            runs = [
                ("names from NSD's PTR records", ["-A", "-O", "198.19.1.200"], NAMED, BANNER, QUERIES),
                ("-n: dotted addresses", ["-n", "-A", "-O", "198.19.1.200"], NUMERIC, BANNER, QUERIES),
                # One probe per TTL: the collection stops early once every TTL up to the
                # destination's has answered, so with more probes the last line may lack times.
                ("-P -n -q 1: the parallel display", ["-P", "-n", "-A", "-O", "-q", "1", "-m", "5", "-w", "2",
                                                      "198.19.1.200"],
                 [l.replace(T * 3, T) for l in NUMERIC], BANNER.replace("64 hops", "5 hops"), QUERIES),
                ("-O alone, -q 1", ["-n", "-O", "-q", "1", "198.19.1.200"],
                 [re.sub(r" \[[^]]*\]", "", l).replace(T * 3, T) for l in NUMERIC], BANNER, []),
                ("-A alone, -q 1", ["-n", "-A", "-q", "1", "198.19.1.200"],
                 [re.sub(r"\] .*", "]", l) + T for l in NUMERIC], BANNER, QUERIES),
            ]
            runs += [(f"{what}, with -j", ["-j", *hopscan_args], lines, banner, queries)
                     for what, hopscan_args, lines, banner, queries in runs]
            for what, hopscan_args, lines, banner, queries in runs:
                before = len(whois_queries(whois_log))
                run = faultnet.Hopscan(ns, args.hopscan, hopscan_args)
                status = run.finish(timeout=30)
                out, err = run.out(), run.errtext()
                if hopscan_args[0] == "-j":
                    try:
                        doc = json.loads(out)
                        problems = jsonform.schema_problems(doc)
                        out = jsonform.render(doc, hopscan_args) if not problems else f"{problems}: {out}"
                    except ValueError as e:
                        out = f"not a JSON document ({e}): {out}"
                tally.check(status == 0 and pattern(lines).fullmatch(out) is not None and err == banner,
                            f"{what}: the hop lines with origin and owner in order",
                            f"{faultnet.status_text(status)}\n     stdout {out!r}\n     stderr {err!r}\n"
                            f"     expected {lines!r}")
                seen = whois_queries(whois_log)[before:]
                # Lookups of different responders run at the same time: in any order.
                tally.check(sorted(seen) == sorted(queries), f"{what}: one whois query per printed responder",
                            f"received {seen!r}")
    except (netns.TestTimeout, RuntimeError, OSError) as e:
        tally.check(False, "the servers run and the test finishes in time", str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
