"""Round-trip times from the kernel's stamps, and what stands in where there are none.

1. Under 20,000 foreign ICMP datagrams a second, each time of a -u trace lies within a
   tight range of the delay the simulator really injected (its reply record: the probe's
   read, the reply's write). The simulator busy-polls, so its own wake-up stays out.
2. With the transmit stamp refused (a preloaded seam refuses SO_TIMESTAMPING), and with
   every stamp refused, the clock read right before the send and after the read stand
   in: the times are still sane, sequential and parallel.
3. An installed copy (cap_net_raw, and setuid root) run by uid 65534 still gets its
   filter and its stamps, although it drops every capability after opening its sockets:
   the sockets, taken from the running process with pidfd_getfd, show them. With -v the
   filter stays (such a caller's dump shows only errors about its own probes); root's
   -v run has none, its dump sees everything.
4. Started with 1100 descriptors open, so that its sockets lie above FD_SETSIZE, hopscan
   traces a simulated path exactly.
"""

import argparse
import ctypes
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultnet  # noqa: E402
from faultnet import netns  # noqa: E402

TIME = re.compile(r"  ([0-9]+\.[0-9]+) ms")
DELAY_MS = 10.0
# Reported minus injected, in ms. A kernel stamp is taken before the simulator reads the
# probe and after it writes the reply, so the error is never negative (the microseconds
# are cut on both sides); the upper bound leaves room for a loaded machine.
EARLIEST = -0.005
LATEST_EACH = 5.0
LATEST_MEDIAN = 0.5
FALLBACK_LATEST_EACH = 20.0

SOL_SOCKET = 1
SO_TIMESTAMP, SO_TIMESTAMPNS, SO_GET_FILTER, SO_TIMESTAMPING, SO_PROTOCOL = 29, 35, 26, 37, 38
# SOF_TIMESTAMPING_TX_SCHED | SOFTWARE | OPT_ID | OPT_TSONLY
TRANSMIT_FLAGS = 0x100 | 0x10 | 0x80 | 0x800

libc = ctypes.CDLL(None, use_errno=True)


def times_of(out):
    return [float(t) for t in TIME.findall(out)]


def injected_ms(path):
    """Per reply the simulator wrote, in order: write time minus its probe's read time, ms."""
    with open(path) as f:
        return [(int(w) - int(r)) / 1e6 for r, w, _ in (line.split() for line in f if line.strip())]


def stop_sim(ns):
    ns.sim.terminate()
    ns.sim.wait(timeout=10)


def seam_env(seam, refuse, log):
    env = {"LD_PRELOAD": seam, "HOPSCAN_REFUSE_OPTIONS": refuse, "HOPSCAN_REFUSE_LOG": log}
    # The sanitizer runtime wants to come first; the seam only wraps setsockopt.
    asan = os.environ.get("ASAN_OPTIONS")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


def traced_errors(tally, label, args, work, extra_env=None, flood=20000, argv=None):
    """One trace against the busy simulator; returns reported - injected per probe (ms)."""
    sub = os.path.join(work, label.replace(" ", "-").replace(",", ""))
    os.makedirs(sub)
    replies = os.path.join(sub, "replies")
    scenario = (f"flood {flood}\n" if flood else "") + \
        f"hop 1 198.19.1.1 delay={DELAY_MS:g}\ndest 198.19.2.1 delay={DELAY_MS:g}\n"
    argv = argv or ["-n", "-u", "-q", "10", "-m", "2", "198.19.2.1"]
    with faultnet.SimNamespace("stmp", args.netsim, scenario, sub,
                               sim_args=["--busy-poll", "--reply-record", replies]) as ns:
        if flood:
            time.sleep(0.2)  # the flood runs before the trace starts
        run = faultnet.Hopscan(ns, args.hopscan, argv, env=extra_env)
        status = run.finish(timeout=30)
        stop_sim(ns)
        injected = injected_ms(replies)
    out = run.out()
    reported = times_of(out)
    if "-P" in argv:
        # Collection stops early once the destination answered, so not every reply is
        # printed; each printed time is held against the scenario's delay.
        tally.check(status == 0 and re.fullmatch(r" 1  198\.19\.1\.1(  [0-9.]+ ms){3}\n"
                                                 r" 2  198\.19\.2\.1(  [0-9.]+ ms)+( \*)*\n", out) is not None,
                    f"{label}: both hops answered, status 0",
                    f"{faultnet.status_text(status)}, stdout {out!r}, stderr {run.errtext()!r}")
        return [r - DELAY_MS for r in reported]
    tally.check(status == 0 and len(reported) == len(injected) > 0,
                f"{label}: every probe answered, status 0",
                f"{faultnet.status_text(status)}, {len(reported)} times for {len(injected)} replies, "
                f"stdout {out!r}, stderr {run.errtext()!r}")
    if len(reported) != len(injected):
        return []
    return [r - i for r, i in zip(reported, injected)]


def report(label, errors):
    if errors:
        print(f"     {label}: reported - injected, us: median {statistics.median(errors) * 1000:.1f}, "
              f"min {min(errors) * 1000:.1f}, max {max(errors) * 1000:.1f}", flush=True)


def flood_accuracy(tally, args, work):
    errors = traced_errors(tally, "kernel stamps under the flood", args, work)
    report("kernel stamps under the flood", errors)
    if errors:
        tally.check(min(errors) >= EARLIEST and max(errors) <= LATEST_EACH,
                    f"under the flood every time lies within {EARLIEST * 1000:.0f} us to {LATEST_EACH:g} ms "
                    "of the injected delay", f"{[round(e, 3) for e in errors]}")
        tally.check(statistics.median(errors) <= LATEST_MEDIAN,
                    f"under the flood the median error is at most {LATEST_MEDIAN * 1000:.0f} us",
                    f"{statistics.median(errors) * 1000:.1f} us")


def fallbacks(tally, args, work):
    for refuse, label in (("SO_TIMESTAMPING", "transmit stamp refused"),
                          ("SO_TIMESTAMPING,SO_TIMESTAMPNS,SO_TIMESTAMP", "every stamp refused")):
        for argv in (None, ["-P", "-n", "-u", "-m", "2", "198.19.2.1"]):
            mode = "parallel" if argv else "sequential"
            log = os.path.join(work, f"seam-{mode}-{len(refuse)}.log")
            errors = traced_errors(tally, f"{label}, {mode}", args, work, seam_env(args.seam, refuse, log),
                                   flood=0, argv=argv)
            try:
                with open(log) as f:
                    refused = sorted(set(f.read().split()))
            except FileNotFoundError:
                refused = []
            tally.check(refused == sorted(refuse.split(",")), f"{label}, {mode}: the seam refused the options",
                        f"refused {refused}")
            report(f"{label}, {mode}", errors)
            if errors:
                tally.check(min(errors) >= EARLIEST and max(errors) <= FALLBACK_LATEST_EACH,
                            f"{label}, {mode}: each time lies within {FALLBACK_LATEST_EACH:g} ms above the "
                            "injected delay, never below it", f"{[round(e, 3) for e in errors]}")


def taken_socket(pid, fd):
    """A socket object on a duplicate of descriptor fd of process pid."""
    pidfd = os.pidfd_open(pid)
    try:
        libc.syscall.restype = ctypes.c_long
        dup = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
        if dup < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
    finally:
        os.close(pidfd)
    return socket.socket(fileno=dup)


def socket_options(pid):
    """{protocol: (SO_TIMESTAMPNS, SO_TIMESTAMPING flags, filter instructions)} of pid's raw sockets."""
    found = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                continue
            s = taken_socket(pid, int(name))
        except OSError:
            continue
        with s:
            protocol = s.getsockopt(SOL_SOCKET, SO_PROTOCOL)
            found[protocol] = (s.getsockopt(SOL_SOCKET, SO_TIMESTAMPNS), s.getsockopt(SOL_SOCKET, SO_TIMESTAMPING),
                               len(s.getsockopt(SOL_SOCKET, SO_GET_FILTER, 1024)), int(name))
    return found


def nobody_copy(args, work, mode):
    """A copy of hopscan that nobody can run: cap_net_raw+ep, or setuid root."""
    top = tempfile.mkdtemp(prefix=f"hsstamp-{mode}-", dir=work)
    binary = os.path.join(top, "hopscan")
    shutil.copy(args.hopscan, binary)
    if mode == "setcap":
        subprocess.run(["setcap", "cap_net_raw+ep", binary], check=True)
    else:
        os.chmod(binary, 0o4755)
    for path in (work, top):
        os.chmod(path, 0o755)
    return binary


def started(ns, command):
    proc = subprocess.Popen(ns.command(command), env=faultnet.base_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    banner = proc.stderr.readline().decode("latin-1")  # printed once the sockets are set up
    return proc, banner


def installed_copies(tally, args, work):
    scenario = "hop 1 198.19.1.1 delay=1\nhop 2 *\ndest 198.19.3.1\n"
    trace = ["-n", "-q", "1", "-w", "3", "-m", "2", "198.19.3.1"]
    as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    sub = os.path.join(work, "installed")
    os.makedirs(sub)
    with faultnet.SimNamespace("stin", args.netsim, scenario, sub) as ns:
        for mode in ("setcap", "setuid", "root"):
            binary = args.hopscan if mode == "root" else nobody_copy(args, work, mode)
            caller = [] if mode == "root" else as_nobody
            for verbose in (False, True):
                label = ("the build run by root" if mode == "root" else f"{mode} copy run by nobody") + \
                    (" with -v" if verbose else "")
                proc, banner = started(ns, [*caller, binary, *(["-v"] if verbose else []), *trace])
                try:
                    options = socket_options(proc.pid) if proc.poll() is None else {}
                finally:
                    proc.kill()
                    proc.communicate(timeout=10)
                icmp, raw = options.get(1), options.get(255)
                tally.check(banner.startswith("hopscan to 198.19.3.1") and icmp is not None and raw is not None,
                            f"{label}: both sockets found while it waits", f"banner {banner!r}, {options}")
                if icmp is None or raw is None:
                    continue
                tally.check(icmp[0] == 1, f"{label}: arrival stamps on", f"SO_TIMESTAMPNS {icmp[0]}")
                tally.check(raw[1] == TRANSMIT_FLAGS, f"{label}: transmit stamps on",
                            f"SO_TIMESTAMPING {raw[1]:#x}")
                # The dump of a caller who is not root shows only errors about its own
                # probes: with -v too the filter keeps every other datagram in the kernel.
                if verbose and mode == "root":
                    tally.check(icmp[2] == 0, f"{label}: no filter, the dump sees everything",
                                f"{icmp[2]} instructions")
                else:
                    tally.check(icmp[2] > 0, f"{label}: the filter is attached", f"{icmp[2]} instructions")


def high_descriptors(tally, args, work):
    scenario = "hop 1 198.19.1.1 delay=1\nhop 2 198.19.2.1 delay=300\ndest 198.19.3.1 delay=1\n"

    # Run through a small launcher that raises the limit, fills descriptors 0 to 1099
    # with inheritable ones and execs hopscan, which then opens its sockets at 1100 and 1101.
    launcher = ("import os, resource, sys\n"
                "resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))\n"
                "while True:\n"
                "    fd = os.open('/dev/null', os.O_RDONLY)\n"
                "    os.set_inheritable(fd, True)\n"
                "    if fd >= 1099: break\n"
                "os.execv(sys.argv[1], sys.argv[1:])\n")

    sub = os.path.join(work, "fds")
    os.makedirs(sub)
    with faultnet.SimNamespace("stfd", args.netsim, scenario, sub) as ns:
        proc, banner = started(ns, [sys.executable, "-c", launcher, args.hopscan, "-n", "-q", "2", "198.19.3.1"])
        try:
            sockets = [int(n) for n in os.listdir(f"/proc/{proc.pid}/fd")
                       if os.readlink(f"/proc/{proc.pid}/fd/{n}").startswith("socket:")]
        except OSError:
            sockets = []
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
    out, err = out.decode("latin-1"), err.decode("latin-1")
    # The two raw sockets and the one that holds the probe identifier.
    tally.check(len(sockets) == 3 and min(sockets) >= 1100, "every socket lies above FD_SETSIZE",
                f"socket descriptors {sockets}")
    tally.check(proc.returncode == 0 and re.fullmatch(
        r" 1  198\.19\.1\.1  [0-9]+ ms  [0-9]+ ms\n 2  198\.19\.2\.1  [0-9]{3,} ms  [0-9]{3,} ms\n"
        r" 3  198\.19\.3\.1  [0-9]+ ms  [0-9]+ ms\n", out) is not None and
        banner == "hopscan to 198.19.3.1 (198.19.3.1), 64 hops max, 52 byte packets\n" and
        "Sanitizer" not in err and "runtime error" not in err,
        "with 1100 descriptors open the trace is exact", f"status {proc.returncode}, stdout {out!r}, "
        f"stderr {banner + err!r}")


def main():
    parser = argparse.ArgumentParser()
    faultnet.common_arguments(parser)
    parser.add_argument("--seam", required=True, help="refuse_sockopt.so")
    args = parser.parse_args()
    netns.require_root()
    netns.overall_deadline(150)
    tally = netns.Tally()
    work = tempfile.mkdtemp(prefix="hsflt-st-")
    try:
        flood_accuracy(tally, args, work)
        fallbacks(tally, args, work)
        installed_copies(tally, args, work)
        high_descriptors(tally, args, work)
    except (netns.TestTimeout, RuntimeError, OSError) as e:
        tally.check(False, "the test ran to its end", repr(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
