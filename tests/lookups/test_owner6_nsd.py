"""The IPv6 owner lookup and reverse names against NSD, a real authoritative server,
serving ip6.arpa zones for 2001:db8::/32 with zone cuts below it: at a /56, at a /60
(off the octet grid), at /64s and at a single address. NSD's query counter shows that
one query is made per address."""

import argparse
import ipaddress
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import netns  # noqa: E402  (tests/e2e/netns.py)
import nsd  # noqa: E402

NO_SOA = "no SOA record"
FORGED = "x\\010\\0322\\032\\032forged-hop\\032\\040\\027[31mred\\041\\0321\\032ms.example."


def nibbles(address, bits):
    """The ip6.arpa name of the first bits of address (bits a multiple of 4)."""
    digits = ipaddress.IPv6Address(address).exploded.replace(":", "")[:bits // 4]
    return ".".join(reversed(digits)) + ".ip6.arpa"


def relative(name, zone):
    assert name.endswith("." + zone), (name, zone)
    return name[:-len(zone) - 1]


Z32 = nibbles("2001:db8::", 32)
Z56 = nibbles("2001:db8:0:100::", 56)
Z60 = nibbles("2001:db8:0:200::", 60)
Z64 = nibbles("2001:db8:0:300::", 64)
Z64_FORGED = nibbles("2001:db8:0:301::", 64)
Z128 = nibbles("2001:db8::53", 128)

# The /32 delegates the smaller zones (all served by this NSD, which answers from the
# deepest zone it holds) and holds a PTR record of its own.
DELEGATIONS = "".join(f"{relative(z, Z32)} IN NS ns.test.\n" for z in (Z56, Z60, Z64, Z64_FORGED, Z128))
ZONES = {
    Z32: ("hostmaster.net32.example.",
          DELEGATIONS + f"{relative(nibbles('2001:db8::1', 128), Z32)} IN PTR router1.lab.test.\n"),
    Z56: ("noc.net56.example.", f"{relative(nibbles('2001:db8:0:1ab::1', 128), Z56)} IN PTR edge.lab.test.\n"),
    Z60: ("ops.net60.example.", ""),
    Z64: ("john\\.doe.net64.example.", ""),
    Z64_FORGED: (FORGED, ""),
    Z128: ("apex.host128.example.", ""),
}

# (what, address, owner printed, queries NSD gets)
CASES = [
    ("inside the /56 cut: the child's SOA from a name error", "2001:db8:0:1ab::2", "noc@net56.example", 1),
    ("the first address of the /56", "2001:db8:0:100::", "noc@net56.example", 1),
    ("the last address of the /56", "2001:db8:0:1ff:ffff:ffff:ffff:ffff", "noc@net56.example", 1),
    ("right below the /56: the parent /32", "2001:db8:0:ff:ffff:ffff:ffff:ffff", "hostmaster@net32.example", 1),
    ("a name of the /56 holding a PTR but no SOA (no data)", "2001:db8:0:1ab::1", "noc@net56.example", 1),
    ("the first address of the /60 cut, off the octet grid", "2001:db8:0:200::", "ops@net60.example", 1),
    ("the last address of the /60", "2001:db8:0:20f:ffff:ffff:ffff:ffff", "ops@net60.example", 1),
    ("right above the /60: the parent /32", "2001:db8:0:210::1", "hostmaster@net32.example", 1),
    ("a name of the /32 holding a PTR but no SOA (no data)", "2001:db8::1", "hostmaster@net32.example", 1),
    ("the address's own name is a zone apex: the SOA in the answer", "2001:db8::53", "apex@host128.example", 1),
    ("the address next to that apex: the parent /32", "2001:db8::54", "hostmaster@net32.example", 1),
    ("a dot inside the first RNAME label stays, its end becomes the at sign", "2001:db8:0:300::1",
     "john.doe@net64.example", 1),
    ("line end, ESC and blanks of a forged hop line are escaped", "2001:db8:0:301::1",
     "x\\010 2  forged-hop (\\027[31mred) 1 ms@example", 1),
]

OUTSIDE = "2001:db9::1"  # in no zone this server holds: REFUSED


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
    check = args.lookup_check

    work = tempfile.mkdtemp(prefix="hslk-nsd6-")
    try:
        conf = nsd.write_config(work, ZONES, control=True)

        with netns.ServerNamespace("nsd6") as ns:
            nsd_server = ns.start(["nsd", "-d", "-c", conf], "nsd started", os.path.join(work, "nsd.out"))

            def lookup(argv):
                before = nsd.query_count(ns, conf)
                result = ns.run([check] + argv, env=netns.lookup_env())
                return result + (nsd.query_count(ns, conf) - before,)

            for what, address, owner, queries in CASES:
                status, out, err, asked = lookup(["owner", address])
                tally.check(status == 0 and out == f"{address} <{owner}>\n" and err == "",
                            f"{what}: {address} prints {owner!r}", f"status {status}, stdout {out!r}, stderr {err!r}")
                tally.check(asked == queries, f"{what}: {queries} query", f"NSD counted {asked}")

            # A REFUSED reply holds no SOA: none, and the resolver's ordinary retry is made.
            status, out, err, asked = lookup(["owner", OUTSIDE])
            tally.check(status == 0 and out == f"{OUTSIDE} <{NO_SOA}>\n" and err == "" and asked == 2,
                        "an address outside every zone of the server gives no SOA record",
                        f"stdout {out!r}, stderr {err!r}, {asked} queries")

            # The query is the full nibble name: its zone's apex answers in the answer
            # section, and the in-addr.arpa walk, which reads only answers, finds no SOA
            # in the reply for a name inside the /56 that the ip6.arpa walk reads.
            inner = nibbles("2001:db8:0:1ab::2", 128)
            status, out, err, asked = lookup(["soa6", Z56, inner])
            status, out4, err4, asked = lookup(["soa", inner])
            out, err = out + out4, err + err4
            tally.check(out == f"{Z56} <noc.net56.example. >\n{inner} <noc.net56.example. >\n{inner} none\n",
                        "the /56 apex answers; a name inside it brings the SOA in the authority section only",
                        f"stdout {out!r}, stderr {err!r}")

            # Several addresses in one process: nothing is cached, each asks again.
            status, out, err, asked = lookup(["owner", "2001:db8:0:1ab::2", "2001:db8:0:1ab::2", "2001:db8::54"])
            expected = "2001:db8:0:1ab::2 <noc@net56.example>\n" * 2 + "2001:db8::54 <hostmaster@net32.example>\n"
            tally.check(out == expected and asked == 3, "every lookup asks again", f"stdout {out!r}, {asked} queries")

            # Reverse names under ip6.arpa, the /56's from the child zone; the host name
            # vm.lab.test (in a UTS namespace of the run's own) makes lab.test local.
            names = ["2001:db8::1", "2001:db8:0:1ab::1", "2001:db8::2"]
            status, out, err, asked = lookup(["name"] + names)
            tally.check(out == "2001:db8::1 <router1.lab.test>\n2001:db8:0:1ab::1 <edge.lab.test>\n"
                               "2001:db8::2 <2001:db8::2>\n" and err == "",
                        "IPv6 reverse names, and the address text without one", f"stdout {out!r}, stderr {err!r}")
            status, out, err = ns.run(["unshare", "--uts", "sh", "-c", 'hostname vm.lab.test && exec "$0" "$@"',
                                       check, "name"] + names, env=netns.lookup_env())
            tally.check(out == "2001:db8::1 <router1>\n2001:db8:0:1ab::1 <edge>\n2001:db8::2 <2001:db8::2>\n",
                        "an IPv6 reverse name in the local domain shows its first label",
                        f"status {status}, stdout {out!r}, stderr {err!r}")
            status, out, err, asked = lookup(["-n", "name", "2001:db8::1"])
            tally.check(out == "2001:db8::1 <2001:db8::1>\n" and asked == 0, "with -n nothing is asked",
                        f"stdout {out!r}, {asked} queries")

            ns.stop(nsd_server)
            status, out, err = ns.run([check, "owner", "2001:db8:0:1ab::2"], env=netns.lookup_env())
            tally.check(status == 0 and out == f"2001:db8:0:1ab::2 <{NO_SOA}>\n" and err == "",
                        "no server answering gives no SOA record", f"stdout {out!r}, stderr {err!r}")
    except (netns.TestTimeout, RuntimeError) as e:
        tally.check(False, "NSD runs and the test finishes in time", str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
