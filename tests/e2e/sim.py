"""The path simulator inside the case's namespace: start it on a TUN device, wait until it
serves, route the simulated path (198.19.0.0/16, and 2001:db8:1::/48 for IPv6) through it,
and stop it afterwards."""

import os
import subprocess
import time

from netns import SetupError, kill_and_reap, run

DEVICE = "sim0"
LOCAL_ADDR = "198.18.0.1/32"     # hopscan's own address in every simulated case
PATH_NET = "198.19.0.0/16"
LOCAL_ADDR6 = "2001:db8::1/128"  # and over IPv6
PATH_NET6 = "2001:db8:1::/48"
READY_TIMEOUT = 10.0


class Simulator:
    def __init__(self, netsim, ns, workdir, case, cleanup):
        self.record = os.path.join(workdir, "record")
        self.ready = os.path.join(workdir, "ready")
        self.log = os.path.join(workdir, "netsim.stderr")
        if case.scenario_path is not None:
            self.scenario = case.scenario_path
        else:
            # Named after the case, so the simulator's "FILE:LINE" messages point the reader to it.
            self.scenario = os.path.join(workdir, os.path.basename(case.path) + ".scenario")
            with open(self.scenario, "wb") as f:
                f.write(case.scenario_text)
        mtu = case.sim_mtu
        cmd = [*ns.exec_prefix(), netsim, "--dev", DEVICE, "--scenario", self.scenario,
               "--record", self.record, "--ready", self.ready]
        if mtu is not None:
            cmd += ["--mtu", str(mtu)]
        cmd += list(getattr(case, "sim_args", ()))
        if not os.access(netsim, os.X_OK):
            raise SetupError(f"no simulator at {netsim} (is it built?)")
        self.log_file = open(self.log, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log_file,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        cleanup.push("path simulator", self.stop)
        self._wait_ready()
        ns.ip("addr", "add", LOCAL_ADDR, "dev", DEVICE)
        ns.ip("route", "add", PATH_NET, "dev", DEVICE)
        if mtu is None or mtu >= 1280:  # a narrower device has no IPv6 (RFC 8200)
            ns.ip("addr", "add", LOCAL_ADDR6, "dev", DEVICE, "nodad")
            ns.ip("-6", "route", "add", PATH_NET6, "dev", DEVICE)
        if getattr(case, "qdisc", None):
            run(["tc", "-n", ns.name, "qdisc", "add", "dev", DEVICE, "root", *case.qdisc], "adding the qdisc")

    def _wait_ready(self):
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SetupError(f"path simulator ended with status {self.proc.returncode} "
                                 f"before it was ready:\n{self.messages()}")
            try:
                with open(self.ready, "rb") as f:
                    if f.read().strip() == b"ready":
                        return
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        raise SetupError(f"path simulator not ready after {READY_TIMEOUT:.0f} s "
                         f"(no 'ready' in {self.ready}):\n{self.messages()}")

    def stop(self):
        """SIGTERM; returns its exit status (None if it had to be killed)."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                kill_and_reap(self.proc, 0)
                self.log_file.close()
                return None
        self.log_file.close()
        return self.proc.returncode

    def messages(self):
        if not self.log_file.closed:
            self.log_file.flush()
        try:
            with open(self.log, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def recorded_lines(self):
        try:
            with open(self.record, "rb") as f:
                return f.read().decode("latin-1").splitlines()
        except FileNotFoundError:
            return None
