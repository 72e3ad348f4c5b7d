"""Run as an ordinary user for the whole of a hopscan run: tries again and again, as fast as
it can, to take descriptors 3 to 8 (the IPv4 raw sockets, the IPv4 raw TCP socket of -k
and, until the run has chosen its family, the IPv6 ones and the IPv6 raw TCP socket) of the process PID and of every process below it with
pidfd_getfd, the way a caller who owns the process could the moment it is dumpable. Counts
only raw sockets (what hopscan opens first), so the launcher's own descriptors before the
exec do not count. Prints `taken N` (and one line per raw socket taken) when PID is gone."""

import ctypes
import os
import socket
import sys

SYS_PIDFD_GETFD = 438


def family_tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return pids


def main():
    root = int(sys.argv[1])
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    taken = []
    tries = 0
    while os.path.exists(f"/proc/{root}"):
        for pid in family_tree(root):
            try:
                pidfd = os.pidfd_open(pid)
            except OSError:
                continue
            for target in (3, 4, 5, 6, 7, 8):
                tries += 1
                got = libc.syscall(SYS_PIDFD_GETFD, pidfd, target, 0)
                if got < 0:
                    continue
                try:
                    with socket.socket(fileno=got) as s:
                        if s.type == socket.SOCK_RAW:
                            taken.append(f"pid {pid} fd {target}")
                except OSError:
                    os.close(got)
            os.close(pidfd)
    print(f"taken {len(taken)} of {tries} tries")
    for t in taken[:5]:
        print(t)


if __name__ == "__main__":
    main()
