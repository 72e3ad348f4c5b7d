"""The owner lookup against crafted DNS replies from the fixture server, through the
system resolver: every reply gives its owner or "no SOA record", never a crash, and
the zones asked are the /24, the /16 and, below 128 in the first octet, the /8; an IPv6
address asks once, for its ip6.arpa nibble name, and an SOA in the authority section counts.
Each owner also comes as the -j document writes it: a plain ASCII JSON string that reads
back as the text printed, however hostile the RNAME."""

import argparse
import ipaddress
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import netns  # noqa: E402  (tests/e2e/netns.py)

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
    ("dot_in_first_label", "john.doe@example"),
    ("control_bytes", "a\\027[2J\\013\\010b\\000c\\195@example"),
    ("servfail_soa", "rcode2@example"),
    ("notimp_soa", "rcode4@example"),
    ("refused_soa", "rcode5@example"),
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


# IPv6: the kinds above, and those that carry the SOA in the authority section, for the
# one question an IPv6 address gets.
CASES6 = CASES + [
    ("nxdomain_authority_soa", "parent@example"),
    ("nodata_authority_soa", "zone@example"),
    ("servfail_authority_soa", "sf@example"),
    ("referral", NO_SOA),
    ("ns_then_authority_soa", "late@example"),
    ("authority_rname_loop", NO_SOA),
    ("nscount_beyond_records", "many@ns"),
    ("answer_and_authority_soa", "apex@example"),
    ("nxdomain", NO_SOA),
]


def nibble_name(address):
    digits = ipaddress.IPv6Address(address).exploded.replace(":", "")
    return ".".join(reversed(digits)) + ".ip6.arpa"


def json_form_of(text, line):
    """line is "json STRING": STRING plain ASCII, and a JSON string that reads back as text."""
    if not line.startswith("json ") or not line[5:].isascii():
        return False
    try:
        return json.loads(line[5:]) == text
    except ValueError:
        return False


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
    # Addresses whose zones all answer NXDOMAIN, on both sides of 128. They are only
    # names in queries to the namespace's own server: no packet goes to them.
    cases.append(("nxdomain everywhere, first octet below 128", "100.64.200.1", NO_SOA))
    cases.append(("nxdomain everywhere, first octet 198", "198.18.1.1", NO_SOA))
    cases.append(("nxdomain everywhere, first octet 127", "127.1.1.1", NO_SOA))
    cases.append(("nxdomain everywhere, first octet 128", "128.1.1.1", NO_SOA))
    plan["210.64.100.in-addr.arpa"] = "servfail_no_answer"
    cases6 = []
    for i, (kind, owner) in enumerate(CASES6):
        address = f"2001:db8:{i + 1:x}::1"
        plan[nibble_name(address)] = kind
        cases6.append((kind, address, owner))
    servfail6 = "2001:db8:ff::1"
    plan[nibble_name(servfail6)] = "servfail_no_answer"
    plan_path = os.path.join(work, "plan.json")
    server_out = os.path.join(work, "server.out")
    log_path = os.path.join(work, "queries.log")
    with open(plan_path, "w") as f:
        json.dump(plan, f)

    try:
        with netns.ServerNamespace("dns") as ns:
            ns.start([sys.executable, os.path.join(HERE, "fixture_dns.py"), "--plan", plan_path, "--log",
                      log_path], "ready", server_out)
            for what, address, owner in cases:
                offset = os.path.getsize(log_path) if os.path.exists(log_path) else 0
                status, out, err = ns.run([args.lookup_check, "-j", "owner", address], env=netns.lookup_env())
                with open(log_path) as f:
                    f.seek(offset)
                    asked = [line.split()[1] for line in f if line.startswith("Q ")]
                expected_line = f"{address} <{owner}>\n"
                text_line, _, json_line = out.partition("\n")
                tally.check(status == 0 and text_line + "\n" == expected_line and err == "",
                            f"{what}: {address} prints {owner!r}", f"status {status}, stdout {out!r}, stderr {err!r}")
                tally.check(json_form_of(owner, json_line.rstrip("\n")), f"{what}: the -j string reads back as {owner!r}",
                            f"stdout {out!r}")
                zones = reverse_zones(address)
                expected_asked = zones[:1] if owner != NO_SOA else zones
                tally.check(asked == expected_asked, f"{what}: zones asked {expected_asked}", f"asked {asked}")

            # IPv6: one question, the full nibble name, for every kind; none asks again.
            for what, address, owner in cases6:
                offset = os.path.getsize(log_path)
                status, out, err = ns.run([args.lookup_check, "-j", "owner", address], env=netns.lookup_env())
                with open(log_path) as f:
                    f.seek(offset)
                    asked = [line.split()[1] for line in f if line.startswith("Q ")]
                text_line, _, json_line = out.partition("\n")
                tally.check(status == 0 and text_line == f"{address} <{owner}>" and err == "",
                            f"IPv6, {what}: {address} prints {owner!r}", f"status {status}, stdout {out!r}, stderr {err!r}")
                tally.check(json_form_of(owner, json_line.rstrip("\n")),
                            f"IPv6, {what}: the -j string reads back as {owner!r}", f"stdout {out!r}")
                tally.check(asked == [nibble_name(address)], f"IPv6, {what}: the nibble name asked once", f"asked {asked}")

            # SERVFAIL without an SOA in either section: asked again the ordinary way.
            offset = os.path.getsize(log_path)
            status, out, err = ns.run([args.lookup_check, "owner", servfail6], env=netns.lookup_env())
            with open(log_path) as f:
                f.seek(offset)
                asked = [line.split()[1] for line in f if line.startswith("Q ")]
            tally.check(out == f"{servfail6} <{NO_SOA}>\n" and asked == [nibble_name(servfail6)] * 2,
                        "IPv6, SERVFAIL without an SOA: no SOA record, the name asked twice",
                        f"stdout {out!r}, asked {asked}")

            # SERVFAIL without an SOA answer: the reply is taken once as it is, then the
            # zone is asked again the ordinary way (one server, one attempt: one query).
            address = "100.64.210.1"
            status, out, err = ns.run([args.lookup_check, "owner", address], env=netns.lookup_env())
            with open(log_path) as f:
                asked = [line.split()[1] for line in f if line.startswith("Q ")][-4:]
            zones = reverse_zones(address)
            tally.check(out == f"{address} <{NO_SOA}>\n" and asked == [zones[0]] + zones,
                        "SERVFAIL without an answer: no SOA record, the /24 asked twice",
                        f"stdout {out!r}, asked {asked}")

        # Two servers: the first fails without an answer, the second has the SOA. The
        # ordinary second send still moves on to it, as the resolver always did.
        second_log = os.path.join(work, "second.log")
        with open(os.path.join(work, "first.json"), "w") as f:
            json.dump({"1.65.100.in-addr.arpa": "servfail_no_answer"}, f)
        with open(os.path.join(work, "second.json"), "w") as f:
            json.dump({"1.65.100.in-addr.arpa": "plain"}, f)
        two = "nameserver 127.0.0.1\nnameserver 127.0.0.2\noptions timeout:1 attempts:1\n"
        with netns.ServerNamespace("dns2", resolv=two) as ns:
            for which, address in (("first", "127.0.0.1"), ("second", "127.0.0.2")):
                ns.start([sys.executable, os.path.join(HERE, "fixture_dns.py"), "--plan",
                          os.path.join(work, f"{which}.json"), "--log", os.path.join(work, f"{which}.log"),
                          "--address", address], "ready", os.path.join(work, f"{which}.out"))
            status, out, err = ns.run([args.lookup_check, "owner", "100.65.1.1"], env=netns.lookup_env())
            with open(second_log) as f:
                second_asked = [line.split()[1] for line in f if line.startswith("Q ")]
            tally.check(status == 0 and out == "100.65.1.1 <hostmaster@example.net>\n" and
                        second_asked == ["1.65.100.in-addr.arpa"],
                        "a first server failing without an answer: the second server's SOA counts",
                        f"status {status}, stdout {out!r}, stderr {err!r}, second server asked {second_asked}")
    except (netns.TestTimeout, RuntimeError) as e:
        tally.check(False, "the servers run and the test finishes in time", str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
