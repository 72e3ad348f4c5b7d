#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

The seeds are small crafted inputs, one per rule the parsers know, plus the real router
replies of the shared fixtures (one datagram per hex line). Run it again after a change
of an input layout; it rewrites every seed file it owns and leaves other files alone.

    tests/fuzz/make_seeds.py [--fixtures DIR]
"""
import argparse
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# The probe the crafted replies answer.
IDENT = 0x8123
PORT = 33434


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- ICMP datagrams -------------------------------------------------------------

def ipv4(payload, proto=1, ttl=64, tos=0, src="10.0.0.1", dst="10.0.0.9", ihl=5, version=4):
    total = ihl * 4 + len(payload)
    header = struct.pack("!BBHHHBBH4s4s", version << 4 | ihl, tos, total, 0x1234, 0, ttl, proto, 0,
                         bytes(map(int, src.split("."))), bytes(map(int, dst.split("."))))
    return header + b"\0" * (ihl * 4 - 20) + payload


def udp_probe(seq, ttl=1, tos=0, port=PORT, ident=IDENT):
    return ipv4(struct.pack("!HHHH", ident, (port + seq) & 0xffff, 8 + 12, 0), proto=17, ttl=ttl, tos=tos,
                src="10.0.0.9", dst="192.0.2.7")


def flow_udp_probe(seq, ttl=1, port=PORT, ident=IDENT):
    # -F: every probe to the base port, its number in the checksum (1 to 65535).
    return ipv4(struct.pack("!HHHH", ident, port, 8 + 12, (seq - 1) % 65535 + 1), proto=17, ttl=ttl,
                src="10.0.0.9", dst="192.0.2.7")


def flow_echo_probe(seq, ttl=1, ident=IDENT):
    # -F: one checksum for the run, that of the request with sequence 0 (ident little-endian here).
    word = (ident & 0xff) << 8 | ident >> 8
    total = 0x0800 + word
    total = (total & 0xffff) + (total >> 16)
    return ipv4(struct.pack("<BB", 8, 0) + struct.pack("!H", ~total & 0xffff) + struct.pack("<HH", ident, seq & 0xffff),
                proto=1, ttl=ttl, src="10.0.0.9", dst="192.0.2.7")


def icmp_probe(seq, ttl=1, ident=IDENT):
    # Identifier and sequence lie in host byte order (little-endian here), as the probe writes them.
    return ipv4(struct.pack("<BBHHH", 8, 0, 0, ident, seq & 0xffff), proto=1, ttl=ttl, src="10.0.0.9",
                dst="192.0.2.7")


def syn_probe(seq, base, ttl=1, ident=IDENT):
    # A TCP SYN of -k 443: the sequence number is the run's base plus the probe's number.
    return ipv4(struct.pack("!HHII", ident, 443, (base + seq) & 0xffffffff, 0) + b"\x60\x02\xfa\xf0" + b"\0" * 8,
                proto=6, ttl=ttl, src="10.0.0.9", dst="192.0.2.7")


def tcp_answer(flags, acknowledged, ident=IDENT):
    # The destination's segment from 443 to the identifier.
    return ipv4(struct.pack("!HHIIBBH", 443, ident, 0x5eed0001, acknowledged & 0xffffffff, 0x50, flags, 0)
                + b"\0" * 4, proto=6, src="192.0.2.7", dst="10.0.0.9")


def icmp_error(icmp_type, code, quoted, rest_of_header=0, extension=b"", **outer):
    body = struct.pack("!BBHI", icmp_type, code, 0, rest_of_header) + quoted
    if extension:
        # RFC 4884: the quote padded to 128 bytes, then the extension structure.
        body = body[:8] + quoted[:128].ljust(128, b"\0") + extension
    return ipv4(body, **outer)


def mpls_extension(label, exp, object_length=8, class_number=1, class_type=1, version=2, checksum=0xbeef):
    entry = struct.pack("!I", label << 12 | exp << 9 | 1 << 8 | 1)
    header = struct.pack("!BBH", version << 4, 0, checksum)
    obj = struct.pack("!HBB", object_length, class_number, class_type) + entry
    return header + obj + b"\0" * max(0, object_length - 8)


def reply_header(parallel=False, protocol=17, verbose=False, mtu=False, high_seq=False, seq=1, ident=IDENT,
                 port=PORT, tos=0, nprobes=3, start_ttl=1, max_ttl=30, sender="10.0.0.1", packet_size=1500,
                 unprivileged=False, flow=False, source="10.0.0.9", destination="192.0.2.7", echo_base=0):
    selector = {17: 0, 1: 1, 47: 2, "syn": 3}[protocol]
    flags = (int(parallel) | selector << 1 | int(verbose) << 3 | int(mtu) << 4 | int(high_seq) << 5
             | int(unprivileged) << 6 | int(flow) << 7)
    shape = (start_ttl - 1) << 4 | (nprobes - 1)
    limit = min(255, 511 // nprobes)
    ttl_byte = max_ttl - start_ttl
    assert 0 <= ttl_byte <= limit - start_ttl
    dotted = lambda text: bytes(map(int, text.split(".")))
    return struct.pack("!BHHHBBB4sH4s4sH", flags, seq, ident, port, tos, shape, ttl_byte, dotted(sender), packet_size,
                       dotted(source), dotted(destination), echo_base)


def record(datagram, length=None):
    return struct.pack("!H", len(datagram) if length is None else length) + datagram


def run_addresses(datagram):
    # The run a captured reply answers: the source and destination its quote names.
    quoted = datagram[20 + 8:]
    return dict(source=".".join(map(str, quoted[12:16])), destination=".".join(map(str, quoted[16:20])))


def reply_seeds(fixtures):
    w = lambda name, header, *datagrams: write("fuzz_reply", name, header + b"".join(record(d) for d in datagrams))
    seq = reply_header()
    w("time-exceeded-udp", seq, icmp_error(11, 0, udp_probe(1)))
    w("time-exceeded-late", seq, icmp_error(11, 0, udp_probe(0)), icmp_error(11, 0, udp_probe(1)))
    w("time-exceeded-ttl0", seq, icmp_error(11, 0, udp_probe(1, ttl=0)))
    w("reassembly-timeout", seq, icmp_error(11, 1, udp_probe(1)))
    w("time-exceeded-tos", reply_header(tos=16), icmp_error(11, 0, udp_probe(1, tos=0)),
      icmp_error(11, 0, udp_probe(2, tos=0)))
    for code in (0, 1, 2, 3, 5, 9, 10, 13, 15):
        w("unreachable-code-%d" % code, seq, icmp_error(3, code, udp_probe(1)))
    w("port-unreachable-ttl1", seq, icmp_error(3, 3, udp_probe(1), ttl=1))
    w("frag-needed", seq, icmp_error(3, 4, udp_probe(1), rest_of_header=0))
    w("frag-needed-mtu", reply_header(mtu=True, packet_size=1500), icmp_error(3, 4, udp_probe(1), rest_of_header=1400),
      icmp_error(3, 4, udp_probe(2), rest_of_header=0), icmp_error(3, 3, udp_probe(3)))
    w("frag-needed-no-plateau", reply_header(mtu=True, packet_size=60), icmp_error(3, 4, udp_probe(1)))
    w("port-wrap", reply_header(port=65535, seq=2), icmp_error(3, 3, udp_probe(2, port=65535)))
    w("quoted-options", seq, icmp_error(11, 0, ipv4(struct.pack("!HHHH", IDENT, PORT + 1, 20, 0), proto=17, ttl=1,
                                                       ihl=15)))
    w("outer-options", seq, icmp_error(11, 0, udp_probe(1), ihl=6))
    w("exactly-8-bytes", seq, icmp_error(11, 0, b""))
    w("version-6", seq, ipv4(b"\0" * 40, version=6))
    w("too-short", reply_header(verbose=True), icmp_error(11, 0, udp_probe(1))[:24])
    w("failed-receive", reply_header(verbose=True), icmp_error(11, 0, udp_probe(1)), b"")
    w("verbose-dump", reply_header(verbose=True, seq=5), icmp_error(11, 0, udp_probe(1)),
      ipv4(struct.pack("!BBHHH", 8, 0, 0, 1, 1) + b"\x45\x00\x00\x3c\x8a\x1f\x00\x00" * 4))
    w("verbose-dump-unprivileged", reply_header(verbose=True, seq=5, unprivileged=True),
      ipv4(b"\xee" * 60), icmp_error(11, 0, udp_probe(1)), icmp_error(11, 0, udp_probe(1, ident=0x1234)),
      ipv4(struct.pack("!BBHHH", 8, 0, 0, 1, 1) + b"\x45\x00\x00\x3c\x8a\x1f\x00\x00" * 4))
    w("redirect", reply_header(verbose=True), ipv4(struct.pack("!BBHI", 5, 1, 0, 0x0a000001) + udp_probe(1)))
    # Quotes of our numbers in datagrams from another source or to another host, and one
    # from a run that has not learnt its source yet.
    w("quote-other-destination", seq, icmp_error(11, 0, ipv4(struct.pack("!HHHH", IDENT, PORT + 1, 20, 0), proto=17,
                                                                ttl=1, src="10.0.0.9", dst="192.0.2.8")))
    w("quote-other-source", reply_header(verbose=True, unprivileged=True),
      icmp_error(11, 0, ipv4(struct.pack("!HHHH", IDENT, PORT + 1, 20, 0), proto=17, ttl=1, src="10.0.0.10",
                             dst="192.0.2.7")))
    w("source-not-known", reply_header(source="0.0.0.0"),
      icmp_error(11, 0, ipv4(struct.pack("!HHHH", IDENT, PORT + 1, 20, 0), proto=17, ttl=1, src="10.0.0.10",
                             dst="192.0.2.7")))
    icmp = reply_header(protocol=1, sender="192.0.2.7")
    w("echo-reply", icmp, ipv4(struct.pack("<BBHHH", 0, 0, 0, IDENT, 1) + b"\0" * 12, src="192.0.2.7"))
    w("echo-reply-code1", icmp, ipv4(struct.pack("<BBHHH", 0, 1, 0, IDENT, 1) + b"\0" * 12, src="192.0.2.7"))
    w("echo-reply-other-host", reply_header(protocol=1, verbose=True),
      ipv4(struct.pack("<BBHHH", 0, 0, 0, IDENT, 1) + b"\0" * 12))
    w("echo-sequence-base", reply_header(protocol=1, sender="192.0.2.7", echo_base=0xfffe, seq=1),
      icmp_error(11, 0, icmp_probe(1)), icmp_error(11, 0, icmp_probe(0xffff)),
      ipv4(struct.pack("<BBHHH", 0, 0, 0, IDENT, 0) + b"\0" * 12, src="192.0.2.7"))
    w("time-exceeded-icmp", icmp, icmp_error(11, 0, icmp_probe(1)))
    w("time-exceeded-icmp-short", icmp, icmp_error(11, 0, icmp_probe(1)[:32]))
    w("icmp-high-sequence", reply_header(protocol=1, high_seq=True, seq=1), icmp_error(11, 0, icmp_probe(1)))
    w("time-exceeded-gre", reply_header(protocol=47), icmp_error(11, 0, ipv4(b"\0" * 8, proto=47, ttl=1)))
    w("mpls-label", seq, icmp_error(11, 0, udp_probe(1), extension=mpls_extension(16, 5)),
      icmp_error(11, 0, udp_probe(2), extension=mpls_extension(16, 5)))
    w("mpls-more-labels", seq, icmp_error(11, 0, udp_probe(1), extension=mpls_extension(300, 1, object_length=12)))
    w("mpls-other-class", seq, icmp_error(11, 0, udp_probe(1), extension=mpls_extension(1, 0, 16, class_number=2)))
    w("mpls-bad-version", seq, icmp_error(11, 0, udp_probe(1), extension=mpls_extension(7, 0, version=1)))
    w("mpls-no-checksum", seq, icmp_error(11, 0, udp_probe(1), extension=mpls_extension(7, 0, checksum=0)))
    w("mpls-161-bytes", seq, icmp_error(11, 0, udp_probe(1), extension=mpls_extension(9, 2))[:161])

    par = dict(parallel=True, nprobes=3, start_ttl=1, max_ttl=5)
    w("parallel-time-exceeded", reply_header(**par), icmp_error(11, 0, udp_probe(7)), icmp_error(11, 0, udp_probe(1)))
    w("parallel-unreachable", reply_header(**par), icmp_error(11, 0, udp_probe(1)), icmp_error(11, 0, udp_probe(4)),
      icmp_error(3, 3, udp_probe(7)), icmp_error(3, 3, udp_probe(8)))
    w("parallel-duplicates", reply_header(parallel=True, nprobes=2, start_ttl=2, max_ttl=4),
      *[icmp_error(11, 0, udp_probe(3))] * 4)
    w("parallel-not-sent", reply_header(parallel=True, nprobes=3, start_ttl=2, max_ttl=5),
      icmp_error(11, 0, udp_probe(13)), icmp_error(11, 0, udp_probe(0)), icmp_error(11, 0, udp_probe(16)))
    w("parallel-foreign-source-port", reply_header(**par), icmp_error(11, 0, udp_probe(4, ident=0x1234)),
      icmp_error(11, 0, udp_probe(4)))
    w("parallel-port-wrap", reply_header(parallel=True, nprobes=3, start_ttl=1, max_ttl=30, port=65500),
      icmp_error(11, 0, udp_probe(40, port=65500)))
    w("parallel-icmp-refused", reply_header(parallel=True, protocol=1, **{k: v for k, v in par.items() if k != "parallel"}),
      icmp_error(11, 0, udp_probe(1)))
    w("parallel-ttl32", reply_header(parallel=True, nprobes=1, start_ttl=1, max_ttl=64),
      *[icmp_error(11, 0, udp_probe(t)) for t in range(1, 12)], icmp_error(3, 3, udp_probe(32)))

    # TCP SYN probes: the base is the identifier and port fields, the destination the sender.
    base = IDENT << 16 | PORT
    syn = dict(protocol="syn", sender="192.0.2.7", packet_size=44)
    w("syn-ack", reply_header(**syn), tcp_answer(0x12, base + 2))
    w("syn-reset-with-payload", reply_header(**dict(syn, packet_size=100)), tcp_answer(0x14, base + 2 + 56))
    w("syn-late-answer", reply_header(**dict(syn, seq=2)), tcp_answer(0x12, base + 2), tcp_answer(0x12, base + 3))
    w("syn-time-exceeded", reply_header(**syn), icmp_error(11, 0, syn_probe(1, base)),
      icmp_error(3, 13, syn_probe(2, base)))
    w("syn-quote-without-number", reply_header(**dict(syn, verbose=True, unprivileged=True)),
      icmp_error(11, 0, syn_probe(1, base)[:24]))

    flow = reply_header(flow=True, seq=3)
    w("flow-udp", flow, icmp_error(11, 0, flow_udp_probe(2)), icmp_error(11, 0, udp_probe(3)),
      icmp_error(3, 3, flow_udp_probe(3)))
    w("flow-udp-short-quote", flow, icmp_error(11, 0, flow_udp_probe(3))[:55], icmp_error(11, 0, flow_udp_probe(3)))
    w("flow-checksum-ffff", reply_header(flow=True, seq=65535), icmp_error(11, 0, flow_udp_probe(65535)))
    w("flow-echo", reply_header(flow=True, protocol=1, seq=3), icmp_error(11, 0, icmp_probe(3)),
      icmp_error(11, 0, flow_echo_probe(3)))
    w("flow-parallel", reply_header(flow=True, **par), icmp_error(11, 0, flow_udp_probe(7)),
      icmp_error(11, 0, udp_probe(4)), icmp_error(3, 3, flow_udp_probe(13)), icmp_error(3, 3, flow_udp_probe(10)))

    # The captured replies, as the fixtures' README describes them: ident 0xa54b, ports 33435 up.
    for name in ("mpls-time-exceeded", "icmp-interface-info"):
        path = os.path.join(fixtures, name + ".hex")
        lines = [bytes.fromhex(line.strip()) for line in open(path) if line.strip()]
        for i, datagram in enumerate(lines, 1):
            dport = struct.unpack("!H", datagram[20 + 8 + 20 + 2:20 + 8 + 20 + 4])[0]
            header = reply_header(seq=dport - PORT, ident=0xa54b, sender=".".join(map(str, datagram[12:16])),
                                  **run_addresses(datagram))
            w("fixture-%s-%d" % (name, i), header, datagram)
        if len(lines) > 1:
            w("fixture-%s-all" % name, reply_header(seq=1, ident=0xa54b, **run_addresses(lines[0])), *lines)
            w("fixture-%s-parallel" % name, reply_header(ident=0xa54b, parallel=True, nprobes=3, start_ttl=1, max_ttl=3,
                                                         **run_addresses(lines[0])), *lines)


# ---- command lines --------------------------------------------------------------

def options_seeds():
    lines = {
        "plain": ["host"],
        "flags-together": ["-nuA", "host"],
        "flags-all": ["-adnruvAMOPQU", "host", "60"],
        "ttl-range": ["-m", "200", "-S", "100", "host"],
        "ttl-refused": ["-S", "20", "-m", "10", "host"],
        "ttl-negative": ["-S", "-3", "host"],
        "max-ttl-large": ["-m", "512", "host"],
        "port-wrap": ["-p", "65537", "host"],
        "port-zero": ["-p", "65536", "host"],
        "nprobes-parallel": ["-P", "-q", "512", "host"],
        "parallel-warning": ["-q", "512", "-P", "host"],
        "wait-float": ["-w", "0.011", "host"],
        "wait-refused": ["-w", "0.01", "host"],
        "wait-nan": ["-w", "nan", "host"],
        "tos": ["-t", "255", "-t", "-1", "host"],
        "protocol-name": ["-I", "icmp", "host"],
        "protocol-number": ["-I", "255", "host"],
        "protocol-unknown": ["-I", "nosuchproto", "host"],
        "gateways": ["-g", "10.0.0.1", "-g", "localhost", "-g", "0.0.0.0", "host"],
        "gateway-fourth": ["-g", "1.1.1.1", "-g", "2.2.2.2", "-g", "3.3.3.3", "-g", "4.4.4.4", "host"],
        "gateway-blank": ["-g", "", "host"],
        "gateway-bad": ["-g", "10.0.0.300", "host"],
        "gateway-unknown-name": ["-g", "no.such.host", "host"],
        "terminator": ["-T", " | ", "-p", "0", "host"],
        "terminator-long": ["-T", "x" * 40, "host"],
        "terminator-last": ["-T"],
        "missing-argument": ["-q"],
        "letters-after-valued": ["-qw", "5", "host"],
        "check-mode": ["-$", "-m", "30", "host"],
        "check-mode-after": ["-m", "30", "-$", "host"],
        "ignored-f": ["-f", "x", "host"],
        "dash-alone": ["-", "host"],
        "double-dash": ["--", "host"],
        "digit-option": ["-5", "host"],
        "size-dash-n": ["host", "-n"],
        "source": ["-s", "10.0.0.9", "-v", "host", "1500", "extra"],
        "nothing": [],
    }
    for name, elements in lines.items():
        write("fuzz_options", name, b"\0".join(e.encode() for e in elements))

# ---- DNS replies ----------------------------------------------------------------

def dns_name(*labels, pointer=None):
    out = b"".join(bytes([len(l)]) + l.encode() for l in labels)
    return out + (struct.pack("!H", 0xC000 | pointer) if pointer is not None else b"\0")


QUESTION = dns_name("1", "64", "100", "in-addr", "arpa") + struct.pack("!HH", 6, 1)


def dns_header(questions, answers, flags=0x8180, authorities=0):
    return struct.pack("!HHHHHH", 0x1234, flags, questions, answers, authorities, 0)


def rr(name, rtype, rdata, klass=1):
    return name + struct.pack("!HHIH", rtype, klass, 3600, len(rdata)) + rdata


def soa_rdata(mname, rname):
    return mname + rname + struct.pack("!IIIII", 2026121801, 7200, 3600, 1209600, 3600)


def dns_seeds():
    w = lambda name, data: write("fuzz_dns", name, data)
    owner = dns_name("100", "64", "in-addr", "arpa")
    soa = rr(owner, 6, soa_rdata(dns_name("ns", "example"), dns_name("hostmaster", "example", "net")))
    w("soa-plain", dns_header(1, 1) + QUESTION + soa)
    cname = rr(dns_name("1", "64", "100", "in-addr", "arpa"), 5, dns_name("1", "sub", "example"))
    w("cname-then-soa", dns_header(1, 2) + QUESTION + cname + soa)
    # Names behind pointers: the owner points at the question, the RNAME ends in a pointer
    # to the "example" of MNAME (offset of the RDATA + 4: behind the "ns" label).
    head = dns_header(1, 1) + QUESTION
    owner_ptr = struct.pack("!H", 0xC000 | 12)
    rdata_at = len(head) + len(owner_ptr) + 10
    compressed = rr(owner_ptr, 6, soa_rdata(dns_name("ns", "example"), dns_name("hostmaster", pointer=rdata_at + 3)))
    w("soa-compressed", head + compressed)
    w("two-soa", dns_header(1, 2) + QUESTION + soa +
      rr(owner, 6, soa_rdata(dns_name("ns2", "example"), dns_name("noc", "example", "org"))))
    w("rname-root", dns_header(1, 1) + QUESTION + rr(owner, 6, soa_rdata(dns_name("ns"), b"\0")))
    w("rname-one-label", dns_header(1, 1) + QUESTION + rr(owner, 6, soa_rdata(dns_name("ns"), dns_name("admin"))))
    w("rname-dotted-label", dns_header(1, 1) + QUESTION +
      rr(owner, 6, soa_rdata(dns_name("ns"), dns_name("first.last", "example"))))
    w("soa-class-ch-servfail", dns_header(1, 1, flags=0x8182) + QUESTION +
      rr(owner, 6, soa_rdata(dns_name("ns"), dns_name("a", "b")), klass=3))
    w("no-answers", dns_header(1, 0) + QUESTION)
    w("header-only", dns_header(0, 1))
    w("short", dns_header(1, 1)[:11])
    loop_at = len(head)
    w("pointer-loop", head + struct.pack("!H", 0xC000 | loop_at) + struct.pack("!HHIH", 6, 1, 0, 4) + b"\0" * 4)
    w("label-64", dns_header(1, 1) + QUESTION + rr(owner, 6, soa_rdata(dns_name("ns"), dns_name("x" * 64))))
    w("rdlength-past-end", dns_header(1, 1) + QUESTION + owner + struct.pack("!HHIH", 6, 1, 0, 400) + b"\0" * 8)
    # ip6.arpa replies: the zone's SOA in the authority section of a name error and of a
    # no-data reply, a referral, and an SOA answer for the apex.
    nibbles6 = ("1",) + ("0",) * 23 + ("8", "b", "d", "0", "1", "0", "0", "2", "ip6", "arpa")
    question6 = dns_name(*nibbles6) + struct.pack("!HH", 6, 1)
    zone6 = struct.pack("!H", 0xC000 | (12 + 48))
    soa6 = rr(zone6, 6, soa_rdata(dns_name("ns", "example"), dns_name("hostmaster", pointer=12 + 48)))
    w("ip6-nxdomain-authority-soa", dns_header(1, 0, flags=0x8183, authorities=1) + question6 + soa6)
    w("ip6-nodata-authority-soa", dns_header(1, 0, authorities=1) + question6 + soa6)
    w("ip6-referral", dns_header(1, 0, authorities=1) + question6 + rr(zone6, 2, dns_name("ns1", "example")))
    w("ip6-answer-and-authority", dns_header(1, 1, authorities=1) + question6 +
      rr(struct.pack("!H", 0xC000 | 12), 6, soa_rdata(dns_name("ns"), dns_name("apex", "example"))) + soa6)
    long_labels = tuple("l%02d" % i + "x" * 58 for i in range(4))
    w("rname-long", dns_header(1, 1) + QUESTION + rr(owner, 6, soa_rdata(dns_name("ns"), dns_name(*long_labels))))


# ---- whois replies --------------------------------------------------------------

def route(prefix, origin, descr="Example net", key="route:"):
    return ("%-16s%s\ndescr:          %s\n%-16s%s\nmnt-by:         MAINT-EXAMPLE\nsource:         RADB\n\n"
            % (key, prefix, descr, "origin:", origin))


def whois_seeds():
    w = lambda name, text: write("fuzz_whois", name, text.encode("latin-1"))
    w("one-route", route("192.0.2.0/24", "AS64500"))
    w("longer-prefix-later", route("192.0.0.0/16", "AS64500") + route("192.0.2.0/24", "AS64501"))
    w("longer-prefix-first", route("192.0.2.0/24", "AS64501") + route("192.0.0.0/16", "AS64500"))
    w("equal-length", route("192.0.2.0/24", "AS64500") + route("192.0.2.0/24", "AS64501") +
      route("192.0.2.0/24", "AS64500"))
    w("substring-origins", route("10.0.0.0/8", "AS12") + route("10.0.0.0/8", "AS1"))
    w("no-entries", "%%  No entries found for the selected source(s).\n")
    w("no-entries-cut", "%%  No entries found for the selected source")
    w("prefix-zero", route("0.0.0.0/0", "AS64500"))
    w("no-prefix-delimiter", "route:      192.0.2.0\norigin:     AS64500\n")
    w("empty-origin", route("192.0.2.0/24", "   ") + "route: 10.0.0.0/8\norigin: AS9\n")
    w("origin-line-end", "route: 192.0.2.0/25\norigin:\nAS64502\n")
    w("origin-dash", route("192.0.2.0/24", "AS64500-EXAMPLE") + route("192.0.2.0/24", "AS64501.5"))
    w("origin-high-bytes", "route: 192.0.2.0/24\norigin: AS6\xe94500\n")
    w("comment-header", "% This is the RADb whois server.\n% Rights restricted.\n\n" + route("198.51.100.0/24", "AS64496"))
    w("huge-prefix", route("192.0.2.0/99999999999999999999", "AS1") + route("192.0.2.0/-5", "AS2"))
    w("long-token", route("192.0.2.0/24", "AS" + "9" * 120))
    w("many-origins", "".join(route("192.0.2.0/24", "AS%d" % (64500 + i)) for i in range(30)))
    # route6 objects for the IPv6 search (the address 2001:db8:1::1).
    w("route6-longest-holding", route("2001:db8::/32", "AS64500", key="route6:") +
      route("2001:db8:1::/48", "AS64501", key="route6:") + route("2001:db8:2::/64", "AS64502", key="route6:"))
    w("route6-off-nibble", route("2001:db8::/45", "AS45", key="route6:") +
      route("2001:db8:1::1/128", "AS128", key="route6:") + route("2001:db8:1::1/129", "AS129", key="route6:"))
    w("route6-bad-prefix-text", route("2001:db8::zz/48", "AS1", key="route6:") +
      "route6:\t 2001:DB8:1:: \t/48\norigin: AS2\n")
    # With keys of their own, in front of the reply, each ended by a NUL byte.
    w("keys-route6", "route6:\0/\0origin:\0" + route("2001:db8::/32", "AS64500", key="route6:"))
    w("keys-inetnum", "inetnum:\0 - \0netname:\0inetnum: 192.0.2.0 - 192.0.2.255\nnetname: EXAMPLE-NET\n")
    w("keys-long", "R" * 120 + "\0/\0O:\0" + "R" * 99 + " 10.0.0.0/8\nO: AS7\n")
    w("keys-empty", "\0\0\0route: 10.0.0.0/8\norigin: AS7\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fixtures", default=os.path.join(HERE, "..", "..", "..", "shared", "fixtures"),
                        help="folder of the captured replies (.hex files)")
    args = parser.parse_args()
    reply_seeds(args.fixtures)
    options_seeds()
    dns_seeds()
    whois_seeds()


if __name__ == "__main__":
    main()
