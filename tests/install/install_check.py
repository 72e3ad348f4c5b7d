#!/usr/bin/env python3
"""Installs hopscan into a temporary prefix the way `make install` does, which gives
the binary cap_net_raw, and runs a trace as nobody inside a network namespace of the
check's own, where the local kernel answers the probe with port unreachable. Without
the capability the same run fails at its first raw socket. The installed man page
and completion are checked to be where man and bash-completion look for them."""
import argparse
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Check, manifest_kept, must, run, skip, tool  # noqa: E402

TARGET = "198.18.0.1"
BANNER = f"hopscan to {TARGET} ({TARGET}), 64 hops max, 52 byte packets\n"
HOP_LINE = re.compile(r" 1  198\.18\.0\.1  [0-9]+ ms\n")
REFUSED = "hopscan: icmp socket: Operation not permitted\n"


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


def trace_as_nobody(namespace, binary):
    return run([tool("ip"), "netns", "exec", namespace,
                tool("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                binary, "-n", "-q", "1", TARGET], env=child_env(), timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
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
        for path in ("share/man/man1/hopscan.1.gz", "share/bash-completion/completions/hopscan"):
            check.expect(os.path.isfile(os.path.join(prefix, path)), f"{path} not installed")
        page = run([tool("man"), "-M", os.path.join(prefix, "share/man"), "hopscan"],
                   env=dict(child_env(), MANWIDTH="80"))
        check.expect(page.returncode == 0 and "HOPSCAN(1)" in page.stdout,
                     f"man -M <prefix>/share/man hopscan exited {page.returncode}: {page.stderr}")
        open_to_nobody(top, binary)

        must([ip, "netns", "add", namespace])
        namespace_made = True
        must([ip, "-n", namespace, "link", "set", "lo", "up"])
        must([ip, "-n", namespace, "addr", "add", f"{TARGET}/32", "dev", "lo"])
        must([ip, "netns", "exec", namespace, tool("sysctl"), "-qw", "net.ipv4.icmp_ratelimit=0"])

        traced = trace_as_nobody(namespace, binary)
        check.expect(traced.returncode == 0, f"with cap_net_raw: status {traced.returncode}")
        check.expect(traced.stderr == BANNER, f"with cap_net_raw: stderr {traced.stderr!r}")
        check.expect(HOP_LINE.fullmatch(traced.stdout), f"with cap_net_raw: stdout {traced.stdout!r}")

        must([setcap, "-r", binary])
        refused = trace_as_nobody(namespace, binary)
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
