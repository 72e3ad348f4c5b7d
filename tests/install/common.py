"""Helpers shared by the install checks: running commands, skipping, and keeping the
build dir's install manifest as a real install left it."""
import contextlib
import os
import re
import shutil
import subprocess
import sys

SKIP = 77


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def run(cmd, **kwargs):
    """Runs cmd, returns the CompletedProcess with text streams; never raises on status."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("timeout", 240)
    return subprocess.run(cmd, text=True, **kwargs)


def must(cmd, **kwargs):
    """Runs cmd and ends the check when it fails, showing what it printed."""
    result = run(cmd, **kwargs)
    if result.returncode != 0:
        sys.exit(f"FAIL: {' '.join(map(str, cmd))} exited {result.returncode}\n"
                 f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result


class Check:
    """Collects failed expectations so that one run reports all of them."""

    def __init__(self):
        self.failures = []

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition

    def finish(self):
        for failure in self.failures:
            print(f"FAIL: {failure}")
        if self.failures:
            sys.exit(1)
        print("ok")


@contextlib.contextmanager
def manifest_kept(build_dir):
    """Every install from the build dir (cmake --install, cpack) rewrites its
    install_manifest.txt, which `make uninstall` reads; a check's own install must not
    replace the record of a real one."""
    manifest = os.path.join(build_dir, "install_manifest.txt")
    saved = None
    if os.path.exists(manifest):
        with open(manifest, "rb") as f:
            saved = f.read()
    try:
        yield
    finally:
        if saved is None:
            with contextlib.suppress(FileNotFoundError):
                os.remove(manifest)
        else:
            with open(manifest, "wb") as f:
                f.write(saved)


def symbol_sections(binary):
    """The symbol table and debug sections left in an ELF file (none once it is stripped)."""
    listing = must([tool("readelf"), "-SW", binary]).stdout
    return sorted(set(re.findall(r"\s(\.symtab|\.debug_\w+)\s", listing)))


def tool(name):
    """The path of a program the check cannot do without (they are all in
    tools/deb-packages.txt)."""
    path = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if not path:
        sys.exit(f"FAIL: {name} not found; tools/install-deps installs it")
    return path
