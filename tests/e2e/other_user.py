"""A process of another local user beside hopscan, for the cases that show what no caller
may see or do to another user's run. The runner starts it as uid UID (no supplementary
groups) inside hopscan's namespace, the script on standard input, before hopscan execs; it
prints `ready` once its sockets are set up, then runs until it is stopped.

Modes (PATTERN: the case's never-shows bytes, in hex, repeated to fill a payload):

    udp DEST PORT TTL SIZE PATTERN [BIND]    UDP datagrams of SIZE payload bytes, from port BIND
    tcp DEST PORT TTL SIZE PATTERN           TCP SYNs carrying SIZE bytes of data (TCP Fast Open,
                                             net.ipv4.tcp_fastopen=5 in the namespace)
    ping DEST SIZE PATTERN                   echo requests from an ICMP datagram socket
                                             (net.ipv4.ping_group_range must hold the uid's group)
    forge DEST FIRST COUNT BIND              UDP datagrams with TTL 1 from port BIND to ports
                                             FIRST to FIRST+COUNT-1 of DEST, cycling: what a router
                                             one hop away turns into time exceeded quoting them
    forge-echo DEST FIRST COUNT IDENT        the same with echo requests from an ICMP datagram
                                             socket whose identifier is IDENT as hopscan's echo
                                             probes carry it (little-endian), sequence numbers
                                             FIRST to FIRST+COUNT-1 written the same way

A DEST with a colon is an IPv6 address: the modes udp, tcp and forge then send over IPv6
with that hop limit.

A BIND that another socket holds is reported on standard error (`bind PORT: ...`); the mode
then sends from a port the kernel picks, as a user who could not get the port would."""

import errno
import socket
import sys
import time

RATE = 1000  # datagrams a second


def payload(size, pattern_hex):
    pattern = bytes.fromhex(pattern_hex)
    return (pattern * (size // len(pattern) + 1))[:size]


def udp_socket(bind_port, ttl, v6=False):
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
    if v6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, ttl)
    else:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
    if bind_port:
        try:
            s.bind(("::" if v6 else "0.0.0.0", bind_port))
        except OSError as e:
            print(f"bind {bind_port}: {errno.errorcode.get(e.errno, e.errno)}", file=sys.stderr, flush=True)
    return s


def paced(send):
    print("ready", flush=True)
    n = 0
    start = time.monotonic()
    while True:
        try:
            send(n)
        except OSError:
            pass  # an ICMP error the kernel reports on the socket, a full buffer
        n += 1
        pause = start + n / RATE - time.monotonic()
        if pause > 0:
            time.sleep(pause)


def main():
    mode, *args = sys.argv[1:]
    if mode == "udp":
        dest, port, ttl, size, pattern, *bind = args
        s = udp_socket(int(bind[0]) if bind else 0, int(ttl), ":" in dest)
        data = payload(int(size), pattern)
        paced(lambda n: s.sendto(data, (dest, int(port))))
    elif mode == "tcp":
        dest, port, ttl, size, pattern = args
        data = payload(int(size), pattern)

        def syn(n):
            v6 = ":" in dest
            s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            if v6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, int(ttl))
            else:
                s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, int(ttl))
            try:
                s.sendto(data, socket.MSG_FASTOPEN, (dest, int(port)))
            finally:
                s.close()
        paced(syn)
    elif mode == "ping":
        dest, size, pattern = args
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
        data = payload(int(size), pattern)
        paced(lambda n: s.sendto(bytes([8, 0, 0, 0, 0, 0, (n >> 8) & 255, n & 255]) + data, (dest, 0)))
    elif mode == "forge":
        dest, first, count, bind = args
        s = udp_socket(int(bind), 1, ":" in dest)
        paced(lambda n: s.sendto(b"forged hop", (dest, int(first) + n % int(count))))
    elif mode == "forge-echo":
        dest, first, count, ident = args
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 1)
        # The socket sends its port's bytes as the identifier: those of IDENT little-endian.
        port = int.from_bytes(int(ident).to_bytes(2, "little"), "big")
        try:
            s.bind(("0.0.0.0", port))
        except OSError as e:
            print(f"bind {port}: {errno.errorcode.get(e.errno, e.errno)}", file=sys.stderr, flush=True)

        def echo(n):
            seq = int(first) + n % int(count)
            s.sendto(bytes([8, 0, 0, 0, 0, 0]) + seq.to_bytes(2, "little") + b"forged hop", (dest, 0))
        paced(echo)
    else:
        sys.exit(f"other_user: unknown mode {mode}")


if __name__ == "__main__":
    main()
