"""The owner lookup against crafted DNS replies from the fixture server, through the
system resolver: every reply gives its owner or "no SOA record", never a crash, and
the zones asked are the /24, the /16 and, below 128 in the first octet, the /8."""

import argparse
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
NO_SOA = "no SOA record"

# (reply kind for the address's /24 zone, owner printed). A reply that gives no result
# sends the lookup on to the /16 and /8 zones, which answer NXDOMAIN here.
CASES = [
    ("plain", "hostmaster@example.net"),
    ("cname_then_soa", "dns@example.org"),
    ("two_soas", "second@b"),
    ("compressed_rname", "admin@example"),
    ("root_rname", ""),
    ("dot_in_first_label", "john@doe.example"),
    ("label_length_100", "x" * 63 + "@example"),
    ("long_rname", "m" * 63 + "@" + ".".join(["m" * 63] * 3)),
    ("chaos_nxdomain", "ch@example"),
    ("ancount_beyond_records", "many@example"),
    ("rname_points_at_itself", NO_SOA),
    ("rname_label_then_loop", NO_SOA),
    ("mname_loop", NO_SOA),
    ("pointer_past_end", NO_SOA),
    ("label_past_end", NO_SOA),
    ("long_length_past_end", NO_SOA),
    ("header_only", NO_SOA),
    ("header_and_question", NO_SOA),
    ("a_record_only", NO_SOA),
    ("silent", NO_SOA),
]


def reverse_zones(address):
    w, x, y, _ = address.split(".")
    zones = [f"{y}.{x}.{w}.in-addr.arpa", f"{x}.{w}.in-addr.arpa"]
    if int(w) < 128:
        zones.append(f"{w}.in-addr.arpa")
    return zones


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lookup-check", required=True)
    args = parser.parse_args()
    netns.require_root()
    netns.overall_deadline(110)
    tally = netns.Tally()

    work = tempfile.mkdtemp(prefix="hslk-dns-")
    plan, cases = {}, []
    for i, (kind, owner) in enumerate(CASES):
        address = f"100.64.{i + 1}.1"
        plan[reverse_zones(address)[0]] = kind
        cases.append((kind, address, owner))
    # Addresses whose zones all answer NXDOMAIN, on both sides of 128.
    cases.append(("nxdomain everywhere, first octet below 128", "100.64.200.1", NO_SOA))
    cases.append(("nxdomain everywhere, first octet 198", "198.18.1.1", NO_SOA))
    plan_path = os.path.join(work, "plan.json")
    server_out = os.path.join(work, "server.out")
    log_path = os.path.join(work, "queries.log")
    with open(plan_path, "w") as f:
        json.dump(plan, f)

    try:
        with netns.Namespace("dns") as ns:
            ns.start([sys.executable, os.path.join(HERE, "fixture_dns.py"), "--plan", plan_path, "--log",
                      log_path], "ready", server_out)
            for what, address, owner in cases:
                offset = os.path.getsize(log_path) if os.path.exists(log_path) else 0
                status, out, err = ns.run([args.lookup_check, "owner", address], env=netns.lookup_env())
                with open(log_path) as f:
                    f.seek(offset)
                    asked = [line.split()[1] for line in f if line.startswith("Q ")]
                expected_line = f"{address} <{owner}>\n"
                tally.check(status == 0 and out == expected_line and err == "", f"{what}: {address} prints {owner!r}",
                            f"status {status}, stdout {out!r}, stderr {err!r}")
                zones = reverse_zones(address)
                expected_asked = zones[:1] if owner != NO_SOA else zones
                tally.check(asked == expected_asked, f"{what}: zones asked {expected_asked}", f"asked {asked}")
    except netns.TestTimeout as e:
        tally.check(False, "the test finishes in time", str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
