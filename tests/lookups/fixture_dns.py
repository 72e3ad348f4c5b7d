"""A DNS server of the tests that answers SOA queries with crafted replies, the kind
no real name server sends: pointer loops, names running past the end, odd label
lengths, several SOA answers. It serves UDP only and logs every question it gets.

    fixture_dns.py --plan PLAN.json --log LOG [--address 127.0.0.1] [--port 53]

PLAN maps a query name (lower case, no trailing dot) to a reply kind of REPLIES below;
every other name gets an NXDOMAIN reply without answers. Each question is logged as
"Q name" before the reply goes out.
"""

import argparse
import json
import socket
import struct
import sys

SOA, CNAME, A, NS = 6, 5, 1, 2
IN, CH = 1, 3


def labels(*parts, root=True):
    out = b""
    for part in parts:
        data = part.encode("latin-1") if isinstance(part, str) else part
        out += bytes([len(data)]) + data
    return out + (b"\0" if root else b"")


def pointer(offset):
    return struct.pack(">H", 0xC000 | offset)


def record(rtype, rdata, klass=IN, rdlength=None):
    """An answer owned by the question name (pointer to offset 12)."""
    length = len(rdata) if rdlength is None else rdlength
    return pointer(12) + struct.pack(">HHIH", rtype, klass, 3600, length) + rdata


def soa_rdata(rname, mname=labels("ns", "example")):
    return mname + rname + struct.pack(">IIIII", 2026121801, 7200, 3600, 1209600, 300)


def question_end(query):
    pos = 12
    while pos < len(query):
        n = query[pos]
        if n == 0:
            return pos + 1 + 4
        if n >= 192:
            return pos + 2 + 4
        pos += 1 + n
    raise ValueError("question runs past the query")


def qname(query):
    parts, pos = [], 12
    while query[pos] != 0:
        n = query[pos]
        parts.append(query[pos + 1:pos + 1 + n].decode("latin-1"))
        pos += 1 + n
    return ".".join(parts).lower()


def message(query, answers, ancount=None, rcode=0, with_question=True):
    """A reply to query: same identifier and question, then the answer bytes."""
    end = question_end(query)
    count = ancount if ancount is not None else len(answers)
    header = query[:2] + struct.pack(">HHHHH", 0x8400 | rcode, 1 if with_question else 0, count, 0, 0)
    body = query[12:end] if with_question else b""
    return header + body + b"".join(answers)


def with_authority(query, records, rcode=0, nscount=None, answers=()):
    """A reply to query with records in the authority section (behind any answers)."""
    end = question_end(query)
    count = nscount if nscount is not None else len(records)
    header = query[:2] + struct.pack(">HHHHH", 0x8400 | rcode, 1, len(answers), count, 0)
    return header + query[12:end] + b"".join(answers) + b"".join(records)


def answer_start(query):
    return question_end(query)


# Each builder gets the query and returns the whole reply.
def plain(q):
    return message(q, [record(SOA, soa_rdata(labels("hostmaster", "example", "net")))])


def cname_then_soa(q):
    return message(q, [record(CNAME, labels("other", "zone")),
                       record(SOA, soa_rdata(labels("dns", "example", "org")))])


def two_soas(q):
    return message(q, [record(SOA, soa_rdata(labels("first", "a"))),
                       record(SOA, soa_rdata(labels("second", "b")))])


def compressed_rname(q):
    mname_at = answer_start(q) + 12  # behind the owner pointer and the fixed part
    rname = labels("admin", root=False) + pointer(mname_at + 3)  # "example" of ns.example
    return message(q, [record(SOA, soa_rdata(rname))])


def rname_points_at_itself(q):
    rname_at = answer_start(q) + 12 + len(labels("ns", "example"))
    return message(q, [record(SOA, soa_rdata(pointer(rname_at)))])


def rname_label_then_loop(q):
    rname_at = answer_start(q) + 12 + len(labels("ns", "example"))
    return message(q, [record(SOA, soa_rdata(labels("loop", root=False) + pointer(rname_at)))])


def mname_loop(q):
    mname_at = answer_start(q) + 12
    return message(q, [record(SOA, soa_rdata(labels("admin", "example"), mname=pointer(mname_at)))])


def pointer_past_end(q):
    return message(q, [record(SOA, soa_rdata(pointer(0x3FFF)))])


def label_past_end(q):
    rdata = labels("ns", "example") + bytes([30]) + b"short"
    return message(q, [record(SOA, rdata, rdlength=40)])


def long_length_past_end(q):
    rdata = labels("ns", "example") + bytes([150]) + b"x" * 20
    return message(q, [record(SOA, rdata, rdlength=200)])


def header_only(q):
    return q[:2] + struct.pack(">HHHHH", 0x8400, 0, 1, 0, 0)


def header_and_question(q):
    return message(q, [], ancount=1)


def root_rname(q):
    return message(q, [record(SOA, soa_rdata(labels()))])


def dot_in_first_label(q):
    return message(q, [record(SOA, soa_rdata(labels("john.doe", "example")))])


def control_bytes(q):
    """ESC, CR, LF and NUL inside a label, and the lead byte 0xC3 of a UTF-8 pair."""
    return message(q, [record(SOA, soa_rdata(labels(b"a\x1b[2J\r\nb\x00c\xc3", "example")))])


def soa_with_code(rcode):
    """The flags 0x8582 (a recursive server's reply) with rcode, one SOA answer."""
    def build(q):
        reply = bytearray(message(q, [record(SOA, soa_rdata(labels(f"rcode{rcode}", "example")))]))
        reply[2:4] = struct.pack(">H", 0x8580 | rcode)
        return bytes(reply)
    return build


def servfail_no_answer(q):
    return message(q, [], rcode=2)


def label_length_100(q):
    return message(q, [record(SOA, soa_rdata(labels("x" * 100, "example")))])


def long_rname(q):
    return message(q, [record(SOA, soa_rdata(labels(*(["m" * 63] * 5))))])


def chaos_nxdomain(q):
    return message(q, [record(SOA, soa_rdata(labels("ch", "example")), klass=CH)], rcode=3)


def ancount_beyond_records(q):
    return message(q, [record(SOA, soa_rdata(labels("many", "example")))], ancount=0xFFFF)


def a_record_only(q):
    return message(q, [record(A, bytes([100, 64, 0, 1]))])


def nxdomain(q):
    return message(q, [], rcode=3)


# Replies to ip6.arpa questions that carry the SOA in the authority section.
def nxdomain_authority_soa(q):
    return with_authority(q, [record(SOA, soa_rdata(labels("parent", "example")))], rcode=3)


def nodata_authority_soa(q):
    return with_authority(q, [record(SOA, soa_rdata(labels("zone", "example")))])


def servfail_authority_soa(q):
    return with_authority(q, [record(SOA, soa_rdata(labels("sf", "example")))], rcode=2)


def referral(q):
    return with_authority(q, [record(NS, labels("ns1", "example")), record(NS, labels("ns2", "example"))])


def ns_then_authority_soa(q):
    return with_authority(q, [record(NS, labels("ns1", "example")), record(SOA, soa_rdata(labels("late", "example")))],
                          rcode=3)


def authority_rname_loop(q):
    rname_at = answer_start(q) + 12 + len(labels("ns", "example"))
    return with_authority(q, [record(SOA, soa_rdata(labels("loop", root=False) + pointer(rname_at)))], rcode=3)


def nscount_beyond_records(q):
    return with_authority(q, [record(SOA, soa_rdata(labels("many", "ns")))], rcode=3, nscount=0xFFFF)


def answer_and_authority_soa(q):
    return with_authority(q, [record(SOA, soa_rdata(labels("auth", "example")))],
                          answers=[record(SOA, soa_rdata(labels("apex", "example")))])


REPLIES = {f.__name__: f for f in [
    plain, cname_then_soa, two_soas, compressed_rname, rname_points_at_itself, rname_label_then_loop,
    mname_loop, pointer_past_end, label_past_end, long_length_past_end, header_only, header_and_question,
    root_rname, dot_in_first_label, label_length_100, long_rname, chaos_nxdomain, ancount_beyond_records,
    a_record_only, nxdomain, control_bytes, servfail_no_answer, nxdomain_authority_soa, nodata_authority_soa,
    servfail_authority_soa, referral, ns_then_authority_soa, authority_rname_loop, nscount_beyond_records,
    answer_and_authority_soa]}
REPLIES.update({"servfail_soa": soa_with_code(2), "notimp_soa": soa_with_code(4), "refused_soa": soa_with_code(5)})
SILENT = "silent"  # no reply at all: the resolver gives up


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plan", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=53)
    args = parser.parse_args()
    with open(args.plan) as f:
        plan = json.load(f)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    print("ready", flush=True)
    with open(args.log, "a") as log:
        while True:
            query, peer = sock.recvfrom(4096)
            try:
                name = qname(query)
            except (IndexError, ValueError):
                continue
            log.write(f"Q {name}\n")
            log.flush()
            kind = plan.get(name, "nxdomain")
            if kind == SILENT:
                continue
            sock.sendto(REPLIES[kind](query), peer)


if __name__ == "__main__":
    sys.exit(main())
