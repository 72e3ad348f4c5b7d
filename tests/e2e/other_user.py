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
    forge-echo DEST FIRST COUNT IDENT [TTL]  the same with echo requests from an ICMP datagram
                                             socket whose identifier is IDENT as hopscan's echo
                                             probes carry it (little-endian), sequence numbers
                                             FIRST to FIRST+COUNT-1 written the same way; with a
                                             TTL that reaches DEST, DEST answers them itself
    tcp-forge DEST FIRST COUNT BIND TTL      non-blocking TCP connects with TTL from port BIND
                                             (SO_REUSEADDR: a UDP socket on the port does not
                                             stop it) to ports FIRST to FIRST+COUNT-1 of DEST
    ping6-forge DEST HOPS IDENT SIZE PATTERN echo requests with SIZE payload bytes and hop limit
                                             HOPS from an ICMPv6 datagram socket whose identifier
                                             is IDENT as hopscan's echo probes carry it
    loop PROGRAM ARGS...                     runs PROGRAM (`{hopscan}`: the case's installed
                                             copy) with ARGS again and again, its output dropped

A DEST with a colon is an IPv6 address: the modes udp, tcp, forge and forge-echo then send
over IPv6 with that hop limit.

A BIND that another socket holds is reported on standard error (`bind PORT: ...`); the mode
then sends from a port the kernel picks, as a user who could not get the port would."""

import errno
import signal
import socket
import subprocess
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


def echo_socket(v6, ident, ttl):
    """An ICMP (or ICMPv6) datagram socket whose echo identifier is IDENT as hopscan's echo
    probes carry it: the socket sends its port's bytes, so those of IDENT little-endian."""
    if v6:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM, socket.IPPROTO_ICMPV6)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, ttl)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
    port = int.from_bytes(int(ident).to_bytes(2, "little"), "big")
    try:
        s.bind(("::" if v6 else "0.0.0.0", port))
    except OSError as e:
        print(f"bind {port}: {errno.errorcode.get(e.errno, e.errno)}", file=sys.stderr, flush=True)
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
        dest, first, count, ident, *ttl = args
        ttl = int(ttl[0]) if ttl else 1
        s = echo_socket(":" in dest, ident, ttl)

        def echo(n):
            seq = int(first) + n % int(count)
            request = 128 if ":" in dest else 8
            s.sendto(bytes([request, 0, 0, 0, 0, 0]) + seq.to_bytes(2, "little") + b"forged hop", (dest, 0))
        paced(echo)
    elif mode == "tcp-forge":
        dest, first, count, bind, ttl = args
        pending = []

        def syn(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, int(ttl))
            s.setblocking(False)
            s.bind(("0.0.0.0", int(bind)))
            try:
                s.connect((dest, int(first) + n % int(count)))
            except BlockingIOError:
                pass
            # Kept a while: each connect is a SYN of its own, not a retransmission.
            pending.append(s)
            if len(pending) > 64:
                pending.pop(0).close()
        paced(syn)
    elif mode == "ping6-forge":
        dest, hops, ident, size, pattern = args
        s = echo_socket(True, ident, int(hops))
        data = payload(int(size), pattern)
        paced(lambda n: s.sendto(bytes([128, 0, 0, 0, 0, 0, 0, 0]) + data, (dest, 0)))
    elif mode == "loop":
        program, *words = args
        running = []

        def stop(*_):
            # The run under way ends with this process: it leaves nothing behind.
            for child in running:
                child.kill()
                child.wait()
            sys.exit(0)
        signal.signal(signal.SIGTERM, stop)
        print("ready", flush=True)
        while True:
            running[:] = [subprocess.Popen([program, *words], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
            running[0].wait()
    else:
        sys.exit(f"other_user: unknown mode {mode}")


if __name__ == "__main__":
    main()
