"""Last step before hopscan, run inside the case's namespace: sets the UTS host name (under
`unshare --uts`), gives up root the way `setpriv --reuid=nobody --regid=nogroup
--clear-groups` does, and execs the binary under the argv[0] the case asks for. It execs
in place, so the pid the runner holds is hopscan's own. With HSE2E_HOLD in its environment
(taken out before the exec) it first waits until that file exists; HSE2E_STDOUT=full puts
/dev/full on standard output, HSE2E_STDOUT=closed closes it, right before the exec."""

import ctypes
import grp
import os
import pwd
import socket
import sys
import time


PR_SET_KEEPCAPS = 8


def hold_until(path):
    """Waits, still as root and before the exec, until the runner creates path: the
    processes of other users that the case starts beside hopscan are ready by then,
    and already know the pid hopscan will have (the exec keeps it)."""
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            print(f"launch: {path} never appeared", file=sys.stderr)
            sys.exit(127)
        time.sleep(0.002)


def main():
    # Fixed positions, no option parsing: the case's own arguments may be anything ("--", "-x").
    hostname, user, argv0, binary, *args = sys.argv[1:]
    hold = os.environ.pop("HSE2E_HOLD", "")
    stdout_to = os.environ.pop("HSE2E_STDOUT", "")
    if hold:
        hold_until(hold)
    if hostname:
        socket.sethostname(hostname)
    if user:
        pw = pwd.getpwnam(user)
        gid = grp.getgrnam("nogroup").gr_gid if user == "nobody" else pw.pw_gid
        os.setgroups([])
        os.setresgid(gid, gid, gid)
        # As setpriv does: the capabilities are kept across the change of user ID and
        # lost only at the exec. So the binary starts from a process whose permitted set
        # already covers its file capability, which leaves it dumpable (a caller with
        # ambient capabilities, such as a service, starts it the same way).
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0)
        os.setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid)
    # Last of all, so that nothing this launcher opens takes the free descriptor 1.
    if stdout_to == "full":
        full = os.open("/dev/full", os.O_WRONLY)
        os.dup2(full, 1)
        os.close(full)
    elif stdout_to == "closed":
        os.close(1)
    try:
        os.execv(binary, [argv0, *args])
    except OSError as e:
        print(f"launch: cannot run {binary}: {e.strerror}", file=sys.stderr)
        sys.exit(127)


if __name__ == "__main__":
    main()
