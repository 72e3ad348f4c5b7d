#!/usr/bin/env python3
"""The release binary needs no shared library but libc: readelf -d lists libc.so.6 as its
only NEEDED entry, and ldd shows nothing beyond the vdso, libc and the program
interpreter. The same reading of a binary that does link the C++ runtime (the path
simulator) must find it, or the check could not see a library that creeps in."""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import SKIP, Check, must, tool  # noqa: E402

ALLOWED_NEEDED = {"libc.so.6"}


def needed(readelf, binary):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", must([readelf, "-d", binary]).stdout)


def interpreter(readelf, binary):
    m = re.search(r"Requesting program interpreter: ([^\]]+)\]", must([readelf, "-l", binary]).stdout)
    return m.group(1) if m else None


def ldd_names(ldd, binary):
    """The name of each object ldd lists: 'libc.so.6' of 'libc.so.6 => /lib/... (0x..)'."""
    names = []
    for line in must([ldd, binary]).stdout.splitlines():
        line = line.strip()
        if line:
            names.append(line.split()[0])
    return names


def extra_libraries(readelf, ldd, binary):
    """What the binary loads besides libc, the vdso and its interpreter, by either tool."""
    interp = interpreter(readelf, binary)
    allowed = ALLOWED_NEEDED | {"linux-vdso.so.1", interp, os.path.basename(interp or "")}
    extra = {f"NEEDED {name}" for name in needed(readelf, binary) if name not in ALLOWED_NEEDED}
    extra |= {f"ldd {name}" for name in ldd_names(ldd, binary) if name not in allowed}
    return sorted(extra)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hopscan", required=True)
    parser.add_argument("--control", required=True, help="a binary that links libstdc++")
    parser.add_argument("--sanitized", action="store_true")
    args = parser.parse_args()
    if args.sanitized:
        print("SKIP: the sanitizer build links its runtimes; the release build is checked")
        sys.exit(SKIP)
    readelf, ldd = tool("readelf"), tool("ldd")
    check = Check()
    check.expect(needed(readelf, args.hopscan) == ["libc.so.6"],
                 f"{args.hopscan}: NEEDED {needed(readelf, args.hopscan)}, not libc.so.6 alone")
    extra = extra_libraries(readelf, ldd, args.hopscan)
    check.expect(not extra, f"{args.hopscan} loads more than libc: {extra}")
    control = extra_libraries(readelf, ldd, args.control)
    check.expect(any("libstdc++" in e for e in control),
                 f"the check does not see libstdc++ in {args.control}: {control}")
    check.finish()


if __name__ == "__main__":
    main()
