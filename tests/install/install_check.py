#!/usr/bin/env python3
"""Installs hopscan into a temporary prefix the way `make install` does, which strips
the binary and gives it cap_net_raw, and runs traces as nobody in network namespaces of the check's
own: through the path simulator (a router and the destination), and to an address of
the namespace's loopback, which the local kernel answers with port unreachable.
Without the capability the same run fails at its first raw socket. The installed man
page and completion are checked to be where man and bash-completion look for them."""
import argparse
import os
import re
import shutil
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from common import Check, manifest_kept, must, run, skip, symbol_sections, tool  # noqa: E402
from netns import Cleanup, Namespace  # noqa: E402
from sim import Simulator  # noqa: E402

TARGET = "198.18.0.1"
BANNER = f"hopscan to {TARGET} ({TARGET}), 64 hops max, 52 byte packets\n"
HOP_LINE = re.compile(r" 1  198\.18\.0\.1  [0-9]+ ms\n")
SYN_BANNER = f"hopscan to {TARGET} ({TARGET}), 64 hops max, 44 byte packets\n"
SYN_LINE = re.compile(r" 1  198\.18\.0\.1  [0-9]+ ms \[closed\]\n")
REFUSED = "hopscan: -I 47 needs raw sockets: run as root or install with cap_net_raw\n"

SIM_SCENARIO = b"hop 1 198.19.1.1 delay=20\ndest  198.19.2.1 delay=40\n"
SIM_TARGET = "198.19.2.1"
SIM_BANNER = f"hopscan to {SIM_TARGET} ({SIM_TARGET}), 64 hops max, 52 byte packets\n"
SIM_LINES = re.compile(r" 1  198\.19\.1\.1(  [0-9]+ ms){3}\n 2  198\.19\.2\.1(  [0-9]+ ms){3}\n")


def child_env():
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def install(build_dir, prefix):
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    with manifest_kept(build_dir):
        return must([tool("cmake"), "--install", build_dir, "--prefix", prefix], env=env)


def open_to_nobody(top, binary):
    """mkdtemp makes 0700 directories and the umask may narrow the installed ones:
    every directory down to the binary must let nobody through."""
    path = os.path.dirname(binary)
    while True:
        os.chmod(path, 0o755)
        if path == top:
            break
        path = os.path.dirname(path)


def as_nobody(namespace, binary, *args):
    return run([tool("ip"), "netns", "exec", namespace,
                tool("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                binary, *args], env=child_env(), timeout=60)


def trace_as_nobody(namespace, binary):
    return as_nobody(namespace, binary, "-n", "-q", "1", TARGET)


def check_document(check, traced, schema_path):
    """A -j trace run by nobody: the banner on standard error, and on standard output one
    document that the installed schema accepts and that names the destination's answer."""
    import json
    import jsonschema  # python3-jsonschema, installed by make deps
    check.expect(traced.returncode == 0 and traced.stderr == BANNER,
                 f"-j: status {traced.returncode}, stderr {traced.stderr!r}")
    try:
        with open(schema_path, encoding="utf-8") as f:
            schema = json.load(f)
        doc = json.loads(traced.stdout)
        jsonschema.Draft202012Validator(schema).validate(doc)
    except (OSError, ValueError, jsonschema.ValidationError) as e:
        check.expect(False, f"-j: the document or the installed schema: {e}\n{traced.stdout}")
        return
    answer = doc["hops"][0]["probes"][0]["answer"]
    check.expect(answer is not None and answer["from"] == TARGET and doc["end"] == {"reason": "reached", "status": 0},
                 f"-j: the document says {doc['hops']} and {doc['end']}")


def check_simulated_path(check, netsim, binary, workdir):
    """A two-hop trace through the path simulator, run by nobody."""
    cleanup = Cleanup()
    try:
        ns = Namespace("install", cleanup)
        case = types.SimpleNamespace(path=os.path.join(workdir, "installed-two-hops"),
                                     scenario_path=None, scenario_text=SIM_SCENARIO, sim_mtu=None)
        sim = Simulator(netsim, ns, workdir, case, cleanup)
        traced = as_nobody(ns.name, binary, "-n", SIM_TARGET)
        code = sim.stop()
        check.expect(traced.returncode == 0, f"simulated path: status {traced.returncode}")
        check.expect(traced.stderr == SIM_BANNER, f"simulated path: stderr {traced.stderr!r}")
        check.expect(SIM_LINES.fullmatch(traced.stdout), f"simulated path: stdout {traced.stdout!r}")
        check.expect(code == 0, f"the path simulator ended with {code}:\n{sim.messages()}")
    finally:
        for error in cleanup.run():
            check.expect(False, error)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--netsim", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        skip("needs root: network namespaces, setcap and setpriv")
    build_dir = os.path.abspath(args.build_dir)
    ip, getcap, setcap = tool("ip"), tool("getcap"), tool("setcap")
    check = Check()
    top = tempfile.mkdtemp(prefix="hopscan-install-")
    namespace = f"hopscan-install-{os.getpid()}"
    namespace_made = False
    try:
        prefix = os.path.join(top, "prefix")
        installed = install(build_dir, prefix)
        binary = os.path.join(prefix, "bin", "hopscan")
        check.expect(f"Set cap_net_raw+ep on {binary}" in installed.stdout,
                     f"the install did not report the capability:\n{installed.stdout}")
        caps = run([getcap, binary]).stdout
        check.expect(re.search(r"cap_net_raw[=+]ep", caps), f"installed binary: getcap {caps!r}")
        check.expect(not symbol_sections(binary), f"installed binary not stripped: {symbol_sections(binary)}")
        for path in ("share/man/man1/hopscan.1.gz", "share/bash-completion/completions/hopscan",
                     "share/hopscan/trace.schema.json"):
            check.expect(os.path.isfile(os.path.join(prefix, path)), f"{path} not installed")
        page = run([tool("man"), "-M", os.path.join(prefix, "share/man"), "hopscan"],
                   env=dict(child_env(), MANWIDTH="80"))
        check.expect(page.returncode == 0 and "HOPSCAN(1)" in page.stdout,
                     f"man -M <prefix>/share/man hopscan exited {page.returncode}: {page.stderr}")
        open_to_nobody(top, binary)
        check_simulated_path(check, os.path.abspath(args.netsim), binary, top)

        must([ip, "netns", "add", namespace])
        namespace_made = True
        must([ip, "-n", namespace, "link", "set", "lo", "up"])
        must([ip, "-n", namespace, "addr", "add", f"{TARGET}/32", "dev", "lo"])
        must([ip, "netns", "exec", namespace, tool("sysctl"), "-qw", "net.ipv4.icmp_ratelimit=0"])

        traced = trace_as_nobody(namespace, binary)
        check.expect(traced.returncode == 0, f"with cap_net_raw: status {traced.returncode}")
        check.expect(traced.stderr == BANNER, f"with cap_net_raw: stderr {traced.stderr!r}")
        check.expect(HOP_LINE.fullmatch(traced.stdout), f"with cap_net_raw: stdout {traced.stdout!r}")
        # TCP SYN probes: the raw TCP socket is opened with the capability too, and the
        # local stack resets the SYN to a port where nothing listens.
        syn = as_nobody(namespace, binary, "-n", "-q", "1", "-k", "443", TARGET)
        check.expect(syn.returncode == 0, f"-k with cap_net_raw: status {syn.returncode}")
        check.expect(syn.stderr == SYN_BANNER, f"-k with cap_net_raw: stderr {syn.stderr!r}")
        check.expect(SYN_LINE.fullmatch(syn.stdout), f"-k with cap_net_raw: stdout {syn.stdout!r}")
        check_document(check, as_nobody(namespace, binary, "-j", "-n", "-q", "1", TARGET),
                       os.path.join(prefix, "share/hopscan/trace.schema.json"))

        must([setcap, "-r", binary])
        # Without the capability the copy traces on ordinary sockets, with the same
        # lines; only what needs raw sockets is refused.
        ordinary = trace_as_nobody(namespace, binary)
        check.expect(ordinary.returncode == 0, f"without cap_net_raw: status {ordinary.returncode}")
        check.expect(ordinary.stderr == BANNER, f"without cap_net_raw: stderr {ordinary.stderr!r}")
        check.expect(HOP_LINE.fullmatch(ordinary.stdout), f"without cap_net_raw: stdout {ordinary.stdout!r}")
        refused = as_nobody(namespace, binary, "-n", "-q", "1", "-I", "47", TARGET)
        check.expect(refused.returncode == 5, f"without cap_net_raw: status {refused.returncode}")
        check.expect(refused.stderr == REFUSED, f"without cap_net_raw: stderr {refused.stderr!r}")
        check.expect(refused.stdout == "", f"without cap_net_raw: stdout {refused.stdout!r}")
    finally:
        if namespace_made:
            run([ip, "netns", "del", namespace])
        shutil.rmtree(top, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
