#!/usr/bin/env python3
"""Runs one end-to-end case file against the built hopscan: builds the namespaces the case
asks for, runs hopscan inside them, compares standard output, standard error and the exit
status, and removes everything it made, also when the case fails or hopscan hangs.

Exit status: 0 pass, 1 fail, 2 bad case file or set-up failure, 77 skipped (not root)."""

import argparse
import dataclasses
import difflib
import fcntl
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import caseformat  # noqa: E402
import jsonform  # noqa: E402
from netns import Cleanup, Namespace, SetupError, kill_and_reap  # noqa: E402

SKIP = 77
DEFAULT_HOSTS = b"127.0.0.1\tlocalhost\n"
# Nothing listens on port 53 inside a fresh namespace, so a name that is not in the hosts
# file fails at once instead of after a resolver time-out.
DEFAULT_RESOLV = b"nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
EXEC_WAIT = 10.0


class Interrupted(Exception):
    pass


def on_terminate(signum, frame):
    # ctest or a user stopping the runner: unwind through the finally blocks so the
    # namespaces and children go away with us. A second signal must not cut the cleanup short.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise Interrupted(f"runner got signal {signum}")


class Stream:
    """Collects one pipe of the child in a thread, so the runner can watch stdout while
    hopscan still runs."""

    def __init__(self, pipe):
        self.data = bytearray()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        fd = pipe.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            with self.lock:
                self.data.extend(chunk)
        pipe.close()

    def snapshot(self) -> bytes:
        with self.lock:
            return bytes(self.data)


def install_binary(case, hopscan, workdir):
    """The binary to start: the build's own for root, else a copy that nobody can reach
    (dirs 755), installed setuid root or with cap_net_raw when the case asks."""
    if case.install == "plain" and case.user == "root":
        return os.path.abspath(hopscan)
    bindir = os.path.join(workdir, "bin")
    os.makedirs(bindir)
    os.chmod(workdir, 0o755)
    os.chmod(bindir, 0o755)
    copy = os.path.join(bindir, "hopscan")
    shutil.copyfile(hopscan, copy)
    os.chown(copy, 0, 0)
    # setuid and setgid root: the mode bits of 4755, 2755 (group root) and 6755
    mode = 0o755
    if case.install in ("setuid", "setuid-setcap", "setuid-setgid"):
        mode |= 0o4000
    if case.install in ("setgid-setcap", "setuid-setgid"):
        mode |= 0o2000
    os.chmod(copy, mode)
    if case.install in ("setcap", "setuid-setcap", "setgid-setcap"):
        subprocess.run(["setcap", "cap_net_raw+ep", copy], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return copy


SUID_DUMPABLE = "/proc/sys/fs/suid_dumpable"
SUID_DUMPABLE_LOCK = "/run/hopscan-e2e-suid-dumpable.lock"


def set_suid_dumpable(value, cleanup):
    """fs.suid_dumpable is the host's own, not a namespace's: set only for this case and
    put back when it ends, whatever happened. Cases that set it run one at a time (a lock),
    so none puts back a value another one set."""
    lock = open(SUID_DUMPABLE_LOCK, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    cleanup.push("suid_dumpable lock", lock.close)
    with open(SUID_DUMPABLE) as f:
        before = f.read().strip()

    def restore():
        with open(SUID_DUMPABLE, "w") as f:
            f.write(before)
    cleanup.push(f"fs.suid_dumpable={before}", restore)
    with open(SUID_DUMPABLE, "w") as f:
        f.write(str(value))


class Beside:
    """Another local user's process in hopscan's namespace (other_user.py, the script on
    standard input, so the uid need not reach the source tree); ready once it says so."""

    def __init__(self, ns, uid, words, ident, binary):
        with open(os.path.join(HERE, "other_user.py"), encoding="utf-8") as f:
            script = f.read()
        words = [w.replace("{ident}", str(ident)).replace("{hopscan}", binary) for w in words]
        self.what = f"uid {uid}: {shlex.join(words)}"
        self.proc = subprocess.Popen(
            ns.exec_prefix() + ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                                sys.executable, "-", *words],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.proc.stdin.write(script.encode())
        self.proc.stdin.close()
        self.err = Stream(self.proc.stderr)

    def wait_ready(self):
        line = self.proc.stdout.readline()
        if line != b"ready\n":
            raise SetupError(f"{self.what} did not start: {self.err.snapshot().decode(errors='replace')}")

    def kill(self):
        kill_and_reap(self.proc, grace=0.5)


def shown_anywhere(pattern, streams):
    """Whether any 4 bytes in a row of the repeated pattern show in the streams: as bytes,
    or as hex digits in either byte order (the dump prints words with the byte at the
    lowest offset least significant)."""
    cycle = pattern * 2
    for start in range(len(pattern)):
        window = cycle[start:start + 4]
        for data in streams:
            if window in data or any(form in data.lower() for form in
                                     (window.hex().encode(), window[::-1].hex().encode())):
                return window.hex()
    return None


def child_env(case):
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    if case.inject is not None and "ASAN_OPTIONS" in env:
        # LeakSanitizer cannot stop the process's threads while strace traces it.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    env.update(case.env)
    if case.stdout_to is not None:
        env["HSE2E_STDOUT"] = case.stdout_to
    return env


def read_proc_status(pid):
    with open(f"/proc/{pid}/status", encoding="latin-1") as f:
        fields = {}
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
        return fields


class Run:
    """hopscan as a child: its pid, its two streams, and the case's actions while it runs.
    With hold, the launcher waits before the exec until release() (see launch.py)."""

    def __init__(self, cmd, env, binary, hold=None):
        self.failures = []
        self.binary = binary
        self.hold = hold
        if hold is not None:
            env = {**env, "HSE2E_HOLD": hold}
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)
        self.timed_out = False
        self.exec_seen = None  # when the pid was seen running hopscan itself
        self.moments = []      # seconds after exec_seen at which each step came due
        self.racer = None

    def release(self):
        with open(self.hold, "w"):
            pass

    def start_fd_race(self):
        """The user nobody tries to take the raw sockets from before the exec to the end."""
        with open(os.path.join(HERE, "race_fds.py"), encoding="utf-8") as f:
            script = f.read()
        self.racer = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable, "-c", script,
             str(self.proc.pid)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def end_fd_race(self):
        try:
            out, err = self.racer.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            kill_and_reap(self.racer)
            self.failures.append("the descriptor race did not end with hopscan")
            return
        text = out.decode(errors="replace")
        if self.racer.returncode != 0 or not text.startswith("taken 0 "):
            self.failures.append(f"nobody took hopscan's raw sockets: {text.strip()!r} "
                                 f"(status {self.racer.returncode}, stderr {err.decode(errors='replace').strip()!r})")

    def exec_done(self, deadline):
        """Waits until the pid runs hopscan itself (the launcher chain execs in place), so a
        signal or a status read never hits the launcher."""
        want = os.path.realpath(self.binary)
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                if os.readlink(f"/proc/{self.proc.pid}/exe") == want:
                    self.exec_seen = time.monotonic()
                    return True
            except OSError:
                pass
            time.sleep(0.005)
        return False

    def perform(self, case, deadline, actions=None):
        actions = case.actions if actions is None else actions
        if not actions:
            return
        if not self.exec_done(min(deadline, time.monotonic() + EXEC_WAIT)):
            self.failures.append("hopscan ended (or never started) before the case's first "
                                 "signal or status check")
            return
        for act in actions:
            what = f"line {act.line}: {act.kind} {act.signal}".rstrip()
            if not self.wait_trigger(act, deadline, what):
                return
            self.moments.append(time.monotonic() - self.exec_seen)
            if act.kind == "signal":
                os.kill(self.proc.pid, getattr(signal, act.signal))
            elif act.kind == "fd-theft":
                self.check_fds_kept(what)
            else:
                self.check_status(case)

    def wait_trigger(self, act, deadline, what):
        until = time.monotonic() + act.delay
        while True:
            now = time.monotonic()
            if act.when is None and now >= until:
                return True
            if act.when is not None and act.when.search(self.out.snapshot().decode("latin-1")):
                return True
            if self.proc.poll() is not None:
                self.failures.append(f"{what}: hopscan ended before this step was due")
                return False
            if now >= deadline:
                self.failures.append(f"{what}: still waiting when the case timed out")
                return False
            time.sleep(0.005)

    def check_status(self, case):
        # Read again for up to a second until every field matches: a State of S
        # (asleep in its wait) is only true from moment to moment, and hopscan may
        # still be on its way into the wait when the step comes due.
        give_up = time.monotonic() + 1.0
        while True:
            try:
                fields = read_proc_status(self.proc.pid)
            except OSError as e:
                self.failures.append(f"/proc/{self.proc.pid}/status: {e.strerror}")
                return
            problems = []
            for name, regex in case.proc_status:
                value = fields.get(name)
                if value is None:
                    problems.append(f"/proc/pid/status has no {name} line")
                elif not regex.fullmatch(value):
                    problems.append(f"/proc/pid/status {name}: {value!r} does not match /{regex.pattern}/")
            if not problems:
                return
            if time.monotonic() >= give_up or self.proc.poll() is not None:
                self.failures += problems
                return
            time.sleep(0.005)

    def check_fds_kept(self, what):
        """The user nobody, who owns hopscan once it has given up its privilege, tries to
        take the two raw sockets: each attempt must fail with EPERM, and /proc/<pid>/fd
        must belong to root. The script comes on standard input: nobody may not be able to
        reach the source tree."""
        with open(os.path.join(HERE, "take_fds.py"), encoding="utf-8") as f:
            script = f.read()
        taker = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             sys.executable, "-", str(self.proc.pid)],
            input=script, capture_output=True, text=True, timeout=30)
        want = "fd 3: EPERM\nfd 4: EPERM\nowner 0\n"
        if taker.returncode != 0 or taker.stdout != want:
            self.failures.append(f"{what}: nobody's attempt on the sockets gave {taker.stdout!r} "
                                 f"(status {taker.returncode}, stderr {taker.stderr.strip()!r}), "
                                 f"expected {want!r}")

    def finish(self, deadline, gone=None):
        """Waits for hopscan to end. gone() names a helper that died under it (the
        simulator); then hopscan is stopped at once instead of waiting for the time-out."""
        while self.proc.poll() is None:
            if time.monotonic() >= deadline:
                self.timed_out = True
                break
            if gone is not None and gone():
                self.failures.append(f"{gone()} ended while hopscan ran; hopscan was stopped")
                break
            time.sleep(0.01)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.out.thread.join(timeout=5)
        self.err.thread.join(timeout=5)

    def kill(self):
        kill_and_reap(self.proc, grace=0.5)


def visible(data: bytes):
    """Lines with their ends shown, so a missing or extra newline stands out in a diff."""
    lines = data.decode("latin-1").splitlines(keepends=True)
    return [repr(l) + "\n" for l in lines]


def describe_mismatch(name, want, got):
    out = [f"{name} differs:"]
    if want.regex is None:
        diff = difflib.unified_diff(visible(want.text), visible(got),
                                    f"expected {name}", f"actual {name}", lineterm="\n")
        out.extend(l.rstrip("\n") for l in diff)
    else:
        out.append(f"  expected to match (pattern, {{{{...}}}} are regexes):")
        out.extend("    " + l.rstrip("\n") for l in visible(want.text))
        out.append(f"  actual:")
        out.extend("    " + l.rstrip("\n") for l in visible(got))
        if not got:
            out.append("    (empty)")
    return out


def status_text(code):
    if code is None:
        return "none"
    if code < 0:
        return f"killed by {signal.Signals(-code).name}"
    return str(code)


def check_record(case, sim):
    problems = []
    if not case.record and case.record_lines is None:
        return problems
    lines = sim.recorded_lines()
    if lines is None:
        return ["the simulator wrote no probe record"]
    if case.record_lines is not None and len(lines) != case.record_lines:
        problems.append(f"probe record has {len(lines)} lines, expected {case.record_lines}")
    for n, regex in enumerate(case.record):
        if n >= len(lines):
            problems.append(f"probe record line {n + 1} missing (want /{regex.pattern}/)")
        elif not regex.search(lines[n]):
            problems.append(f"probe record line {n + 1}: {lines[n]!r} does not match "
                            f"/{regex.pattern}/")
    if problems:
        problems.append("probe record:")
        problems.extend(f"  {l}" for l in lines)
    return problems


def compare_run(run, want, timeout, label=None):
    """What a finished run did that want (the case, or its second run) does not allow:
    a time-out, the failures of its steps, its exit status, its two streams. Each line
    of a second run starts with its label."""
    named = (lambda text: text) if label is None else (lambda text: f"{label}: {text}")
    report = [named(f"hopscan still ran after {timeout:g} s and was killed")] if run.timed_out else []
    report += [named(f) for f in run.failures]
    out, err = run.out.snapshot(), run.err.snapshot()
    if run.proc.returncode != want.status:
        report.append(named(f"exit status: expected {status_text(want.status)}, "
                            f"got {status_text(run.proc.returncode)}"))
    if not want.stdout.matches(out):
        report.extend(describe_mismatch(named("stdout"), want.stdout, out))
    if not want.stderr.matches(err):
        report.extend(describe_mismatch(named("stderr"), want.stderr, err))
    return report


def with_option(case, option):
    """The case run with option in front of its arguments (and of a second run's): the same
    status, the same standard output, the same standard error apart from the verbose dump."""
    def tolerant(want):
        return dataclasses.replace(want, dump_allowed=True)
    again = dataclasses.replace(case, args=[option, *case.args], stderr=tolerant(case.stderr))
    if case.then is not None:
        again.then = dataclasses.replace(case.then, args=[option, *case.then.args],
                                         stderr=tolerant(case.then.stderr))
    return again


# The signals that end a -j run through its document: SIGTERM, SIGHUP and a second SIGINT
# (a first one is always taken by the handler).
DOCUMENT_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def compare_json_run(run, case, timeout):
    """What a finished run with -j did that the case does not allow: everything but
    standard output as for the text form; standard output one valid document that stands
    for the expected hop lines once the banner is out, else exactly what the text form
    writes (the usage text, or nothing)."""
    label = "with -j"
    report = [f"{label}: hopscan still ran after {timeout:g} s and was killed"] if run.timed_out else []
    report += [f"{label}: {f}" for f in run.failures]
    out, err = run.out.snapshot(), run.err.snapshot()
    status = run.proc.returncode
    if status != case.status:
        report.append(f"{label}: exit status: expected {status_text(case.status)}, got {status_text(status)}")
    if not case.stderr.matches(err):
        report.extend(describe_mismatch(f"{label}: stderr", case.stderr, err))
    banner = b"hopscan to " in case.stderr.text
    if case.stdout_to is not None:
        # Standard output is /dev/full or closed: nothing of it reaches the runner.
        if out:
            report.extend(describe_mismatch(f"{label}: stdout", caseformat.Output(b""), out))
    elif banner and case.status >= 0:
        if status == case.status:
            report += jsonform.check(out, case, status, label,
                                     lambda name, want, got: describe_mismatch(name, want, got))
    elif case.status < 0 and banner and -case.status in DOCUMENT_SIGNALS:
        # The signal's flag ends the trace: the document of what was traced, then the
        # end by that signal; its status is the one a shell shows.
        if status == case.status:
            report += jsonform.check(out, case, 128 - case.status, label,
                                     lambda name, want, got: describe_mismatch(name, want, got))
    elif case.status < 0:
        if out:
            report.extend(describe_mismatch(f"{label}: stdout of a run ended by a signal",
                                            caseformat.Output(b""), out))
    elif not case.stdout.matches(out):
        report.extend(describe_mismatch(f"{label}: stdout before the banner", case.stdout, out))
    return report


# A step that waited for text comes this much later than that text came in the first run:
# the text marks the start of a phase (a hop's wait) that lasts far longer, and the margin
# leaves room for the load on the machine between the step before and this one.
REPLAY_MARGIN = 0.05


def replayed(actions, moments):
    """The steps as they came in an earlier run, each after the same time from the step
    before: a step that waited for text on standard output cannot wait for it with -j,
    which writes nothing there before the end, and the probes and their timing are the same
    with and without -j."""
    steps = []
    for i, a in enumerate(actions):
        gap = moments[i] - (moments[i - 1] if i else 0.0)
        if a.when is not None:
            a = dataclasses.replace(a, when=None, delay=gap + REPLAY_MARGIN)
        steps.append(a)
    return steps


def run_case(case, hopscan, netsim, moments=None):
    """One run of the case (and its second run). Returns the failures and the moments of
    its steps. With moments (those of the run without -j) the first run has -j in front of
    its arguments, its steps come at those moments, and its document is compared instead
    of its hop lines."""
    with_json = moments is not None
    cleanup = Cleanup()
    report = []
    sim = None
    run = None
    try:
        workdir = tempfile.mkdtemp(prefix="hse2e-")
        cleanup.push(workdir, lambda: shutil.rmtree(workdir))

        chain = None
        if case.setup == "routers":
            from routers import RouterChain
            chain = RouterChain(case, cleanup)
            ns = chain.source
        else:
            ns = Namespace("sim" if case.setup == "sim" else "host", cleanup)
            for _, setting in case.sysctls:
                ns.sysctl(setting)
        for cidr in case.addrs:
            ns.ip("addr", "add", cidr, "dev", "lo")
        ns.set_etc_files({**case.etc_files,
                          "hosts": case.hosts if case.hosts is not None else DEFAULT_HOSTS,
                          "resolv.conf": case.resolv_conf if case.resolv_conf is not None
                          else DEFAULT_RESOLV})
        if case.setup == "sim":
            from sim import Simulator
            sim = Simulator(netsim, ns, workdir, case, cleanup)
        if case.whois is not None:
            from whois import WhoisServer
            WhoisServer(ns, workdir, case.whois, cleanup)

        binary = install_binary(case, hopscan, workdir)

        def command(args):
            cmd = ns.exec_prefix()
            if case.inject is not None:
                cmd += ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"inject={case.inject}"]
            if case.hostname is not None:
                cmd += ["unshare", "--uts"]
            return cmd + [sys.executable, os.path.join(HERE, "launch.py"), case.hostname or "",
                          "" if case.user == "root" else case.user, case.argv0, binary, *args]

        if case.suid_dumpable is not None:
            set_suid_dumpable(case.suid_dumpable, cleanup)
        deadline = time.monotonic() + case.timeout
        hold = os.path.join(workdir, "go") if case.beside else None
        run = Run(command((["-j"] if with_json else []) + case.args), child_env(case), binary, hold)
        cleanup.push("hopscan", run.kill)
        if case.fd_race:
            run.start_fd_race()
            cleanup.push("descriptor race", lambda: kill_and_reap(run.racer, grace=0.5))
        if hold is not None:
            # The launcher execs in place: the pid is hopscan's, and so is the identifier
            # it derives from it, which the other users' processes may try to take.
            ident = (run.proc.pid & 0xffff) | 0x8000
            others = []
            for uid, words in case.beside:
                other = Beside(ns, uid, words, ident, binary)
                cleanup.push(other.what, other.kill)
                others.append(other)
            for other in others:
                other.wait_ready()
            beside_report = others
            time.sleep(0.2)  # their first datagrams are under way before hopscan starts
            run.release()
        gone = None
        if sim is not None:
            def gone():
                code = sim.proc.poll()
                return None if code is None else f"the path simulator (status {status_text(code)})"
        run.perform(case, deadline, replayed(case.actions, moments) if with_json else None)
        run.finish(deadline, gone)
        if run.racer is not None:
            run.end_fd_race()
        later = None
        if case.then is not None:
            # Same namespaces, same binary, a time-out of its own; no signals or status reads.
            later = Run(command(case.then.args), child_env(case), binary)
            cleanup.push("second hopscan", later.kill)
            later.finish(time.monotonic() + case.timeout, gone)
        if sim is not None:
            if sim.proc.poll() is not None and not any("path simulator" in f for f in run.failures):
                report.append(f"the path simulator ended by itself with status "
                              f"{status_text(sim.proc.returncode)} while hopscan ran")
            sim.stop()
            report.extend(check_record(case, sim))

        if chain is not None:
            from routers import half_open_connections
            for node in case.no_half_open:
                left = half_open_connections(chain.nodes[node])
                if left:
                    report.append(f"{node} holds connections that are not closed after the run: {left}")

        if with_json:
            report = compare_json_run(run, case, case.timeout) + report
        else:
            report = compare_run(run, case, case.timeout) + report
        if report and case.beside:
            for other in beside_report:
                report.append(f"{other.what}: {other.err.snapshot().decode(errors='replace').strip() or '(no messages)'}")
        if case.never_shows is not None:
            seen = shown_anywhere(case.never_shows, [run.out.snapshot(), run.err.snapshot()])
            if seen is not None:
                report.append(f"another user's bytes {seen} show in hopscan's output")
        if later is not None:
            report += compare_run(later, case.then, case.timeout,
                                  f"second run ({shlex.join(case.then.args)})")
        if report and sim is not None:
            report.append("path simulator messages:")
            report.extend("  " + l for l in sim.messages().splitlines())
        return report, run.moments
    finally:
        errors = cleanup.run()
        if errors:
            print("\n".join(errors), file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description="Run one hopscan end-to-end case.")
    ap.add_argument("--hopscan", required=True, help="the hopscan binary to test")
    ap.add_argument("--netsim", default="", help="the path simulator binary (sim cases)")
    ap.add_argument("case", help="the .case file")
    a = ap.parse_args()

    if os.geteuid() != 0:
        print("end-to-end tests need root (network namespaces, raw sockets); skipped")
        return SKIP
    try:
        case = caseformat.load(a.case)
    except caseformat.CaseError as e:
        print(f"bad case: {e}", file=sys.stderr)
        return 2
    if not os.access(a.hopscan, os.X_OK):
        print(f"no hopscan binary at {a.hopscan}", file=sys.stderr)
        return 2

    signal.signal(signal.SIGTERM, on_terminate)
    signal.signal(signal.SIGINT, on_terminate)
    command = shlex.join([case.argv0, *case.args])
    try:
        report, moments = run_case(case, a.hopscan, a.netsim)
        # A first run whose steps did not all come has failed already.
        if case.runs_with_json() and len(moments) == len(case.actions):
            report += run_case(case, a.hopscan, a.netsim, moments)[0]
        if case.also_with is not None:
            # Afresh: new namespaces and a new simulator, whose per-probe lists start over.
            again = with_option(case, case.also_with)
            report += [f"with {case.also_with} ({shlex.join([case.argv0, *again.args])}): {line}"
                       for line in run_case(again, a.hopscan, a.netsim)[0]]
    except SetupError as e:
        print(f"ERROR {a.case}: {e}", file=sys.stderr)
        return 2
    except Interrupted as e:
        print(f"ERROR {a.case}: {e}", file=sys.stderr)
        return 2
    if report:
        print(f"FAIL {a.case}\ncommand: {command}  (setup {case.setup}, user {case.user}, "
              f"install {case.install})")
        print("\n".join(report))
        return 1
    print(f"PASS {a.case}: {command}" + ("  (and with -j)" if case.runs_with_json() else "")
          + (f"  (and with {case.also_with})" if case.also_with is not None else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
