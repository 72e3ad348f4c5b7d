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


# ---- A load-balanced path ----------------------------------------------------------

class EcmpDiamond:
    """Real Linux routers in a diamond, one namespace each, the first of which balances
    the destination over two equal-cost next hops by a hash of addresses, protocol and
    ports (fib_multipath_hash_policy=1):

        src --link0-- r1 ==a== ra --c-- join --link5-- dst
                         ==b== rb --d--

    Links: link0 198.18.0.0/24 (src .1, r1 .2), a 198.18.1.0/24 (r1 .1, ra .2),
    b 198.18.2.0/24 (r1 .1, rb .2), c 198.18.3.0/24 (ra .1, join .2), d 198.18.4.0/24
    (rb .1, join .2), link5 198.18.5.0/24 (join .1, dst .2). So hop 1 is 198.18.0.2,
    hop 2 is 198.18.1.2 (branch a) or 198.18.2.2 (branch b), hop 3 is 198.18.3.2 or
    198.18.4.2 (join answers from the interface a probe came in on), and dst is
    198.18.5.2. Everything goes back to src through ra.

    The diamond forwards IPv6 too, balanced the same way (the IPv6 hash policy 1): link k
    of the list above (link0, a, b, c, d, link5 = 0 to 5) is 2001:db8:0:k::/64 with the
    same ends ::1 and ::2, so hop 2 is 2001:db8:0:1::2 or 2001:db8:0:2::2 and dst is
    2001:db8:0:5::2; join answers over IPv6 from 2001:db8:0:3::2 whichever way a probe
    came. Addresses are nodad.

    ICMP limits are lifted in every node (rate limit and the namespace's global budget),
    so many runs in a row are all answered."""

    BRANCHES = {"a": ("198.18.1.2", "198.18.3.2", "2001:db8:0:1::2"),
                "b": ("198.18.2.2", "198.18.4.2", "2001:db8:0:2::2")}
    DESTINATION = "198.18.5.2"
    DESTINATION6 = "2001:db8:0:5::2"

    def __init__(self, cleanup: Cleanup):
        names = ["src", "r1", "ra", "rb", "join", "dst"]
        self.nodes = {name: Namespace(name, cleanup) for name in names}
        n = self.nodes
        links = [  # (west node, west device, west address, east node, east device, east address)
            ("src", "east", "198.18.0.1", "r1", "west", "198.18.0.2"),
            ("r1", "to-a", "198.18.1.1", "ra", "west", "198.18.1.2"),
            ("r1", "to-b", "198.18.2.1", "rb", "west", "198.18.2.2"),
            ("ra", "east", "198.18.3.1", "join", "from-a", "198.18.3.2"),
            ("rb", "east", "198.18.4.1", "join", "from-b", "198.18.4.2"),
            ("join", "east", "198.18.5.1", "dst", "west", "198.18.5.2"),
        ]
        for ns in n.values():
            ns.sysctl("net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")
        for k, (west, wdev, waddr, east, edev, eaddr) in enumerate(links):
            n[west].ip("link", "add", "name", wdev, "type", "veth", "peer", "name", edev, "netns", n[east].name)
            for node, dev, addr, end in ((west, wdev, waddr, 1), (east, edev, eaddr, 2)):
                n[node].ip("addr", "add", f"{addr}/24", "dev", dev)
                n[node].ip("addr", "add", f"2001:db8:0:{k}::{end}/64", "dev", dev, "nodad")
                n[node].ip("link", "set", dev, "up")
        for name, ns in n.items():
            router = name not in ("src", "dst")
            settings = [f"net.ipv4.ip_forward={1 if router else 0}",
                        "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0",
                        "net.ipv4.icmp_msgs_per_sec=100000", "net.ipv4.icmp_msgs_burst=100000",
                        f"net.ipv6.conf.all.forwarding={1 if router else 0}", "net.ipv6.icmp.ratelimit=0"]
            if name == "r1":
                settings += ["net.ipv4.fib_multipath_hash_policy=1", "net.ipv6.fib_multipath_hash_policy=1"]
            if name == "join":
                settings.append("net.ipv4.icmp_errors_use_inbound_ifaddr=1")
            ns.sysctl(*settings)
        n["src"].ip("route", "add", "default", "via", "198.18.0.2")
        n["r1"].ip("route", "add", "default", "nexthop", "via", "198.18.1.2", "nexthop", "via", "198.18.2.2")
        n["ra"].ip("route", "add", "198.18.0.0/24", "via", "198.18.1.1")
        n["ra"].ip("route", "add", "default", "via", "198.18.3.2")
        n["rb"].ip("route", "add", "198.18.0.0/24", "via", "198.18.2.1")
        n["rb"].ip("route", "add", "default", "via", "198.18.4.2")
        n["join"].ip("route", "add", "default", "via", "198.18.3.1")
        n["dst"].ip("route", "add", "default", "via", "198.18.5.1")
        n["src"].ip("-6", "route", "add", "default", "via", "2001:db8::2")
        n["r1"].ip("-6", "route", "add", "default", "nexthop", "via", "2001:db8:0:1::2", "dev", "to-a",
                   "nexthop", "via", "2001:db8:0:2::2", "dev", "to-b")
        n["ra"].ip("-6", "route", "add", "2001:db8::/64", "via", "2001:db8:0:1::1")
        n["ra"].ip("-6", "route", "add", "default", "via", "2001:db8:0:3::2")
        n["rb"].ip("-6", "route", "add", "2001:db8::/64", "via", "2001:db8:0:2::1")
        n["rb"].ip("-6", "route", "add", "default", "via", "2001:db8:0:4::2")
        n["join"].ip("-6", "route", "add", "default", "via", "2001:db8:0:3::1")
        n["dst"].ip("-6", "route", "add", "default", "via", "2001:db8:0:5::1")

    def balance_echo_requests(self):
        """Makes r1 spread ICMP as many routers do and Linux's multipath hash does not (it
        leaves ICMP's first four bytes out): an nftables rule marks each ICMP datagram (and
        each ICMPv6 echo request) from src by a hash of its addresses and its type, code
        and checksum, and the mark chooses the branch. Replies towards src are not marked
        and take the main table. ICMPv6 neighbour discovery keeps to the main table."""
        r1 = self.nodes["r1"]
        ruleset = (
            "table ip balance {\n"
            "  chain prerouting {\n"
            "    type filter hook prerouting priority mangle; policy accept;\n"
            '    iifname "west" ip protocol icmp meta mark set jhash ip saddr . ip daddr . @th,0,32 mod 2 offset 1\n'
            "  }\n"
            "}\n"
            "table ip6 balance {\n"
            "  chain prerouting {\n"
            "    type filter hook prerouting priority mangle; policy accept;\n"
            '    iifname "west" meta l4proto ipv6-icmp icmpv6 type echo-request '
            "meta mark set jhash ip6 saddr . ip6 daddr . @th,0,32 mod 2 offset 1\n"
            "  }\n"
            "}\n")
        run(r1.exec_prefix() + ["nft", "-f", "-"], "nft in r1", input=ruleset.encode())
        for mark, via, via6 in ((1, "198.18.1.2", "2001:db8:0:1::2"), (2, "198.18.2.2", "2001:db8:0:2::2")):
            r1.ip("rule", "add", "fwmark", str(mark), "table", str(100 + mark))
            r1.ip("route", "add", "default", "via", via, "table", str(100 + mark))
            r1.ip("-6", "rule", "add", "fwmark", str(mark), "table", str(100 + mark))
            r1.ip("-6", "route", "add", "default", "via", via6, "table", str(100 + mark))

    @property
    def source(self):
        return self.nodes["src"]

    @classmethod
    def branch_of(cls, address):
        """The branch ("a" or "b") whose router answered from address; None for others."""
        for branch, addresses in cls.BRANCHES.items():
            if address in addresses:
                return branch
        return None
