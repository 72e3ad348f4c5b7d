#!/usr/bin/env python3
"""Builds the Debian package with cpack in a temporary directory and checks it: its
control fields, that it holds the built binary stripped, the man page, the completion,
the copyright file (machine-readable, with the text of LICENSE) and the changelog
under /usr, that lintian finds no error and no warning in it, that its postinst says
how to give the privilege when setcap is missing, and, as root, that dpkg installing
it into a root of the check's own runs the postinst, which gives the binary
cap_net_raw."""
import argparse
import glob
import gzip
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import SKIP, Check, manifest_kept, must, run, symbol_sections, tool  # noqa: E402

FILES = {
    "./usr/bin/hopscan": "-rwxr-xr-x",
    "./usr/share/man/man1/hopscan.1.gz": "-rw-r--r--",
    "./usr/share/bash-completion/completions/hopscan": "-rw-r--r--",
    "./usr/share/doc/hopscan/copyright": "-rw-r--r--",
    "./usr/share/doc/hopscan/changelog.gz": "-rw-r--r--",
    "./usr/share/hopscan/trace.schema.json": "-rw-r--r--",
}
MAINTAINER = "hopscan maintainers <hopscan@example.org>"
COPYRIGHT_FORMAT = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def build_package(build_dir, workdir):
    out = os.path.join(workdir, "out")
    with manifest_kept(build_dir):
        must([tool("cpack"), "-G", "DEB", "-B", out,
              "--config", os.path.join(build_dir, "CPackConfig.cmake")], cwd=workdir)
    debs = glob.glob(os.path.join(out, "hopscan_*.deb"))
    if len(debs) != 1:
        sys.exit(f"FAIL: cpack made {debs}, not one hopscan_*.deb")
    return debs[0]


def check_control(check, dpkg_deb, deb, sanitized):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Depends", "Description"):
        fields[name] = must([dpkg_deb, "-f", deb, name]).stdout.strip()
    check.expect(fields["Package"] == "hopscan", f"Package is {fields['Package']!r}")
    check.expect(re.fullmatch(r"\d+\.\d+\.\d+", fields["Version"]), f"Version is {fields['Version']!r}")
    check.expect(fields["Maintainer"] == MAINTAINER, f"Maintainer is {fields['Maintainer']!r}")
    if sanitized:  # the sanitizer build's package also needs the sanitizer runtimes
        check.expect(re.search(r"\blibc6\b", fields["Depends"]), f"Depends is {fields['Depends']!r}")
    else:
        check.expect(re.fullmatch(r"libc6( \(>= [0-9.]+\))?", fields["Depends"]),
                     f"Depends is {fields['Depends']!r}, not libc6 alone")
    description = fields["Description"].splitlines()
    check.expect(len(description) > 1 and description[0].strip() not in description[1],
                 f"Description is a summary and a body: {description[:2]}")


def check_contents(check, dpkg_deb, deb, args, root, control):
    listing = {}
    for line in must([dpkg_deb, "-c", deb]).stdout.splitlines():
        parts = line.split()
        listing[parts[-1]] = (parts[0], parts[1])
    for path, mode in FILES.items():
        check.expect(listing.get(path) == (mode, "root/root"),
                     f"{path}: listed as {listing.get(path)}, expected {mode} root/root")
    strays = [p for p in listing if not p.endswith("/") and p not in FILES]
    check.expect(not strays, f"unexpected files in the package: {strays}")

    must([dpkg_deb, "-x", deb, root])
    must([dpkg_deb, "-e", deb, control])
    packaged = os.path.join(root, "usr/bin/hopscan")
    stripped = os.path.join(os.path.dirname(root), "hopscan.stripped")
    must([tool("strip"), "-o", stripped, args.hopscan])
    check.expect(read(packaged) == read(stripped), "the packaged binary is not the built one, stripped")
    check.expect(not symbol_sections(packaged), f"the packaged binary keeps {symbol_sections(packaged)}")
    page = gzip.decompress(read(os.path.join(root, "usr/share/man/man1/hopscan.1.gz")))
    check.expect(page == read(os.path.join(args.source, "man/hopscan.1")),
                 "the packaged man page is not man/hopscan.1")
    check.expect(read(os.path.join(root, "usr/share/bash-completion/completions/hopscan"))
                 == read(os.path.join(args.source, "completion/hopscan.bash")),
                 "the packaged completion is not completion/hopscan.bash")
    check.expect(read(os.path.join(root, "usr/share/hopscan/trace.schema.json"))
                 == read(os.path.join(args.source, "schema/trace.schema.json")),
                 "the packaged schema is not schema/trace.schema.json")
    check_documents(check, root, args.source, must([dpkg_deb, "-f", deb, "Version"]).stdout.strip())
    postinst = os.path.join(control, "postinst")
    check.expect(os.path.exists(postinst) and os.stat(postinst).st_mode & 0o777 == 0o755,
                 "no postinst of mode 755")


def license_paragraph(copyright_text):
    """The licence text of the copyright file's stand-alone License paragraph, unfolded."""
    paragraph = copyright_text.split("\nLicense: BSD-2-clause\n")[-1]
    lines = []
    for line in paragraph.splitlines():
        if not line.startswith(" "):
            break
        lines.append("" if line == " ." else line[1:])
    return "\n".join(lines)


def check_documents(check, root, source, version):
    doc = os.path.join(root, "usr/share/doc/hopscan")
    copyright_text = read(os.path.join(doc, "copyright"), "r")
    check.expect(copyright_text.startswith(COPYRIGHT_FORMAT + "\n"),
                 f"the copyright file is not machine-readable: {copyright_text[:80]!r}")
    check.expect(re.search(r"(?m)^Files: \*\nCopyright: \d{4} the hopscan authors\nLicense: BSD-2-clause$",
                           copyright_text), "the copyright file has no Files: * paragraph for the hopscan authors")
    licence = read(os.path.join(source, "LICENSE"), "r")
    check.expect(licence.startswith("BSD 2-Clause License\n") and "the hopscan authors" in licence,
                 "LICENSE is not the BSD 2-Clause licence of the hopscan authors")
    terms = license_paragraph(copyright_text)
    check.expect(terms and licence.rstrip().endswith(terms),
                 f"the copyright file's licence text is not that of LICENSE:\n{terms}")
    changelog = gzip.decompress(read(os.path.join(doc, "changelog.gz"))).decode()
    check.expect(changelog.startswith(f"hopscan ({version}) "),
                 f"the changelog's first entry is not version {version}: {changelog.splitlines()[:1]}")
    check.expect(re.search(rf"(?m)^ -- {re.escape(MAINTAINER)}  \w{{3}}, \d{{2}} \w{{3}} \d{{4}} ", changelog),
                 "the changelog entry is not signed by the maintainer")


def check_lintian(check, deb):
    """lintian reports no error and no warning (informational tags may stay)."""
    result = run([tool("lintian"), "--fail-on", "error,warning", deb])
    print(f"lintian: status {result.returncode}\n{result.stdout}", end="")
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    check.expect(result.returncode == 0 and not tags,
                 f"lintian exited {result.returncode}:\n{result.stdout}{result.stderr}")


def check_fallback(check, control, root, getcap):
    """Without setcap on the PATH the postinst still succeeds and says what to do."""
    binary = os.path.join(root, "usr/bin/hopscan")
    result = run(["/bin/sh", os.path.join(control, "postinst"), "configure"],
                 env={"PATH": "/nonexistent", "DPKG_ROOT": root})
    check.expect(result.returncode == 0, f"postinst without setcap exited {result.returncode}")
    check.expect(f"setcap cap_net_raw+ep {binary}" in result.stderr
                 and f"chmod u+s {binary}" in result.stderr,
                 f"postinst without setcap printed:\n{result.stderr}")
    check.expect("cap_net_raw" not in run([getcap, binary]).stdout,
                 "the binary has a capability before any setcap")


def check_dpkg_install(check, deb, workdir, getcap):
    """dpkg installs the package into a root of its own; the postinst runs there."""
    root = os.path.join(workdir, "dpkg-root")
    admin = os.path.join(root, "var/lib/dpkg")
    for sub in ("info", "updates"):
        os.makedirs(os.path.join(admin, sub))
    open(os.path.join(admin, "status"), "w").close()
    dpkg = [tool("dpkg"), f"--root={root}", "--force-script-chrootless", "--force-depends",
            "--log=/dev/null"]
    must([*dpkg, "-i", deb])
    binary = os.path.join(root, "usr/bin/hopscan")
    caps = run([getcap, binary]).stdout
    check.expect(re.search(r"cap_net_raw[=+]ep", caps), f"after dpkg -i, getcap shows {caps!r}")
    status = must([*dpkg, "-s", "hopscan"]).stdout
    check.expect("Status: install ok installed" in status, f"dpkg -s says:\n{status}")
    must([*dpkg, "-r", "hopscan"])
    left = [p for p in FILES if os.path.exists(os.path.join(root, p))]
    check.expect(not left, f"dpkg -r left {left}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--hopscan", required=True)
    parser.add_argument("--sanitized", action="store_true")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    dpkg_deb = tool("dpkg-deb")
    getcap = tool("getcap")
    check = Check()
    workdir = tempfile.mkdtemp(prefix="hopscan-package-")
    try:
        deb = build_package(args.build_dir, workdir)
        root = os.path.join(workdir, "root")
        control = os.path.join(workdir, "control")
        check_control(check, dpkg_deb, deb, args.sanitized)
        check_contents(check, dpkg_deb, deb, args, root, control)
        check_lintian(check, deb)
        check_fallback(check, control, root, getcap)
        if os.geteuid() == 0:
            check_dpkg_install(check, deb, workdir, getcap)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    check.finish()
    if os.geteuid() != 0:
        print("SKIP: contents checked; installing with dpkg and setting the capability need root")
        sys.exit(SKIP)


if __name__ == "__main__":
    main()
