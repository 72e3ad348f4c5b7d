#!/usr/bin/env python3
"""The bash completion offers the options, protocol names after -I, host names after
-g and for the destination, and nothing where hopscan wants a number or a text;
elements are consumed the way hopscan's own parser consumes them."""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Check, tool  # noqa: E402

OPTIONS = {f"-{letter}" for letter in "46adjnruvADFMOPQUwSmpqgtsITk"}
HOST = "trace-target.example"

# (words on the command line, the last one being completed; what must be offered)
CASES = [
    (["hopscan", "-"], OPTIONS),
    (["hopscan", "-j"], {"-j"}),
    # -j takes no argument: the word after it is the destination
    (["hopscan", "-jn", "trace-t"], {HOST}),
    (["hopscan", "-I", "ic"], {"icmp"}),
    (["hopscan", "-nI", "tc"], {"tcp"}),
    (["hopscan", "trace-t"], {HOST}),
    (["hopscan", "-g", "trace-t"], {HOST}),
    (["hopscan", "-n", "-g", HOST, "trace-t"], {HOST}),
    # -T takes "-I" as its text, so the word after it is the destination
    (["hopscan", "-T", "-I", "trace-t"], {HOST}),
    # -q takes the next word whatever follows it in its own element
    (["hopscan", "-qn", "3", "trace-t"], {HOST}),
    # -F takes no argument
    (["hopscan", "-F", "trace-t"], {HOST}),
    (["hopscan", "-q", "trace-t"], set()),
    (["hopscan", "-w", ""], set()),
    # -k takes a port number, then the destination follows
    (["hopscan", "-k", ""], set()),
    (["hopscan", "-k", "443", "trace-t"], {HOST}),
    (["hopscan", HOST, "trace-t"], set()),
    (["hopscan", HOST, "-"], set()),
]

SCRIPT = r"""
HOSTFILE=$1; shift
source "$1"; shift
COMP_WORDS=("$@")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
_hopscan
printf '%s\n' "${COMPREPLY[@]}"
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    completion = os.path.join(args.source, "completion", "hopscan.bash")
    bash = tool("bash")
    check = Check()
    with tempfile.NamedTemporaryFile("w", suffix=".hosts") as hosts:
        hosts.write(f"198.18.0.1 {HOST}\n198.18.0.2 other-host.example\n")
        hosts.flush()
        for words, expected in CASES:
            result = subprocess.run([bash, "-c", SCRIPT, "bash", hosts.name, completion, *words],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    timeout=30)
            offered = {line for line in result.stdout.splitlines() if line}
            check.expect(result.returncode == 0 and result.stderr == "",
                         f"{words}: bash exited {result.returncode}: {result.stderr}")
            check.expect(offered == expected,
                         f"{words}: offered {sorted(offered)}, expected {sorted(expected)}")
    check.finish()


if __name__ == "__main__":
    main()
