"""The origin AS lookup against the fixture whois server: canned RPSL replies, the
environment variables, and every failure with its message."""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import netns  # noqa: E402  (tests/e2e/netns.py)

HERE = os.path.dirname(os.path.abspath(__file__))
NO_ENTRIES = "%%  No entries found for the selected source(s).\n"
LONG_SERVER = "w" * 60 + "." + "x" * 38  # 99 characters, in the namespace's hosts
LONG_KEY = "k" * 99
SERVER6 = "2001:db8::43"  # the second whois server, on the namespace's loopback


def route(prefix, origin, extra=""):
    """One route object the way registries print it."""
    return (f"route:          {prefix}\n"
            f"descr:          test block {prefix}\n"
            f"origin:         {origin}\n"
            f"{extra}"
            f"mnt-by:         MAINT-TEST\n"
            f"source:         TEST\n\n")


HEADER = ("% This is the test routing registry.\n"
          "% Rights restricted by copyright.\n\n")


def padding(size):
    """remarks: lines of about size bytes, without any key the search looks for."""
    line = "remarks:        " + "=" * 60 + "\n"
    return line * (size // len(line))


big_head = HEADER + route("100.64.0.0/24", "AS1")
big_reply = big_head + padding(9000 - len(big_head)) + route("100.64.0.0/25", "AS2")
near_limit = HEADER + route("100.64.0.0/24", "AS1")
near_limit += padding(7900 - len(near_limit)) + route("100.64.0.0/25", "AS2")
assert len(big_reply) > 9000 and 7900 < len(near_limit) < 8100

# Exactly 8192 bytes, the last piece (sent on its own, after a pause) holding a more
# specific route: the piece that reaches 8192 is dropped whole, so the /24 stays.
exact_tail = route("100.64.0.0/25", "AS2")
exact_head = HEADER + route("100.64.0.0/24", "AS1")
exact_head += padding(8192 - len(exact_tail) - len(exact_head))
exact_head += "%" * (8192 - len(exact_tail) - len(exact_head) - 1) + "\n"
exact_limit = (exact_head, exact_tail)
assert len(exact_head) + len(exact_tail) == 8192

# (what, reply, variables for the lookup, printed text, standard error).
CASES = [
    ("one route object", HEADER + route("198.18.0.0/15", "AS64500"), {}, "AS64500", ""),
    ("a realistic reply with route6 and other objects",
     HEADER + route("100.64.0.0/10", "AS64496") + "route6:         2001:db8::/32\norigin:         AS64499\n"
     "source:         TEST\n\n" + route("100.64.0.0/22", "AS64497", "member-of:      RS-TEST\n"),
     {}, "AS64497", ""),
    ("the no-entries answer", NO_ENTRIES, {}, "NONE", ""),
    ("the no-entries text further down is not the answer", "% note\n" + NO_ENTRIES, {}, "<NONE>", ""),
    ("a /16 then a /24", route("100.64.0.0/16", "AS1") + route("100.64.0.0/24", "AS2"), {}, "AS2", ""),
    ("a /24 then a /16", route("100.64.0.0/24", "AS2") + route("100.64.0.0/16", "AS1"), {}, "AS2", ""),
    ("equal prefixes, two origins", route("100.64.0.0/24", "AS7") + route("100.64.0.0/24", "AS3"), {},
     "AS7/AS3", ""),
    ("equal prefixes, one origin", route("100.64.0.0/24", "AS7") + route("100.64.0.0/24", "AS7"), {}, "AS7", ""),
    ("AS12 then AS1", route("100.64.0.0/24", "AS12") + route("100.64.0.0/24", "AS1"), {}, "AS12", ""),
    ("AS1 then AS12", route("100.64.0.0/24", "AS1") + route("100.64.0.0/24", "AS12"), {}, "AS1/AS12", ""),
    ("prefix length 0", route("0.0.0.0/0", "AS5"), {}, "<NONE>", ""),
    ("no prefix delimiter", "route:          100.64.0.0\norigin:         AS5\nsource:         TEST\n", {},
     "<NONE>", ""),
    ("an empty origin value", route("100.64.0.0/16", "AS1") + route("100.64.0.0/24", ""), {}, "", ""),
    ("an origin key at the line end", "route:          100.64.0.0/24\norigin:\nAS77\n", {}, "AS77", ""),
    ("an origin with a dash", route("100.64.0.0/24", "AS65000-TEST"), {}, "AS65000", ""),
    ("other delimiters through the variables", "rt=100.64.0.0 pfx=24 asn=AS5\n",
     {"ROUTE_DELIMITER": "rt=", "PREFIX_DELIMITER": "pfx=", "DATA_DELIMITER": "asn"}, "AS5", ""),
    ("the default delimiters on the same reply", "rt=100.64.0.0 pfx=24 asn=AS5\n", {}, "<NONE>", ""),
    ("a variable is cut to 99 characters", "route: 100.64.0.0/24\n" + LONG_KEY + " AS9\n",
     {"DATA_DELIMITER": LONG_KEY + "TAIL" * 5}, "AS9", ""),
    ("a reply over 8191 bytes is read up to the limit only", big_reply, {}, "AS1", ""),
    ("a reply just under the limit is read whole", near_limit, {}, "AS2", ""),
    ("a reply of exactly 8192 bytes loses the piece that reaches the limit", exact_limit, {}, "AS1", ""),
    ("an empty reply", "", {}, "<NONE>", ""),
    ("an unknown service", route("100.64.0.0/24", "AS1"), {"RA_SERVICE": "nosuchservice"}, "<NONE>",
     "get_origin: getservbyname: unknown service\n"),
    ("an empty RA_SERVER", route("100.64.0.0/24", "AS1"), {"RA_SERVER": ""}, "<NONE>",
     "get_origin: localhost unknown\n"),
    ("an unknown server name", route("100.64.0.0/24", "AS1"), {"RA_SERVER": "nosuch.invalid"}, "<NONE>",
     "get_origin: localhost unknown\n"),
    ("a refused connection", route("100.64.0.0/24", "AS1"), {"RA_SERVER": "127.0.0.2"}, "<NONE>",
     "get_origin: connect: Connection refused\n"),
    ("a server name from the hosts file", route("100.64.0.0/24", "AS6"), {"RA_SERVER": "whois.test"}, "AS6", ""),
    ("a server name cut to 99 characters", route("100.64.0.0/24", "AS8"), {"RA_SERVER": LONG_SERVER + "y" * 21},
     "AS8", ""),
    ("RA_SERVICE names the whois port", route("100.64.0.0/24", "AS4"), {"RA_SERVICE": "whois"}, "AS4", ""),
    # The server on 2001:db8::43 answers what the one on 127.0.0.1 would: only the family
    # differs. (The hosts file's ::1 would read as 127.0.0.1 in an IPv4 look-up.)
    ("an IPv6 server address", route("100.64.0.0/24", "AS61"), {"RA_SERVER": SERVER6}, "AS61", ""),
    ("a server name with an IPv6 address only", route("100.64.0.0/24", "AS62"), {"RA_SERVER": "whois6.test"},
     "AS62", ""),
    ("a server name with both addresses takes the IPv4 one", route("100.64.0.0/24", "AS63"),
     {"RA_SERVER": "both.test"}, "AS63", ""),
]


def route6(prefix, origin):
    """One route6 object (RFC 4012) the way registries print it."""
    return (f"route6:         {prefix}\n"
            f"descr:          test block {prefix}\n"
            f"origin:         {origin}\n"
            f"mnt-by:         MAINT-TEST\n"
            f"source:         TEST\n\n")


# IPv6 queries: (what, address as given, query text the server must get, reply,
# variables, printed text).
CASES6 = [
    ("the longest route6 prefix that holds the address", "2001:db8:1:2::1", "2001:db8:1:2::1",
     HEADER + route6("2001:db8::/32", "AS64500") + route6("2001:db8:1::/48", "AS64501"), {}, "AS64501"),
    ("a more specific route6 beside the address is passed over", "2001:db8:1:2::2", "2001:db8:1:2::2",
     HEADER + route6("2001:db8:1:3::/64", "AS64509") + route6("2001:db8:1::/48", "AS64501")
     + route6("2001:db8::/32", "AS64500"), {}, "AS64501"),
    ("equal route6 prefixes list their origins", "2001:db8:1:2::3", "2001:db8:1:2::3",
     route6("2001:db8:1::/48", "AS7") + route6("2001:db8:1::/48", "AS3"), {}, "AS7/AS3"),
    ("the query is the address's short form", "2001:0DB8:0001:0000:0000:0000:0000:0007", "2001:db8:1::7",
     route6("2001:db8:1::/48", "AS48"), {}, "AS48"),
    ("IPv4 route objects do not count for an IPv6 address", "2001:db8:1::8", "2001:db8:1::8",
     route("100.64.0.0/24", "AS24") + route6("2001:db8::/32", "AS32"), {}, "AS32"),
    ("a reply with IPv4 route objects only", "2001:db8:1::9", "2001:db8:1::9", route("100.64.0.0/24", "AS24"), {},
     "<NONE>"),
    ("the no-entries answer", "2001:db8:1::a", "2001:db8:1::a", NO_ENTRIES, {}, "NONE"),
    ("ROUTE_DELIMITER leaves the route6 key alone", "2001:db8:1::b", "2001:db8:1::b",
     route6("2001:db8::/32", "AS32"), {"ROUTE_DELIMITER": "rt="}, "AS32"),
    ("ROUTE6_DELIMITER, PREFIX_DELIMITER and DATA_DELIMITER", "2001:db8:1::c", "2001:db8:1::c",
     "rt6=2001:db8:1:: pfx=48 asn=AS5\nrt6=2001:db8:2:: pfx=64 asn=AS6\n",
     {"ROUTE6_DELIMITER": "rt6=", "PREFIX_DELIMITER": "pfx=", "DATA_DELIMITER": "asn"}, "AS5"),
]

SERVERLESS = ("an unknown service", "an empty RA_SERVER", "an unknown server name", "a refused connection")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lookup-check", required=True)
    args = parser.parse_args()
    netns.require_root()
    netns.overall_deadline(110)
    tally = netns.Tally()

    work = tempfile.mkdtemp(prefix="hslk-whois-")
    plan, cases = {}, []
    for i, (what, reply, variables, text, err) in enumerate(CASES):
        address = f"100.64.{i // 250}.{i % 250 + 1}"
        pieces = reply if isinstance(reply, tuple) else (reply,)
        plan[address] = [base64.b64encode(piece.encode()).decode() for piece in pieces]
        cases.append((what, address, variables, text, err))
    # One process, variables changed between lookups: read afresh each time.
    fresh = "100.64.9.1"
    plan[fresh] = base64.b64encode(b"route: 100.64.9.0/24\nasn: AS6\norigin: AS5\n").decode()
    assert len({case[2] for case in CASES6}) == len(CASES6), "one reply per query text"
    for what, address, query, reply, variables, text in CASES6:
        plan[query] = base64.b64encode(reply.encode()).decode()
    plan_path = os.path.join(work, "plan.json")
    log_path = os.path.join(work, "requests.log")
    log6_path = os.path.join(work, "requests6.log")  # what the server on SERVER6 got
    with open(plan_path, "w") as f:
        json.dump(plan, f)

    def requests(path=log_path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line)["received"] for line in f]

    try:
        hosts = [("127.0.0.1", "whois.test"), ("127.0.0.1", LONG_SERVER), (SERVER6, "whois6.test"),
                 ("127.0.0.1", "both.test"), (SERVER6, "both.test")]
        with netns.ServerNamespace("whois", hosts) as ns:
            ns.start([sys.executable, os.path.join(HERE, "fixture_whois.py"), "--plan", plan_path, "--log", log_path],
                     "ready", os.path.join(work, "server.out"))
            subprocess.run(["ip", "-n", ns.name, "addr", "add", f"{SERVER6}/128", "dev", "lo", "nodad"], check=True)
            ns.start([sys.executable, os.path.join(HERE, "fixture_whois.py"), "--plan", plan_path, "--log", log6_path,
                      "--address", SERVER6], "ready", os.path.join(work, "server6.out"))
            for what, address, variables, text, err in cases:
                before, before6 = len(requests()), len(requests(log6_path))
                status, out, got_err = ns.run([args.lookup_check, "-j", "origin", address],
                                              env=netns.lookup_env(variables))
                text_line, _, json_line = out.partition("\n")
                tally.check(status == 0 and text_line == f"{address} [{text}]" and got_err == err,
                            f"{what}: [{text}]", f"status {status}, stdout {out!r}, stderr {got_err!r}")
                # The origin as the -j document writes it: a plain ASCII string that reads back.
                json_line = json_line.rstrip("\n")
                tally.check(json_line.startswith("json ") and json_line[5:].isascii() and
                            json.loads(json_line[5:]) == text, f"{what}: the -j string reads back as {text!r}",
                            f"stdout {out!r}")
                sent, sent6 = requests()[before:], requests(log6_path)[before6:]
                over_ipv6 = variables.get("RA_SERVER") in (SERVER6, "whois6.test")
                expected_sent = [] if what in SERVERLESS else [f"{address}\r\n"]
                tally.check((sent6, sent) == ((expected_sent, []) if over_ipv6 else ([], expected_sent)),
                            f"{what}: request {expected_sent} to the server on {SERVER6 if over_ipv6 else '127.0.0.1'}",
                            f"127.0.0.1 got {sent!r}, {SERVER6} got {sent6!r}")

            for what, address, query, reply, variables, text in CASES6:
                before = len(requests())
                status, out, got_err = ns.run([args.lookup_check, "origin", address], env=netns.lookup_env(variables))
                tally.check(status == 0 and out == f"{address} [{text}]\n" and got_err == "",
                            f"{what}: [{text}]", f"status {status}, stdout {out!r}, stderr {got_err!r}")
                sent = requests()[before:]
                tally.check(sent == [f"{query}\r\n"], f"{what}: request {query!r}", f"server got {sent!r}")

            # The terminator in force ends the messages.
            status, out, got_err = ns.run([args.lookup_check, "-T", "<EOL>\n", "origin", "100.64.0.1"],
                                          env=netns.lookup_env({"RA_SERVER": ""}))
            tally.check(got_err == "get_origin: localhost unknown<EOL>\n", "a message ends with the line terminator",
                        f"stderr {got_err!r}")

            # The variables are read at every lookup of one process.
            status, out, got_err = ns.run(
                [args.lookup_check, "origin", fresh, "DATA_DELIMITER=asn:", fresh, "!DATA_DELIMITER", fresh,
                 "RA_SERVER=127.0.0.2", fresh, "RA_SERVER=127.0.0.1", fresh], env=netns.lookup_env())
            expected = "".join(f"{fresh} [{t}]\n" for t in ("AS5", "AS6", "AS5", "<NONE>", "AS5"))
            tally.check(status == 0 and out == expected and got_err == "get_origin: connect: Connection refused\n",
                        "the variables are read afresh at every lookup", f"stdout {out!r}, stderr {got_err!r}")
    except netns.TestTimeout as e:
        tally.check(False, "the test finishes in time", str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
