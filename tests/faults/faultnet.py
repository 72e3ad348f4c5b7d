"""Shared pieces of the fault tests: a server namespace (ServerNamespace of tests/e2e/netns.py)
with the path simulator on a TUN device in it, and hopscan run inside it as a child whose
standard output is read as it comes, each piece with the time it arrived.

Everything started here is a child of the test and is stopped, and the namespace with its
/etc/netns directory removed, when the `with` block is left, whatever happened.
"""

import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "e2e"))
sys.path.insert(0, os.path.join(TESTS, "lookups"))  # nsd.py and the fixture servers

import netns  # noqa: E402  (tests/e2e/netns.py)

SKIP = netns.SKIP
LOOKUPS = os.path.join(TESTS, "lookups")
LAUNCH = os.path.join(TESTS, "e2e", "launch.py")
SIM_DEVICE = "sim0"
LOCAL_ADDR = "198.18.0.1/32"
READY_TIMEOUT = 10.0


def base_env(extra=None):
    """hopscan's environment: PATH, the sanitizer options of the caller, and RA_SERVER set
    to the namespace's loopback so that no test can ever reach the default whois host."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "RA_SERVER": "127.0.0.1"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra or {})
    return env


class SimNamespace(netns.ServerNamespace):
    """A lookup-test namespace (lo up, its own hosts and resolv.conf) that also holds the
    path simulator: 198.18.0.1 on sim0, 198.18.0.0/15 apart from it routed into sim0."""

    def __init__(self, tag, netsim, scenario, workdir, hosts=(), resolv=None, routes=("198.19.0.0/16",),
                 sim_args=()):
        super().__init__(tag, hosts, **({} if resolv is None else {"resolv": resolv}))
        self.sim_args = list(sim_args)
        self.netsim = netsim
        self.workdir = workdir
        self.scenario_text = scenario
        self.routes = list(routes)
        self.record = os.path.join(workdir, "record")
        self.sim = None

    def __enter__(self):
        super().__enter__()
        try:
            scenario = os.path.join(self.workdir, "path.scn")
            with open(scenario, "w") as f:
                f.write(self.scenario_text)
            ready = os.path.join(self.workdir, "ready")
            log = open(os.path.join(self.workdir, "netsim.log"), "wb")
            try:
                self.sim = subprocess.Popen(
                    self.command([self.netsim, "--dev", SIM_DEVICE, "--scenario", scenario,
                                  "--record", self.record, "--ready", ready, *self.sim_args]),
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            finally:
                log.close()
            self.processes.append(self.sim)
            deadline = time.monotonic() + READY_TIMEOUT
            while True:
                if self.sim.poll() is not None:
                    raise RuntimeError(f"netsim ended with status {self.sim.returncode}: {self.sim_messages()}")
                if os.path.exists(ready):
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError(f"netsim not ready: {self.sim_messages()}")
                time.sleep(0.02)
            self.ip("addr", "add", LOCAL_ADDR, "dev", SIM_DEVICE)
            for route in self.routes:
                self.ip("route", "add", route, "dev", SIM_DEVICE)
        except BaseException:
            self.close()
            raise
        return self

    def ip(self, *words):
        subprocess.run(["ip", "-n", self.name, *words], check=True, timeout=20,
                       stdout=subprocess.DEVNULL)

    def sysctl(self, setting):
        subprocess.run(self.command(["sysctl", "-q", "-w", setting]), check=True, timeout=20)

    def sim_messages(self):
        try:
            with open(os.path.join(self.workdir, "netsim.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def recorded(self):
        """The probe record: (monotonic seconds, hex) per probe the simulator read."""
        lines = []
        try:
            with open(self.record) as f:
                for line in f:
                    micros, hexdata = line.split()
                    lines.append((int(micros) / 1e6, hexdata))
        except FileNotFoundError:
            pass
        return lines

    def icmp_in(self):
        """The namespace's count of ICMP datagrams received (Icmp InMsgs of /proc/net/snmp)."""
        out = subprocess.run(self.command(["cat", "/proc/net/snmp"]), capture_output=True, text=True,
                             timeout=20, check=True).stdout.splitlines()
        names = next(l for l in out if l.startswith("Icmp:")).split()
        values = [l for l in out if l.startswith("Icmp:")][1].split()
        return int(values[names.index("InMsgs")])


class Hopscan:
    """hopscan started inside a namespace. stdout is read as it comes: `pieces` holds
    (monotonic time, bytes) for every read, so the moment each result appeared is known."""

    def __init__(self, ns, binary, args, env=None, hostname="tracer", stdout=subprocess.PIPE, block_sigint=False):
        self.binary = os.path.realpath(binary)
        # unshare --uts with a host name without a dot: no local domain cuts a reverse name.
        cmd = ns.command(["unshare", "--uts", sys.executable, LAUNCH, hostname, "", "hopscan",
                          self.binary, *args])
        self.started = time.monotonic()
        # block_sigint: started as by a parent that blocks SIGINT; the mask is inherited
        # through every exec of the launch chain.
        block = (lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})) if block_sigint else None
        self.proc = subprocess.Popen(cmd, env=base_env(env), stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=subprocess.PIPE, start_new_session=True, preexec_fn=block)
        self.pieces = []
        self.err = bytearray()
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._read_err, daemon=True)]
        if stdout == subprocess.PIPE:
            self.threads.append(threading.Thread(target=self._read_out, daemon=True))
        for t in self.threads:
            t.start()

    def _read_out(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            with self.lock:
                self.pieces.append((time.monotonic(), chunk))

    def _read_err(self):
        fd = self.proc.stderr.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            with self.lock:
                self.err.extend(chunk)

    def out(self):
        with self.lock:
            return b"".join(c for _, c in self.pieces).decode("latin-1")

    def errtext(self):
        with self.lock:
            return bytes(self.err).decode("latin-1")

    def running_hopscan(self, timeout=10.0):
        """Waits until the pid runs hopscan itself (the launcher chain execs in place)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                if os.readlink(f"/proc/{self.proc.pid}/exe") == self.binary:
                    return True
            except OSError:
                pass
            time.sleep(0.005)
        return False

    def wait_output(self, text, timeout):
        """Waits until stdout holds text; returns False when it does not come in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.out():
                return True
            if self.proc.poll() is not None:
                return text in self.out()
            time.sleep(0.005)
        return False

    def interrupt(self):
        os.kill(self.proc.pid, 2)

    def cpu_seconds(self):
        """User plus system time the process has used so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def status_field(self, name):
        """A field of /proc/<pid>/status, such as State or SigBlk."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split(":", 1)[1].strip()
        return ""

    def state(self):
        return self.status_field("State")

    def finish(self, timeout):
        """Waits for the end; kills it after timeout. Returns the status (None: killed here)."""
        try:
            self.proc.wait(timeout=timeout)
            status = self.proc.returncode
        except subprocess.TimeoutExpired:
            self.kill()
            status = None
        for t in self.threads:
            t.join(timeout=5)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def status_text(status):
    if status is None:
        return "still running, killed by the test"
    if status < 0:
        return f"killed by signal {-status}"
    return f"status {status}"


def common_arguments(parser):
    parser.add_argument("--hopscan", required=True)
    parser.add_argument("--netsim", required=True)
