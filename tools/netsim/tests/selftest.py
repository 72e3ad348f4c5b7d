#!/usr/bin/env python3
"""End-to-end check of netsim against the real kernel.

Creates a network namespace of its own (named after this process), runs netsim
in it, sends probes from a raw IP_HDRINCL socket and reads the replies from a
raw ICMP socket, as the prober does. Needs root; exits 77 (skipped) otherwise.
The namespace is always removed, also when a check fails.
"""
import argparse
import ctypes
import errno
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

PROBER = "198.18.0.1"
DEV = "sim0"
CLONE_NEWNET = 0x40000000
IDENT = 0x8123

failures = []
started = []  # every netsim process, so that none outlives the namespace


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ip_header(total, ttl, proto, dst, ident, df=False, tos=0, options=b""):
    hl = 20 + len(options)
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | hl // 4, tos, total, ident, 0x4000 if df else 0,
                    ttl, proto, 0, socket.inet_aton(PROBER), socket.inet_aton(dst)) + options
    return h[:10] + struct.pack("!H", checksum(h)) + h[12:]


def udp_probe(seq, ttl, dst, size=60, df=False, tos=0, options=b""):
    hl = 20 + len(options)
    udp = struct.pack("!HHHH", IDENT, 33434 + seq, size - hl, 0) + bytes([seq & 255, ttl])
    udp += b"\0" * (size - hl - len(udp))
    return ip_header(size, ttl, 17, dst, 0x1000 + seq, df, tos, options) + udp


def echo_probe(seq, ttl, dst, size=48):
    body = struct.pack("<HH", IDENT, seq) + bytes(range(size - 28))
    msg = struct.pack("!BBH", 8, 0, 0) + body
    msg = msg[:2] + struct.pack("!H", checksum(msg)) + msg[4:]
    return ip_header(size, ttl, 1, dst, 0x2000 + seq) + msg


class Namespace:
    def __init__(self):
        self.name = "netsim-selftest-%d" % os.getpid()
        self.libc = ctypes.CDLL(None, use_errno=True)

    def __enter__(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        fd = os.open("/var/run/netns/" + self.name, os.O_RDONLY)
        if self.libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        os.close(fd)
        return self

    def __exit__(self, *exc):
        for proc in started:  # a failed check may leave a simulator running
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.libc.setns(self.home, CLONE_NEWNET)
        os.close(self.home)
        subprocess.run(["ip", "netns", "del", self.name])


class Netsim:
    """One netsim process serving a scenario in the current namespace."""

    def __init__(self, binary, workdir, scenario_text, mtu=None, tag="s"):
        self.scenario = os.path.join(workdir, tag + ".scn")
        self.record = os.path.join(workdir, tag + ".record")
        self.ready = os.path.join(workdir, tag + ".ready")
        with open(self.scenario, "w") as f:
            f.write(scenario_text)
        cmd = [binary, "--dev", DEV, "--scenario", self.scenario, "--record", self.record,
               "--ready", self.ready]
        if mtu:
            cmd += ["--mtu", str(mtu)]
        t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True)
        started.append(self.proc)
        while not os.path.exists(self.ready) and self.proc.poll() is None and time.monotonic() - t0 < 5:
            time.sleep(0.005)
        self.startup = time.monotonic() - t0
        if self.proc.poll() is not None or not os.path.exists(self.ready):
            raise RuntimeError("netsim did not start: " + self.proc.stderr.read())
        # The caller's part of the set-up, as README.md documents it.
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", PROBER + "/32", "dev", DEV],
                    ["ip", "route", "add", "198.19.0.0/16", "dev", DEV],
                    ["sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"],
                    ["sysctl", "-qw", "net.ipv4.conf.%s.rp_filter=0" % DEV]):
            subprocess.run(cmd, check=True)

    def stop(self):
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=5)
        return rc, time.monotonic() - t0

    def recorded(self):
        with open(self.record) as f:
            return [line.split() for line in f]


class Prober:
    def __init__(self):
        self.send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.recv = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.recv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)

    def probe(self, datagram, dst, wait=0.5, count=1, sources=None):
        """Sends datagram; returns [(seconds after send, bytes)] of up to count replies."""
        self.drain()
        t0 = time.monotonic()
        self.send.sendto(datagram, (dst, 0))
        got = []
        while len(got) < count:
            left = t0 + wait - time.monotonic()
            if left <= 0 or not select.select([self.recv], [], [], left)[0]:
                break
            data, addr = self.recv.recvfrom(65535)
            if sources is None or addr[0] in sources:
                got.append((time.monotonic() - t0, data))
        return got

    def drain(self):
        while select.select([self.recv], [], [], 0)[0]:
            self.recv.recv(65535)


def ip_receives():
    """Ip InReceives of this namespace: IPv4 datagrams the stack took in."""
    with open("/proc/self/net/snmp") as f:
        ip = [line.split() for line in f if line.startswith("Ip:")]
    return int(ip[1][ip[0].index("InReceives")])


def src(d):
    return socket.inet_ntoa(d[12:16])


def icmp(d):
    return d[4 * (d[0] & 15):]


def quote_of(d):
    m = icmp(d)
    return m[8:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--netsim", required=True)
    ap.add_argument("--scenarios", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root for network namespaces")
        return 77
    fixtures = os.path.abspath(os.path.join(args.scenarios, "..", "fixtures"))
    with open(os.path.join(fixtures, "mpls-time-exceeded.hex")) as f:
        captured = bytes.fromhex(f.readline().strip())

    with tempfile.TemporaryDirectory() as work, Namespace():
        path = """
hop 1 198.19.1.1 delay=25
hop 2 198.19.2.1 delay=5 link-mtu=1000
hop 3 198.19.3.1,198.19.3.2 delay=2 tos=32
hop 4 replay=%s/mpls-time-exceeded.hex:1 delay=1
hop 5 198.19.5.1 delay=1 mpls=16/5 ip-opt=070b040000000000000000
hop 6 *
hop 7 198.19.7.1 reply=frag-needed mtu=1400 qseq=5 dup=3
hop 8 198.19.8.1 delay=400
dest 198.19.9.1 delay=3
""" % fixtures
        sim = Netsim(args.netsim, work, path)
        check(sim.startup < 1.0, "netsim is ready in %.3f s (under a second)" % sim.startup)
        p = Prober()
        dst = "198.19.9.1"

        probe = udp_probe(1, 1, dst)
        r = p.probe(probe, dst)
        check(len(r) == 1, "a TTL 1 UDP probe draws one reply")
        if r:
            t, d = r[0]
            check(src(d) == "198.19.1.1" and icmp(d)[:2] == b"\x0b\x00", "it is time exceeded from hop 1")
            check(0.0245 <= t <= 0.040, "it arrives after the scenario's 25 ms (%.2f ms)" % (t * 1000))
            check(quote_of(d) == probe[:28], "it quotes the probe's header and 8 bytes unchanged")
            check(checksum(icmp(d)) == 0 and checksum(d[:20]) == 0, "its ICMP and IP checksums verify")
        rec = sim.recorded()
        check(len(rec) == 1 and rec[0][1] == probe.hex(), "the record holds the probe byte for byte")

        # Loose source route option: the ports lie behind a 32-byte header.
        lsrr = bytes([1, 0x83, 11, 4]) + socket.inet_aton("198.19.3.7") + socket.inet_aton(dst)
        replies = []
        for seq in (2, 3):
            probe = udp_probe(seq, 3, dst, tos=0, options=lsrr)
            r = p.probe(probe, dst)
            replies.append(r[0][1] if r else b"")
        check([src(d) if d else "-" for d in replies] == ["198.19.3.1", "198.19.3.2"],
              "hop 3 answers from two routers in turn")
        if all(replies):
            q = quote_of(replies[1])
            check(q[0] == 0x48 and q[1] == 32, "the quote keeps the 32-byte header and shows TOS 32")
            check(struct.unpack("!HH", q[32:36]) == (IDENT, 33434 + 3), "the quoted ports are found at 4 * IHL")

        r = p.probe(udp_probe(4, 5, dst, size=1200, df=True), dst)
        ok = bool(r) and src(r[0][1]) == "198.19.2.1" and icmp(r[0][1])[:2] == b"\x03\x04"
        check(ok, "a 1200-byte DF probe past hop 2 draws fragmentation needed from hop 2")
        if ok:
            check(struct.unpack("!H", icmp(r[0][1])[6:8])[0] == 1000, "with next-hop MTU 1000")

        r = p.probe(udp_probe(5, 4, dst), dst)
        check(bool(r), "hop 4 replays the captured reply")
        if r:
            d = r[0][1]
            check(len(d) == 168 and src(d) == "10.5.0.1" and d[16:20] == socket.inet_aton(PROBER),
                  "from its captured source, to the prober")
            check(struct.unpack("!HH", d[48:52]) == (IDENT, 33434 + 5), "with the probe's own ports")
            check(d[156:] == captured[156:], "and the extension bytes as captured")

        r = p.probe(udp_probe(6, 5, dst), dst)
        check(bool(r), "hop 5 answers with an extension and IP options")
        if r:
            d = r[0][1]
            m = icmp(d)
            check(d[0] == 0x48 and d[20] == 7, "the reply's own header carries the record-route option")
            check(len(m) == 8 + 128 + 12 and m[5] == 32, "the quote is padded to 128 bytes (length 32 words)")
            check(m[136 + 8:136 + 12] == b"\x00\x01\x0b\x01", "the label stack entry holds label 16, Exp 5, bottom of stack, TTL 1")

        check(p.probe(udp_probe(7, 6, dst), dst, wait=0.2) == [], "hop 6 stays silent")

        r = p.probe(udp_probe(8, 7, dst), dst, count=3)
        check(len(r) == 3 and all(x[1] == r[0][1] for x in r), "hop 7 sends its reply three times")
        if r:
            m = icmp(r[0][1])
            check(m[:2] == b"\x03\x04" and struct.unpack("!H", m[6:8])[0] == 1400,
                  "as fragmentation needed with next-hop MTU 1400")
            check(struct.unpack("!H", m[30:32])[0] == 33434 + 8 + 5, "quoting a sequence 5 beyond the probe's")

        check(p.probe(udp_probe(20, 8, dst), dst, wait=0.2) == [], "hop 8's reply is late for its probe")
        r = p.probe(udp_probe(21, 1, dst), dst, wait=0.5, count=2)
        late = [(t, d) for t, d in r if src(d) == "198.19.8.1"]
        check(len(r) == 2 and len(late) == 1, "and arrives while the next probe is waited for")
        if late:
            t, d = late[0]
            check(0.15 <= t <= 0.26 and struct.unpack("!H", quote_of(d)[22:24])[0] == 33434 + 20,
                  "400 ms after its own probe, quoting it (%.1f ms into the next wait)" % (t * 1000))

        r = p.probe(udp_probe(9, 64, dst), dst)
        check(bool(r) and src(r[0][1]) == dst and icmp(r[0][1])[:2] == b"\x03\x03",
              "the destination answers UDP with port unreachable")
        if r:
            check(quote_of(r[0][1])[8] == 64 - 8, "quoting the TTL the probe arrived with")
        probe = echo_probe(10, 64, dst)
        r = p.probe(probe, dst)
        check(bool(r) and icmp(r[0][1])[:2] == b"\x00\x00" and icmp(r[0][1])[4:] == probe[24:],
              "the destination answers echo with an echo reply echoing identifier, sequence and data")
        gre = ip_header(40, 64, 47, dst, 0x3000) + b"\0" * 20
        r = p.probe(gre, dst)
        check(bool(r) and icmp(r[0][1])[:2] == b"\x03\x02", "and another protocol with protocol unreachable")

        rc, took = sim.stop()
        check(rc == 0 and took < 1.0, "SIGTERM stops netsim with status 0 (%.3f s)" % took)
        gone = subprocess.run(["ip", "link", "show", DEV], capture_output=True).returncode != 0
        check(gone, "the TUN device goes away with the process")

        flood = Netsim(args.netsim, work, "flood 20000\nhop 1 198.19.1.1\ndest 198.19.2.1\n", mtu=1280, tag="f")
        link = subprocess.run(["ip", "link", "show", DEV], capture_output=True, text=True).stdout
        check(" mtu 1280 " in link and ",UP" in link, "--mtu 1280 sets the device's MTU, and it is up")
        try:
            p.send.sendto(udp_probe(1, 1, "198.19.2.1", size=1281, df=True), ("198.19.2.1", 0))
            refused = False
        except OSError as e:
            refused = e.errno == errno.EMSGSIZE
        check(refused, "the stack refuses a 1281-byte send on it with EMSGSIZE")
        p.drain()
        count, t0, before = 0, time.monotonic(), ip_receives()
        while time.monotonic() - t0 < 1.0:
            if select.select([p.recv], [], [], 0.1)[0]:
                _, addr = p.recv.recvfrom(65535)
                count += addr[0].startswith("198.19.255.")
        rate = (ip_receives() - before) / (time.monotonic() - t0)
        # The wrong-version kind (one in nine) goes to the IPv6 stack, so 8/9 of 20,000/s
        # reach IPv4; the raw socket sees those of them that pass the header checks.
        check(rate > 0.85 * 20000 * 8 / 9, "foreign traffic reaches the stack at %.0f datagrams/s" % rate)
        check(count > 5000, "and the raw ICMP socket (%d read in 1 s)" % count)
        probe = udp_probe(11, 1, "198.19.2.1")
        r = p.probe(probe, "198.19.2.1", sources={"198.19.1.1"})
        check(bool(r) and quote_of(r[0][1]) == probe[:28], "a probe is still answered under the flood")
        check(len(flood.recorded()) == 1, "the stack's answers to foreign echo requests are not recorded")
        subprocess.run(["ip", "link", "del", DEV], check=True)
        try:
            rc = flood.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            rc = flood.stop()
        check(rc == 1 and "went away" in flood.proc.stderr.read(),
              "deleting the device from outside ends netsim with status 1 and a message")

        bad = os.path.join(work, "bad.scn")
        with open(bad, "w") as f:
            f.write("hop 1 198.19.1.1\nhop 2 198.19.2.1 delay=fast\ndest\n")
        ready = os.path.join(work, "bad.ready")
        res = subprocess.run([args.netsim, "--dev", DEV, "--scenario", bad, "--ready", ready],
                             capture_output=True, text=True)
        check(res.returncode != 0 and not os.path.exists(ready) and (bad + ":2:") in res.stderr,
              "a bad scenario line fails before ready, naming file and line: " + res.stderr.strip())

    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
