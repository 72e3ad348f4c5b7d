#!/usr/bin/env python3
"""Builds the Debian package with cpack in a temporary directory and checks it: its
control fields, that it holds the built binary stripped, the man page, the completion,
the copyright file (machine-readable, with the text of LICENSE), the changelog and the
lintian overrides under /usr, that the binary is hardened (RELRO, immediate binding,
PIE, stack protector, fortified calls), that lintian --pedantic finds no error, no
warning and no hardening or spelling tag in it, and that its postinst makes the binary
setuid root and says so where it cannot give the capability: without setcap and, as
root, on a ramfs, which keeps no extended attributes. As root it also installs the
package with dpkg into a root of the check's own, where the postinst gives the binary
cap_net_raw, or leaves it alone under a dpkg-statoverride entry."""
import argparse
import glob
import gzip
import os
import re
import shutil
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import SKIP, Check, manifest_kept, must, run, symbol_sections, tool  # noqa: E402

FILES = {
    "./usr/bin/hopscan": "-rwxr-xr-x",
    "./usr/share/man/man1/hopscan.1.gz": "-rw-r--r--",
    "./usr/share/bash-completion/completions/hopscan": "-rw-r--r--",
    "./usr/share/doc/hopscan/copyright": "-rw-r--r--",
    "./usr/share/doc/hopscan/changelog.gz": "-rw-r--r--",
    "./usr/share/hopscan/trace.schema.json": "-rw-r--r--",
    "./usr/share/lintian/overrides/hopscan": "-rw-r--r--",
}
# The one tag the package tells lintian to let pass: a word of the fixed usage text.
OVERRIDES = ["spelling-error-in-binary Dont Don't [usr/bin/hopscan]"]
# The same strip as the install's, which drops what dh_strip drops.
STRIP = ["--remove-section=.comment", "--remove-section=.note"]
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
    must([tool("strip"), *STRIP, "-o", stripped, args.hopscan])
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


def check_hardening(check, binary):
    """What the hardening flags leave in the binary, read the way lintian and
    hardening-check read it; lintian itself has no tag for a missing stack protector."""
    readelf = tool("readelf")
    header = must([readelf, "-hW", binary]).stdout
    dynamic = must([readelf, "-dW", binary]).stdout
    segments = must([readelf, "-lW", binary]).stdout
    symbols = must([readelf, "--dyn-syms", "-W", binary]).stdout
    check.expect(re.search(r"Type:\s+DYN\b", header) and re.search(r"\(FLAGS_1\).*\bPIE\b", dynamic),
                 "the binary is not a position-independent executable")
    check.expect("GNU_RELRO" in segments, "the binary has no GNU_RELRO segment")
    check.expect(re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic)
                 and re.search(r"\(FLAGS_1\).*\bNOW\b", dynamic), "the binary is not bound immediately")
    check.expect(re.search(r"\b__stack_chk_fail\b", symbols), "the binary calls no stack protector check")
    check.expect(re.search(r"\b__\w+_chk\b", symbols),
                 "the binary calls no fortified function (_FORTIFY_SOURCE)")


def check_lintian(check, deb, sanitized):
    """lintian --pedantic reports no error and no warning, and no hardening or spelling
    tag at any level (informational tags of other kinds may stay); the overrides the
    package carries are used, and none else."""
    result = run([tool("lintian"), "--pedantic", "-I", "--show-overrides", "--fail-on", "error,warning", deb])
    print(f"lintian: status {result.returncode}\n{result.stdout}", end="")
    tags = re.findall(r"(?m)^([EWIPXO]): hopscan(?: \w+)?: (\S+)(.*)$", result.stdout)
    serious = [f"{level}: {tag}{rest}" for level, tag, rest in tags if level in "EW"]
    check.expect(result.returncode == 0 and not serious,
                 f"lintian exited {result.returncode}:\n{result.stdout}{result.stderr}")
    # The sanitizer build is unoptimised, which leaves _FORTIFY_SOURCE out.
    unwanted = r"spelling-|.*-override$" if sanitized else r"hardening-|spelling-|.*-override$"
    shown = [f"{level}: {tag}{rest}" for level, tag, rest in tags if level != "O" and re.match(unwanted, tag)]
    check.expect(not shown, f"lintian --pedantic shows {shown}")
    overridden = [f"{tag}{rest}" for level, tag, rest in tags if level == "O"]
    check.expect(overridden == OVERRIDES, f"lintian overrides {overridden}, expected {OVERRIDES}")


def fresh_root(workdir, name, packaged):
    """A root of its own holding a copy of the packaged binary, without privilege."""
    root = os.path.join(workdir, name)
    os.makedirs(os.path.join(root, "usr/bin"))
    shutil.copy(packaged, os.path.join(root, "usr/bin/hopscan"))
    return root


def tools_dir(workdir, names):
    """A directory of links to the named programs alone, to serve as a PATH."""
    path = os.path.join(workdir, "path-" + "-".join(names))
    os.makedirs(path)
    for name in names:
        os.symlink(tool(name), os.path.join(path, name))
    return path


def check_postinst_privilege(check, label, result, mode, caps, binary, said):
    """One postinst run: status 0, the binary setuid root (mode 4755) without a
    capability, and the one line that says so and why."""
    check.expect(result.returncode == 0, f"postinst, {label}: status {result.returncode}\n{result.stderr}")
    check.expect(mode == "4755", f"postinst, {label}: the binary's mode is {mode}, not setuid root")
    check.expect("cap_net_raw" not in caps, f"postinst, {label}: getcap shows {caps!r}")
    line = f"hopscan: {said}; made {binary} setuid root instead\n"
    check.expect(result.stdout == line, f"postinst, {label}: printed {result.stdout!r}, expected {line!r}")


def check_without_setcap(check, control, workdir, packaged, getcap):
    """Without setcap on the PATH the postinst makes the binary setuid and says why."""
    root = fresh_root(workdir, "no-setcap", packaged)
    binary = os.path.join(root, "usr/bin/hopscan")
    result = run(["/bin/sh", os.path.join(control, "postinst"), "configure"],
                 env={"PATH": tools_dir(workdir, ["chmod"]), "DPKG_ROOT": root})
    mode = f"{os.stat(binary).st_mode & 0o7777:o}"
    check_postinst_privilege(check, "setcap missing", result, mode, run([getcap, binary]).stdout, binary,
                             "setcap is not installed (it is in libcap2-bin)")


# Mounts a ramfs at $1 in the mount namespace this script runs in (unshare -m: the
# mount goes when the script ends, whatever happens), puts the binary $2 on it and
# runs the postinst $3 there; then prints the postinst's output, its status, the
# binary's mode and what getcap ($4) finds, each after a mark of its own.
RAMFS_RUN = r"""
set -e
mount -t ramfs ramfs "$1"
mkdir -p "$1/usr/bin"
cp "$2" "$1/usr/bin/hopscan"
set +e
DPKG_ROOT="$1" /bin/sh "$3" configure >"$1/out" 2>"$1/err"
status=$?
set -e
echo "== out"; cat "$1/out"
echo "== err"; cat "$1/err"
echo "== status $status"
echo "== mode $(stat -c %a "$1/usr/bin/hopscan")"
echo "== getcap"; "$4" "$1/usr/bin/hopscan"
"""


def check_on_ramfs(check, control, workdir, packaged, getcap):
    """On a ramfs setcap fails (no extended attributes): the postinst falls back to the
    setuid bit and says so."""
    mount_point = os.path.join(workdir, "ramfs")
    os.makedirs(mount_point)
    binary = os.path.join(mount_point, "usr/bin/hopscan")
    ran = run([tool("unshare"), "--mount", "--propagation", "private", "/bin/sh", "-c", RAMFS_RUN, "ramfs",
               mount_point, packaged, os.path.join(control, "postinst"), getcap],
              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"})
    parts = re.fullmatch(r"== out\n(.*)== err\n(.*)== status (\d+)\n== mode (\d+)\n== getcap\n(.*)",
                         ran.stdout, re.S)
    if not check.expect(ran.returncode == 0 and parts,
                        f"the ramfs run exited {ran.returncode}:\n{ran.stdout}{ran.stderr}"):
        return
    out, err, status, mode, caps = parts.groups()
    check.expect(os.listdir(mount_point) == [], "the ramfs mount outlived its namespace")
    postinst = types.SimpleNamespace(returncode=int(status), stdout=out, stderr=err)
    check_postinst_privilege(check, "setcap failing on a ramfs", postinst, mode, caps, binary,
                             "setcap failed (the file system may keep no capabilities)")
    check.expect("Operation not supported" in err, f"postinst on a ramfs: setcap said {err!r}")


def check_dpkg_install(check, deb, workdir, getcap):
    """dpkg installs the package into a root of its own; the postinst runs there and
    gives the binary the capability, or, under a dpkg-statoverride entry, leaves the
    owner and mode registered there alone."""
    root = os.path.join(workdir, "dpkg-root")
    admin = os.path.join(root, "var/lib/dpkg")
    for sub in ("info", "updates"):
        os.makedirs(os.path.join(admin, sub))
    open(os.path.join(admin, "status"), "w").close()
    dpkg = [tool("dpkg"), f"--root={root}", "--force-script-chrootless", "--force-depends",
            "--log=/dev/null"]
    binary = os.path.join(root, "usr/bin/hopscan")
    installed = must([*dpkg, "-i", deb])
    caps = run([getcap, binary]).stdout
    check.expect(re.search(r"cap_net_raw[=+]ep", caps), f"after dpkg -i, getcap shows {caps!r}")
    check.expect(os.stat(binary).st_mode & 0o7777 == 0o755, f"after dpkg -i, mode {os.stat(binary).st_mode:o}")
    said = f"hopscan: gave {binary} the file capability cap_net_raw\n"
    check.expect(said in installed.stdout, f"dpkg -i printed:\n{installed.stdout}")
    status = must([*dpkg, "-s", "hopscan"]).stdout
    check.expect("Status: install ok installed" in status, f"dpkg -s says:\n{status}")
    must([*dpkg, "-r", "hopscan"])
    left = [p for p in FILES if os.path.exists(os.path.join(root, p))]
    check.expect(not left, f"dpkg -r left {left}")

    statoverride = [tool("dpkg-statoverride"), f"--root={root}"]
    must([*statoverride, "--add", "root", "root", "0750", "/usr/bin/hopscan"])
    installed = must([*dpkg, "-i", deb])
    mode = os.stat(binary).st_mode & 0o7777
    caps = run([getcap, binary]).stdout
    check.expect(mode == 0o750 and "cap_net_raw" not in caps,
                 f"under a statoverride of 0750: mode {mode:o}, getcap {caps!r}")
    said = f"hopscan: {binary} has a dpkg-statoverride entry; its owner and mode are left as they are\n"
    check.expect(said in installed.stdout, f"dpkg -i under a statoverride printed:\n{installed.stdout}")
    must([*dpkg, "-r", "hopscan"])
    must([*statoverride, "--remove", "/usr/bin/hopscan"])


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
        if not args.sanitized:
            check_hardening(check, os.path.join(root, "usr/bin/hopscan"))
        check_lintian(check, deb, args.sanitized)
        packaged = os.path.join(root, "usr/bin/hopscan")
        check_without_setcap(check, control, workdir, packaged, getcap)
        if os.geteuid() == 0:
            check_on_ramfs(check, control, workdir, packaged, getcap)
            check_dpkg_install(check, deb, workdir, getcap)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    check.finish()
    if os.geteuid() != 0:
        print("SKIP: contents checked; a ramfs, installing with dpkg and setting the capability need root")
        sys.exit(SKIP)


if __name__ == "__main__":
    main()
