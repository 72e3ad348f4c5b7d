"""A network namespace of one test, with its own resolv.conf and hosts, and the
servers started inside it. Everything is removed again on leaving, whatever happened.

The namespace holds only its loopback interface, so nothing a test does can reach
another host: the lookups under test talk to 127.0.0.1 (and 127.0.0.2 for a refused
connection) inside it.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77
PROCESS_TIMEOUT = 30  # seconds for one lookup_check run
READY_TIMEOUT = 15  # seconds for a server to say it is listening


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


class Namespace:
    def __init__(self, tag, hosts=()):
        self.name = f"hslk-{tag}-{os.getpid()}"
        self.etc = f"/etc/netns/{self.name}"
        self.hosts = list(hosts)
        self.processes = []

    def __enter__(self):
        try:
            subprocess.run(["ip", "netns", "add", self.name], check=True, timeout=20)
            subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True, timeout=20)
            for _ in range(50):
                try:
                    os.makedirs(self.etc, exist_ok=True)
                    break
                except FileNotFoundError:
                    # a parallel test removed the empty /etc/netns between the two mkdirs
                    time.sleep(0.01)
            # ip netns exec bind-mounts these over /etc/resolv.conf and /etc/hosts.
            with open(f"{self.etc}/resolv.conf", "w") as f:
                f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
            with open(f"{self.etc}/hosts", "w") as f:
                f.write("127.0.0.1 localhost\n")
                for address, name in self.hosts:
                    f.write(f"{address} {name}\n")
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
        for proc in self.processes:
            try:
                self.stop(proc)
            except Exception as e:  # keep cleaning up
                print(f"cleanup: {e}", file=sys.stderr)
        self.processes = []
        subprocess.run(["ip", "netns", "del", self.name], stderr=subprocess.DEVNULL, timeout=20)
        shutil.rmtree(self.etc, ignore_errors=True)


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
           if k not in ("RA_SERVER", "RA_SERVICE", "ROUTE_DELIMITER", "PREFIX_DELIMITER", "DATA_DELIMITER")}
    env["RA_SERVER"] = "127.0.0.1"
    env.update(extra or {})
    return env
