"""A process ID whose identifier, (pid AND 0xffff) OR 0x8000, is a destination port of the
run's own UDP probes. The identifier is held by a UDP socket bound to it, and a probe to
one of this host's addresses goes to the socket bound to its destination port: were that
the holding socket, the probe would draw no port unreachable. So a run to this host must
answer every probe whatever its process ID. The process ID is set through ns_last_pid in
a PID namespace of the test's own, in a network namespace whose destinations, 198.18.0.1
and 2001:db8::1, sit on its loopback."""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultnet  # noqa: E402
from faultnet import netns  # noqa: E402

BASE_PORT = 33434

# (what, the identifier the process ID gives, hopscan's arguments, the hop line's start,
# the number of times it must show)
CASES = [
    ("-F, IPv4: every probe goes to the base port", BASE_PORT, ["-F", "-q", "1", "-m", "3", "198.18.0.1"],
     " 1  198.18.0.1  ", 1),
    ("-F, IPv6", BASE_PORT, ["-F", "-q", "1", "-m", "3", "2001:db8::1"], " 1  2001:db8::1  ", 1),
    ("the first probe's port", BASE_PORT + 1, ["-q", "3", "-m", "1", "198.18.0.1"], " 1  198.18.0.1  ", 3),
    ("the second probe's port, IPv6", BASE_PORT + 2, ["-q", "3", "-m", "1", "2001:db8::1"], " 1  2001:db8::1  ", 3),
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
    try:
        with netns.ServerNamespace("identport") as ns:
            for cidr in ("198.18.0.1/32", "2001:db8::1/128 nodad"):
                subprocess.run(ns.command(["ip", "addr", "add", *cidr.split()[:1], "dev", "lo", *cidr.split()[1:]]),
                               check=True, timeout=20)
            for what, ident, hop_args, line, answers in CASES:
                pid = ident & 0x7fff  # in a fresh PID namespace, so far below any wrap
                # The shell forks hopscan as a background job, so the job takes the next
                # process ID after the one written; it tells which it got.
                script = (f'echo {pid - 1} > /proc/sys/kernel/ns_last_pid; "$@" & echo "pid $!" >&2; '
                          'wait $!')
                command = ["unshare", "--fork", "--pid", "--mount-proc", "sh", "-c", script, "sh",
                           binary, "-n", "-w", "1", *hop_args]
                status, out, err = ns.run(command, env=env)
                got_pid = err.startswith(f"pid {pid}\n")
                shown = out.count("ms") if out.startswith(line) else 0
                tally.check(got_pid and status == 0 and shown == answers,
                            f"{what}: identifier {ident}, {answers} answer(s) at hop 1",
                            f"status {status}, stdout {out!r}, stderr {err!r}")
    except (netns.TestTimeout, RuntimeError, OSError, subprocess.SubprocessError) as e:
        tally.check(False, "the namespace is made and the test finishes in time", str(e))
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
