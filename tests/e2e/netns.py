"""Network namespaces of the tests: unique names, commands inside them, and a cleanup
that undoes everything in reverse order even when the test failed half way.

Namespace and Cleanup serve the end-to-end runner, the benchmarks and the install checks.
ServerNamespace builds on them for the lookup and fault tests: a namespace with its own
resolv.conf and hosts, servers started inside it, and everything removed on leaving its
`with` block; require_root, overall_deadline, Tally and lookup_env go with it.
"""

import itertools
import os
import shutil
import signal
import subprocess
import sys
import time

_counter = itertools.count()


class SetupError(Exception):
    """The test machinery could not build what the case asks for."""


def unique_name(role: str) -> str:
    # pid and counter keep parallel ctest runs apart; the role tells a leftover's purpose.
    return f"hse2e-{os.getpid()}-{next(_counter)}-{role}"


def run(cmd, what=None, input=None):
    """Runs a set-up command; a failure stops the case with the command and its message."""
    p = subprocess.run(cmd, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=None if input is not None else subprocess.DEVNULL, timeout=30)
    if p.returncode != 0:
        raise SetupError(f"{what or 'set-up'} failed: {' '.join(cmd)}: "
                         f"{(p.stderr or p.stdout).decode(errors='replace').strip()}")
    return p.stdout


class Cleanup:
    """Undo steps, run last-in first-out; each step runs even when an earlier one failed."""

    def __init__(self):
        self.steps = []

    def push(self, what, fn):
        self.steps.append((what, fn))

    def run(self):
        errors = []
        while self.steps:
            what, fn = self.steps.pop()
            try:
                fn()
            except Exception as e:  # keep going: the rest must still be removed
                errors.append(f"cleanup of {what}: {e}")
        return errors


def kill_and_reap(proc, grace=3.0):
    """Ends one child we started, by its own pid: SIGTERM, then SIGKILL after the grace time."""
    if proc.poll() is not None:
        return
    try:
        proc.terminate()
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
    except ProcessLookupError:
        pass


class Namespace:
    """One network namespace with lo up and ICMP errors unlimited (the kernel's default
    rate limit would turn the later probes of a hop into time-outs)."""

    def __init__(self, role: str, cleanup: Cleanup):
        self.name = unique_name(role)
        self.cleanup = cleanup
        self.etc_dir = None
        run(["ip", "netns", "add", self.name], "creating namespace")
        cleanup.push(f"namespace {self.name}", self._delete)
        self.ip("link", "set", "lo", "up")
        self.sysctl("net.ipv4.icmp_ratelimit=0")

    def _delete(self):
        run(["ip", "netns", "del", self.name], "deleting namespace")

    def ip(self, *words):
        return run(["ip", "-n", self.name, *words], f"ip in {self.name}")

    def sysctl(self, *settings):
        # Inside the namespace only: net.* sysctls written here are the namespace's own.
        return run(["ip", "netns", "exec", self.name, "sysctl", "-q", "-w", *settings],
                   f"sysctl in {self.name}")

    def exec_prefix(self):
        return ["ip", "netns", "exec", self.name]

    def set_etc_files(self, files: dict):
        """Files that `ip netns exec` mounts over their namesakes in /etc (hosts, resolv.conf)."""
        base = "/etc/netns"
        path = os.path.join(base, self.name)
        for attempt in range(50):
            try:
                os.makedirs(path, mode=0o755)
                break
            except FileNotFoundError:
                # another case removed the empty /etc/netns between our two mkdirs
                time.sleep(0.01)
        else:
            raise SetupError(f"cannot create {path}")
        self.etc_dir = path
        self.cleanup.push(f"{path}", self._remove_etc)
        for fname, data in files.items():
            with open(os.path.join(path, fname), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(path, fname), 0o644)

    def _remove_etc(self):
        shutil.rmtree(self.etc_dir)
        try:
            os.rmdir("/etc/netns")   # only when no other case still uses it
        except OSError:
            pass


# ---- Lookup and fault tests -------------------------------------------------------

SKIP = 77
PROCESS_TIMEOUT = 30  # seconds for one run of a command inside the namespace
READY_TIMEOUT = 15  # seconds for a server to say it is listening
DEFAULT_RESOLV = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"


class TestTimeout(Exception):
    pass


def require_root():
    """Exits with the skip status when the test cannot make namespaces."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("skipped: needs root and iproute2", flush=True)
        sys.exit(SKIP)


def overall_deadline(seconds):
    """Raises TestTimeout in the main thread after seconds, so the finally blocks
    still clean up before the test runner's own limit would kill the script."""

    def on_alarm(signum, frame):
        raise TestTimeout(f"test took longer than {seconds} s")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(seconds)


class ServerNamespace:
    """One namespace (a Namespace: lo up, ICMP errors unlimited) whose resolv.conf and
    hosts are the test's own, with the servers started in it. Leaving the `with` block
    stops the servers, removes the /etc/netns files and deletes the namespace, whatever
    happened. Set-up failures come out as RuntimeError.

    The namespace holds only its loopback interface unless a test adds more, so the
    lookups under test talk to 127.0.0.1 (and 127.0.0.2 for a second server or a
    refused connection) inside it."""

    def __init__(self, tag, hosts=(), resolv=DEFAULT_RESOLV):
        self.tag = tag
        self.hosts = list(hosts)
        self.resolv = resolv
        self.cleanup = None
        self.namespace = None
        self.name = None
        self.etc = None
        self.processes = []

    def __enter__(self):
        self.cleanup = Cleanup()
        try:
            self.namespace = Namespace(self.tag, self.cleanup)
            self.name = self.namespace.name
            hosts = "127.0.0.1 localhost\n" + "".join(f"{address} {name}\n" for address, name in self.hosts)
            # ip netns exec bind-mounts these over /etc/resolv.conf and /etc/hosts.
            self.namespace.set_etc_files({"resolv.conf": self.resolv.encode(), "hosts": hosts.encode()})
            self.etc = self.namespace.etc_dir
        except SetupError as e:
            self.close()
            raise RuntimeError(str(e)) from e
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def command(self, args):
        return ["ip", "netns", "exec", self.name] + list(args)

    def run(self, args, env=None, timeout=PROCESS_TIMEOUT):
        """Runs args inside the namespace; returns (status, stdout, stderr) as text.
        A run that exceeds timeout is killed and reported with status None."""
        try:
            done = subprocess.run(self.command(args), env=env, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode(errors="replace")
            err = (e.stderr or b"").decode(errors="replace")
            return None, out, err + f"[killed after {timeout} s]"
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

    def start(self, args, ready_text, log_path):
        """Starts a server inside the namespace with its output in log_path, and
        waits until the log shows ready_text."""
        log = open(log_path, "wb")
        try:
            proc = subprocess.Popen(self.command(args), stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            log.close()
        self.processes.append(proc)
        deadline = time.monotonic() + READY_TIMEOUT
        while True:
            with open(log_path, "rb") as f:
                seen = f.read()
            if ready_text.encode() in seen:
                return proc
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError(f"server {args[0]} did not start: {seen.decode(errors='replace')}")
            time.sleep(0.05)

    def stop(self, proc):
        """Stops one server started here: its own process group, SIGTERM, then SIGKILL."""
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(timeout=5)

    def close(self):
        # Every child in processes (the servers, and what a subclass adds) is stopped
        # before the namespace it runs in goes away.
        for proc in reversed(self.processes):
            try:
                self.stop(proc)
            except Exception as e:  # keep cleaning up
                print(f"cleanup: {e}", file=sys.stderr)
        self.processes = []
        if self.cleanup is not None:
            for error in self.cleanup.run():
                print(f"cleanup: {error}", file=sys.stderr)


class Tally:
    """Counts checks and prints the closing line the test runner reads."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            print(f"ok   {what}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {what}\n     {detail}", flush=True)

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        return 0 if self.failed == 0 and self.passed > 0 else 1


def lookup_env(extra=None):
    """The environment for lookup_check: the caller's without any whois variables,
    with RA_SERVER always set so the public default host is never asked."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("RA_SERVER", "RA_SERVICE", "ROUTE_DELIMITER", "ROUTE6_DELIMITER", "PREFIX_DELIMITER",
                        "DATA_DELIMITER")}
    env["RA_SERVER"] = "127.0.0.1"
    env.update(extra or {})
    return env
