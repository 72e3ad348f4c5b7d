"""The fixture whois server of the lookup tests (tests/lookups/fixture_whois.py) inside a
case's namespace, on 127.0.0.1 port 43, with the replies of the case's whois block; stopped
when the case ends."""

import base64
import json
import os
import signal
import subprocess
import sys
import time

from netns import SetupError

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(os.path.dirname(HERE), "lookups", "fixture_whois.py")
READY_TIMEOUT = 10.0


class WhoisServer:
    def __init__(self, ns, workdir, replies, cleanup):
        plan = os.path.join(workdir, "whois-plan.json")
        with open(plan, "w") as f:
            json.dump({query: base64.b64encode(reply).decode() for query, reply in replies.items()}, f)
        self.log = os.path.join(workdir, "whois.out")
        out = open(self.log, "wb")
        try:
            self.proc = subprocess.Popen(
                [*ns.exec_prefix(), sys.executable, FIXTURE, "--plan", plan,
                 "--log", os.path.join(workdir, "whois-requests.log")],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            out.close()
        cleanup.push("whois server", self.stop)
        deadline = time.monotonic() + READY_TIMEOUT
        while b"ready" not in self._output():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SetupError(f"the whois server did not start: {self._output().decode(errors='replace')}")
            time.sleep(0.02)

    def _output(self):
        with open(self.log, "rb") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=5)
