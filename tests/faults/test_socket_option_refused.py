"""A socket option of the send socket that the system refuses ends hopscan with the
system error printer's line for that option and status 6, before the banner. The refusal
is injected with strace into the N-th setsockopt call, in a namespace of its own whose
destination, 198.18.0.1, sits on its loopback."""

import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultnet  # noqa: E402
from faultnet import netns  # noqa: E402

# (what, options, which setsockopt call is refused, the message)
CASES = [
    ("SO_SNDBUF, the first option", [], 1, "hopscan: SO_SNDBUF: Operation not permitted\n"),
    ("IP_HDRINCL, the second", [], 2, "hopscan: IP_HDRINCL: Operation not permitted\n"),
    ("IP_MTU_DISCOVER, the third", [], 3, "hopscan: IP_MTU_DISCOVER: Operation not permitted\n"),
    ("SO_DEBUG with -d", ["-d"], 4, "hopscan: SO_DEBUG: Operation not permitted\n"),
    ("SO_DONTROUTE with -r", ["-r"], 4, "hopscan: SO_DONTROUTE: Operation not permitted\n"),
    ("SO_DONTROUTE after SO_DEBUG with -d -r", ["-d", "-r"], 5, "hopscan: SO_DONTROUTE: Operation not permitted\n"),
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
    # LeakSanitizer cannot run under a tracer; the leak checks are the other tests' business.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    binary = os.path.realpath(args.hopscan)
    try:
        with netns.ServerNamespace("sockopt") as ns:
            subprocess.run(ns.command(["ip", "addr", "add", "198.18.0.1/32", "dev", "lo"]), check=True, timeout=20)
            for what, options, call, message in CASES:
                status, out, err = ns.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=setsockopt",
                                           "-e", f"inject=setsockopt:error=EPERM:when={call}",
                                           binary, "-n", "-q", "1", "-m", "1", *options, "198.18.0.1"], env=env)
                tally.check(status == 6 and err == message and out == "",
                            f"{what}: its message and status 6, no banner",
                            f"status {status}, stderr {err!r}, stdout {out!r}")
            # Without a refusal the same command line traces: the injection is what fails it.
            status, out, err = ns.run([binary, "-n", "-q", "1", "-m", "1", "198.18.0.1"], env=faultnet.base_env())
            tally.check(status == 0 and out.startswith(" 1  198.18.0.1  "), "without a refusal the trace runs",
                        f"status {status}, stdout {out!r}, stderr {err!r}")
    except (netns.TestTimeout, RuntimeError, OSError, subprocess.SubprocessError) as e:
        tally.check(False, "the namespace is made and the test finishes in time", str(e))
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
