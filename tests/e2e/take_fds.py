"""Run as an ordinary user against a running hopscan: tries to take its two raw sockets
(descriptors 3 and 4) with pidfd_getfd, as a caller who owns the process could, and
prints one line per descriptor (`fd 3: taken` or `fd 3: <errno name>`), then the owner
of /proc/<pid>/fd (`owner <uid>`)."""

import ctypes
import errno
import os
import sys

SYS_PIDFD_GETFD = 438  # x86_64 and every architecture with the unified syscall table


def main():
    pid = int(sys.argv[1])
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    for target in (3, 4):
        got = libc.syscall(SYS_PIDFD_GETFD, pidfd, target, 0)
        if got >= 0:
            os.close(got)
            print(f"fd {target}: taken")
        else:
            print(f"fd {target}: {errno.errorcode.get(ctypes.get_errno(), '?')}")
    print(f"owner {os.stat(f'/proc/{pid}/fd').st_uid}")


if __name__ == "__main__":
    main()
