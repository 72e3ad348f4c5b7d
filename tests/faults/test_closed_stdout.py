"""hopscan ... | head -1: once head has exited, the next flush of standard output writes
into a pipe without reader, SIGPIPE's default action ends hopscan, and the rest of the
trace is never probed. Measured: how long after head's exit hopscan ends."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultnet  # noqa: E402
from faultnet import netns  # noqa: E402

# 30 answering hops of 60 ms: the whole trace would take about 5.4 s.
LONG_PATH = "hop 1-29 198.19.1.1 delay=60\ndest 198.19.30.1 delay=60\n"
# Hop 2 silent: the next flush after hop 1's line is hop 2's first " *", -w seconds later.
SILENT_PATH = "hop 1 198.19.1.1 delay=60\nhop 2-29 *\ndest 198.19.30.1 delay=60\n"
FIRST_LINE = re.compile(r" 1  198\.19\.1\.1  [0-9]+ ms  [0-9]+ ms  [0-9]+ ms\n")


def piped_run(ns, binary, args):
    """hopscan | head -1 inside the namespace; returns (head's output, hopscan's status,
    seconds from head's exit to hopscan's end, hopscan's stderr)."""
    hop = subprocess.Popen(ns.command([os.path.realpath(binary), *args]), env=faultnet.base_env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           start_new_session=True)
    try:
        head = subprocess.Popen(["head", "-1"], stdin=hop.stdout, stdout=subprocess.PIPE)
        hop.stdout.close()  # head holds the only reading end now
        first = head.stdout.read()
        head.wait(timeout=20)
        head_done = time.monotonic()
        try:
            hop.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        ended = time.monotonic() - head_done if hop.poll() is not None else None
        err = hop.stderr.read().decode("latin-1") if hop.poll() is not None else ""
        return first.decode("latin-1"), hop.returncode, ended, err
    finally:
        if hop.poll() is None:
            hop.kill()
            hop.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    faultnet.common_arguments(parser)
    args = parser.parse_args()
    netns.require_root()
    netns.overall_deadline(100)
    tally = netns.Tally()
    work = tempfile.mkdtemp(prefix="hsflt-so-")
    banner = "hopscan to 198.19.30.1 (198.19.30.1), 64 hops max, 52 byte packets\n"
    try:
        for what, scenario, wait, bound, most_probes in [
            ("answering hops", LONG_PATH, 3, 1.0, 4),
            ("hop 2 silent, -w 2", SILENT_PATH, 2, 2.0 + 1.0, 4),
        ]:
            sub = os.path.join(work, str(wait))
            os.makedirs(sub)
            with faultnet.SimNamespace("pipe", args.netsim, scenario, sub) as ns:
                first, status, ended, err = piped_run(ns, args.hopscan, ["-n", "-w", str(wait), "198.19.30.1"])
                probes = len(ns.recorded())
            tally.check(FIRST_LINE.fullmatch(first) is not None, f"{what}: head prints hop 1's line",
                        f"head printed {first!r}")
            tally.check(status == -signal.SIGPIPE and err == banner,
                        f"{what}: hopscan is ended by SIGPIPE, nothing else on stderr",
                        f"{faultnet.status_text(status)}, stderr {err!r}")
            shown = "never" if ended is None else f"{ended:.3f} s"
            print(f"     {what}: hopscan ended {shown} after head exited; {probes} probes sent", flush=True)
            tally.check(ended is not None and ended < bound,
                        f"{what}: hopscan ends within {bound:g} s of head's exit", f"ended {shown} after it")
            tally.check(probes <= most_probes, f"{what}: at most {most_probes} probes, the rest is never sent",
                        f"{probes} probes")
    except (netns.TestTimeout, RuntimeError, OSError) as e:
        tally.check(False, "the simulator runs and the test finishes in time", str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
