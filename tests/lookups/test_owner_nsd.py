"""The owner lookup against NSD, a real authoritative server, serving reverse zones
for a /24, /16 and /8 with different RNAMEs; NSD's query counter shows which zones
were asked."""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import netns  # noqa: E402  (tests/e2e/netns.py)
import nsd  # noqa: E402

NO_SOA = "no SOA record"

# The RNAME that once printed a second, forged hop line in red.
FORGED = "x\\010\\0322\\032\\032forged-hop\\032\\040\\027[31mred\\041\\0321\\032ms.example."

# zone: (RNAME, further records)
ZONES = {
    "1.64.100.in-addr.arpa": ("hostmaster.net24.example.", ""),
    "7.64.100.in-addr.arpa": ("john\\.doe.example.", ""),
    "8.64.100.in-addr.arpa": ("john\\.doe.sixteen.example.", ""),
    "9.64.100.in-addr.arpa": ("trail\\..example.", ""),
    # A first label that would print a line end, a forged hop line and a colour change.
    "10.64.100.in-addr.arpa": (FORGED, ""),
    "11.64.100.in-addr.arpa": ("nul\\000cr\\013c3\\195bs\\092.example.", ""),
    "64.100.in-addr.arpa": ("admin.net16.example.",
                            "1.2 IN PTR host.test.\n"   # 2.64.100 is an empty non-terminal
                            "3 IN PTR router.test.\n"),  # 3.64.100 holds a PTR but no SOA
    "100.in-addr.arpa": ("noc.net8.example.", ""),
    "19.198.in-addr.arpa": ("owner.net19.example.", ""),
    # Never asked: a first octet of 128 or more stops at the /16 zone.
    "198.in-addr.arpa": ("wrong.net8.example.", ""),
    # The /8 rule at its boundary: 127 is below 128 and asked, 128 is not.
    "127.in-addr.arpa": ("noc.net127.example.", ""),
    "128.in-addr.arpa": ("wrong.net128.example.", ""),
}

# (what, address, owner printed, queries NSD gets)
CASES = [
    ("the /24 owner wins and the /16 is not asked", "100.64.1.1", "hostmaster@net24.example", 1),
    ("a dot inside the first RNAME label stays, its end becomes the at sign", "100.64.7.1", "john.doe@example", 1),
    ("john\\.doe.sixteen.example. is john.doe@sixteen.example", "100.64.8.1", "john.doe@sixteen.example", 1),
    ("a first label ending in a dot", "100.64.9.1", "trail.@example", 1),
    ("line end, ESC and blanks of a forged hop line are escaped", "100.64.10.1",
     "x\\010 2  forged-hop (\\027[31mred) 1 ms@example", 1),
    ("NUL, CR, 0xC3 and the backslash are escaped", "100.64.11.1", "nul\\000cr\\013c3\\195bs\\092@example", 1),
    ("an empty non-terminal inside the /16 is passed over", "100.64.2.1", "admin@net16.example", 2),
    ("a name inside the /16 that is not its apex is passed over", "100.64.3.1", "admin@net16.example", 2),
    ("a name the /16 lacks is passed over", "100.64.4.1", "admin@net16.example", 2),
    ("the /8 zone answers when /24 and /16 do not", "100.65.1.1", "noc@net8.example", 3),
    ("first octet 198: the /16 zone answers", "198.19.5.5", "owner@net19.example", 2),
    ("first octet 198: the /8 zone is never asked", "198.18.5.5", NO_SOA, 2),
    # Only names in DNS queries to the namespace's own server: no packet goes to them.
    ("first octet 127: the /8 zone is asked", "127.1.1.1", "noc@net127.example", 3),
    ("first octet 128: the /8 zone is never asked", "128.1.1.1", NO_SOA, 2),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lookup-check", required=True)
    args = parser.parse_args()
    netns.require_root()
    if shutil.which("nsd") is None or shutil.which("nsd-control") is None:
        print("skipped: NSD is not installed (tools/install-deps)", flush=True)
        return netns.SKIP
    netns.overall_deadline(110)
    tally = netns.Tally()

    work = tempfile.mkdtemp(prefix="hslk-nsd-")
    try:
        conf = nsd.write_config(work, ZONES, control=True)

        with netns.ServerNamespace("nsd") as ns:
            nsd_server = ns.start(["nsd", "-d", "-c", conf], "nsd started", os.path.join(work, "nsd.out"))
            for what, address, owner, queries in CASES:
                before = nsd.query_count(ns, conf)
                status, out, err = ns.run([args.lookup_check, "owner", address], env=netns.lookup_env())
                asked = nsd.query_count(ns, conf) - before
                tally.check(status == 0 and out == f"{address} <{owner}>\n" and err == "",
                            f"{what}: {address} prints {owner!r}", f"status {status}, stdout {out!r}, stderr {err!r}")
                tally.check(asked == queries, f"{what}: {queries} queries", f"NSD counted {asked}")

            # The zones that must not answer would answer if asked: the checks above can fail.
            status, out, err = ns.run([args.lookup_check, "soa", "198.in-addr.arpa", "128.in-addr.arpa",
                                       "2.64.100.in-addr.arpa"], env=netns.lookup_env())
            tally.check(out == "198.in-addr.arpa <wrong.net8.example. >\n128.in-addr.arpa <wrong.net128.example. >\n"
                               "2.64.100.in-addr.arpa none\n",
                        "the /8 zones of 198 and 128 have an SOA; an inner name has none", f"stdout {out!r}, stderr {err!r}")

            # Several addresses in one process: nothing is cached, each asks again.
            before = nsd.query_count(ns, conf)
            status, out, err = ns.run([args.lookup_check, "owner", "100.64.1.1", "100.64.1.1", "100.65.1.1"],
                                      env=netns.lookup_env())
            asked = nsd.query_count(ns, conf) - before
            expected = "100.64.1.1 <hostmaster@net24.example>\n" * 2 + "100.65.1.1 <noc@net8.example>\n"
            tally.check(out == expected and asked == 5, "every lookup asks again", f"stdout {out!r}, {asked} queries")

            ns.stop(nsd_server)
            status, out, err = ns.run([args.lookup_check, "owner", "100.64.1.1"], env=netns.lookup_env())
            tally.check(status == 0 and out == f"100.64.1.1 <{NO_SOA}>\n" and err == "",
                        "no server answering gives no SOA record", f"stdout {out!r}, stderr {err!r}")
    except (netns.TestTimeout, RuntimeError) as e:
        tally.check(False, "NSD runs and the test finishes in time", str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
