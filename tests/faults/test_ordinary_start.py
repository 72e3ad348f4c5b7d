"""Start-up of an ordinary user's run (uid 65534, a plain copy, no capability): the usage
text and every option error come as they come for root, a trace goes on with ordinary
sockets, and what needs raw sockets is refused before any probe with one line and status
5. ICMP echo needs ICMP datagram sockets, which net.ipv4.ping_group_range opens or closes,
per namespace: each case sets it inside the test's namespace. The destinations,
198.18.0.1 and 2001:db8::1, sit on the namespace's loopback."""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultnet  # noqa: E402
from faultnet import netns  # noqa: E402

CLOSED, OPEN = "1 0", "0 2147483647"
REMEDY = "run as root or install with cap_net_raw\n"
BANNER = "hopscan to 198.18.0.1 (198.18.0.1), 1 hops max, {} byte packets\n"
BANNER6 = "hopscan to 2001:db8::1 (2001:db8::1), 1 hops max, {} byte packets\n"
ECHO_REFUSED = ("hopscan: -I icmp needs ICMP datagram sockets, which net.ipv4.ping_group_range closes "
                "to this user: " + REMEDY)

# (what, ping_group_range, arguments, status, stderr, what stdout starts with)
CASES = [
    ("-h gives the usage text", CLOSED, "-h", 1, "", "3.1.7 "),
    ("an option error", CLOSED, "-m 300 198.18.0.1", 1, "in the real world, max ttl must be <256\n", ""),
    ("a bad flag on a switch", CLOSED, "-q", 154, "bad flags on that switch!\n", ""),
    ("UDP traces", CLOSED, "198.18.0.1", 0, BANNER.format(52), " 1  198.18.0.1  "),
    ("UDP over IPv6 traces", CLOSED, "2001:db8::1", 0, BANNER6.format(72), " 1  2001:db8::1  "),
    ("-r and -t trace", CLOSED, "-r -t 16 198.18.0.1", 0, BANNER.format(52), " 1  198.18.0.1  "),
    ("another protocol", CLOSED, "-I 47 198.18.0.1", 5, "hopscan: -I 47 needs raw sockets: " + REMEDY, ""),
    ("TCP without -k is a bare header", CLOSED, "-I tcp 198.18.0.1", 5,
     "hopscan: -I 6 needs raw sockets: " + REMEDY, ""),
    ("-g", CLOSED, "-g 198.18.0.1 198.18.0.1", 5, "hopscan: -g needs raw sockets: " + REMEDY, ""),
    ("-D", CLOSED, "-D 198.18.0.1", 5, "hopscan: -D needs raw sockets: " + REMEDY, ""),
    ("-d", CLOSED, "-d 198.18.0.1", 5, "hopscan: -d needs CAP_NET_ADMIN: run as root\n", ""),
    ("-k with -M", CLOSED, "-k 443 -M 198.18.0.1", 5, "hopscan: -M with -k needs raw sockets: " + REMEDY, ""),
    ("-k with a packet length", CLOSED, "-k 443 198.18.0.1 60", 5,
     "hopscan: a packet length with -k needs raw sockets: " + REMEDY, ""),
    ("-k traces", CLOSED, "-k 443 198.18.0.1", 0, BANNER.format(44), " 1  198.18.0.1  "),
    ("echo where ping sockets are closed", CLOSED, "-I icmp 198.18.0.1", 5, ECHO_REFUSED, ""),
    ("echo over IPv6 where they are closed", CLOSED, "-I icmp 2001:db8::1", 5, ECHO_REFUSED, ""),
    ("echo where they are open", OPEN, "-I icmp 198.18.0.1", 0, BANNER.format(28), " 1  198.18.0.1  "),
    ("echo over IPv6 where they are open", OPEN, "-I icmp 2001:db8::1", 0, BANNER6.format(48), " 1  2001:db8::1  "),
]


def main():
    parser = argparse.ArgumentParser()
    faultnet.common_arguments(parser)
    args = parser.parse_args()
    netns.require_root()
    netns.overall_deadline(100)
    tally = netns.Tally()
    env = faultnet.base_env()
    binary = os.path.realpath(args.hopscan)
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    try:
        with netns.ServerNamespace("ordinary") as ns:
            for cidr in ("198.18.0.1/32", "2001:db8::1/128"):
                subprocess.run(ns.command(["ip", "addr", "add", cidr, "dev", "lo"]), check=True, timeout=20)
            for what, ping_range, arguments, want_status, want_err, want_out in CASES:
                subprocess.run(ns.command(["sysctl", "-qw", f"net.ipv4.ping_group_range={ping_range}"]),
                               check=True, timeout=20)
                status, out, err = ns.run([*nobody, binary, "-n", "-q", "1", "-m", "1", "-w", "1",
                                           *arguments.split()], env=env)
                ok = status == want_status and err == want_err and out.startswith(want_out)
                if not want_out:
                    ok = ok and out == ""
                tally.check(ok, f"{what}: status {want_status}, {want_err.strip()!r}",
                            f"status {status}, stderr {err!r}, stdout {out[:200]!r}")
    except (netns.TestTimeout, RuntimeError, OSError, subprocess.SubprocessError) as e:
        tally.check(False, "the namespace is made and the test finishes in time", str(e))
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
