"""A host without IPv6: the socket call for the ICMPv6 receive socket (the third socket call)
or for the IPv6 send socket (the fourth) fails with EAFNOSUPPORT, injected with strace. An
IPv4 trace runs exactly as before; an IPv6 trace ends with the system error printer's line
and status 5, before the banner. The same for the raw TCP sockets of -k (the fifth and the
sixth call): only a -k run of the socket's family needs it. In a namespace of its own whose destinations, 198.18.0.1
and 2001:db8::1, sit on its loopback."""

import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultnet  # noqa: E402
from faultnet import netns  # noqa: E402

# (what, which socket call fails, destination, status, stderr, stdout prefix)
CASES = [
    ("IPv4 with no ICMPv6 socket", 3, "198.18.0.1", 0,
     "hopscan to 198.18.0.1 (198.18.0.1), 1 hops max, 52 byte packets\n", " 1  198.18.0.1  "),
    ("IPv4 with no IPv6 send socket", 4, "198.18.0.1", 0,
     "hopscan to 198.18.0.1 (198.18.0.1), 1 hops max, 52 byte packets\n", " 1  198.18.0.1  "),
    ("IPv6 with no ICMPv6 socket", 3, "2001:db8::1", 5,
     "hopscan: icmp6 socket: Address family not supported by protocol\n", ""),
    ("IPv6 with no IPv6 send socket", 4, "2001:db8::1", 5,
     "hopscan: raw6 socket: Address family not supported by protocol\n", ""),
    ("IPv6 with both", 0, "2001:db8::1", 0,
     "hopscan to 2001:db8::1 (2001:db8::1), 1 hops max, 72 byte packets\n", " 1  2001:db8::1  "),
    # The raw TCP sockets of -k come next, the IPv4 one (fifth) and the IPv6 one (sixth):
    # a run without -k only closes them, a -k run of their family needs its own.
    ("IPv4 with no raw TCP socket", 5, "198.18.0.1", 0,
     "hopscan to 198.18.0.1 (198.18.0.1), 1 hops max, 52 byte packets\n", " 1  198.18.0.1  "),
    ("-k with no raw TCP socket", 5, "-k 443 198.18.0.1", 5,
     "hopscan: tcp socket: Address family not supported by protocol\n", ""),
    ("-k with no raw IPv6 TCP socket", 6, "-k 443 198.18.0.1", 0,
     "hopscan to 198.18.0.1 (198.18.0.1), 1 hops max, 44 byte packets\n", " 1  198.18.0.1  "),
    ("-k over IPv6 with no raw IPv6 TCP socket", 6, "-k 443 2001:db8::1", 5,
     "hopscan: tcp6 socket: Address family not supported by protocol\n", ""),
    ("-k over IPv6 with both", 0, "-k 443 2001:db8::1", 0,
     "hopscan to 2001:db8::1 (2001:db8::1), 1 hops max, 64 byte packets\n", " 1  2001:db8::1  "),
]


def main():
    parser = argparse.ArgumentParser()
    faultnet.common_arguments(parser)
    args = parser.parse_args()
    netns.require_root()
    if shutil.which("strace") is None:
        print("strace is not installed; skipped")
        return netns.SKIP
    netns.overall_deadline(100)
    tally = netns.Tally()
    env = faultnet.base_env()
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    binary = os.path.realpath(args.hopscan)
    try:
        with netns.ServerNamespace("nosock6") as ns:
            for cidr in ("198.18.0.1/32", "2001:db8::1/128"):
                subprocess.run(ns.command(["ip", "addr", "add", cidr, "dev", "lo"]), check=True, timeout=20)
            for what, call, destination, want_status, want_err, want_out in CASES:
                inject = f"inject=socket:error=EAFNOSUPPORT:when={call}" if call else "inject=none"
                command = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=socket"]
                if call:
                    command += ["-e", inject]
                status, out, err = ns.run([*command, binary, "-n", "-q", "1", "-m", "1", *destination.split()],
                                          env=env)
                ok = status == want_status and err == want_err and out.startswith(want_out)
                if not want_out:
                    ok = ok and out == ""
                tally.check(ok, f"{what}: status {want_status}, {want_err.strip()!r}",
                            f"status {status}, stderr {err!r}, stdout {out!r}")
    except (netns.TestTimeout, RuntimeError, OSError, subprocess.SubprocessError) as e:
        tally.check(False, "the namespace is made and the test finishes in time", str(e))
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
