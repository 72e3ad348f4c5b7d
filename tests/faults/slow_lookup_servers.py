"""A name server and a whois server that take their time: each answer leaves --delay
seconds after its question came, every question on a thread of its own, so questions that
come together are answered together. A delay of "never" answers nothing at all.

    slow_lookup_servers.py dns --plan PLAN.json --log LOG --delay SECONDS|never
    slow_lookup_servers.py whois --plan PLAN.json --log LOG --delay SECONDS|never

dns: PLAN maps a reverse name (lower case, no trailing dot) to {"ptr": NAME} or
{"soa": RNAME}; every other question gets NXDOMAIN without records. UDP only.
whois: PLAN maps a query text to the reply text; any other query gets an empty reply.
Each question is logged as "Q <monotonic seconds> <name or query>" the moment it arrives.
"""

import argparse
import json
import socket
import struct
import sys
import threading
import time

PTR, SOA, IN = 12, 6, 1


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def question(query):
    """The question name (lower case) and the position behind the question."""
    parts, pos = [], 12
    while query[pos] != 0:
        n = query[pos]
        parts.append(query[pos + 1:pos + 1 + n].decode("latin-1").lower())
        pos += 1 + n
    return ".".join(parts), pos + 5


def dns_reply(query, plan):
    name, end = question(query)
    qtype = struct.unpack(">H", query[end - 4:end - 2])[0]
    entry = plan.get(name, {})
    answer = b""
    if qtype == PTR and "ptr" in entry:
        rdata = encode_name(entry["ptr"])
        answer = struct.pack(">HHHIH", 0xC00C, PTR, IN, 60, len(rdata)) + rdata
    elif qtype == SOA and "soa" in entry:
        rdata = encode_name("ns.example") + encode_name(entry["soa"]) + struct.pack(">IIIII", 1, 2, 3, 4, 5)
        answer = struct.pack(">HHHIH", 0xC00C, SOA, IN, 60, len(rdata)) + rdata
    rcode = 0 if answer or name in plan else 3
    header = query[:2] + struct.pack(">HHHHH", 0x8180 | rcode, 1, 1 if answer else 0, 0, 0)
    return header + query[12:end] + answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["dns", "whois"])
    parser.add_argument("--plan", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--delay", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    args = parser.parse_args()
    with open(args.plan) as f:
        plan = json.load(f)
    delay = None if args.delay == "never" else float(args.delay)
    log = open(args.log, "a")
    lock = threading.Lock()
    held = []  # connections of a whois server that never answers stay open

    def note(text):
        with lock:
            log.write(f"Q {time.monotonic():.6f} {text}\n")
            log.flush()

    if args.kind == "dns":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((args.address, 53))

        def answer(query, peer):
            if delay is None:
                return
            time.sleep(delay)
            sock.sendto(dns_reply(query, plan), peer)

        print("ready", flush=True)
        while True:
            query, peer = sock.recvfrom(4096)
            try:
                note(question(query)[0])
            except IndexError:
                continue
            threading.Thread(target=answer, args=(query, peer), daemon=True).start()
    else:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((args.address, 43))
        server.listen(64)

        def serve(conn):
            received = b""
            while b"\n" not in received:
                piece = conn.recv(1024)
                if not piece:
                    break
                received += piece
            text = received.decode("latin-1").strip()
            note(text)
            if delay is None:
                held.append(conn)
                return
            time.sleep(delay)
            conn.sendall(plan.get(text, "").encode())
            conn.close()

        print("ready", flush=True)
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
