"""Network namespaces for one case: unique names, commands inside them, and a cleanup
that undoes everything in reverse order even when the case failed half way."""

import itertools
import os
import shutil
import subprocess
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
