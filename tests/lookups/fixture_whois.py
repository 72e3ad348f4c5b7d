"""A whois server of the tests (RFC 3912): one query line per connection, a canned
reply, then the connection is closed.

    fixture_whois.py --plan PLAN.json --log LOG [--address 127.0.0.1 | IPV6] [--port 43]

PLAN maps a query text to its reply, base64-encoded (an empty reply closes at once), or
to a list of such pieces, sent one by one with a pause of PAUSE seconds before each
piece after the first, so that the client has read everything before the next arrives.
Unknown queries get the registry's no-entries answer. Every request is logged as a
JSON line with the exact bytes received.
"""

import argparse
import base64
import json
import socket
import socketserver
import sys
import time

PAUSE = 0.3

NO_ENTRIES = b"%%  No entries found for the selected source(s).\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plan", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=43)
    args = parser.parse_args()
    with open(args.plan) as f:
        plan = {query: [base64.b64decode(piece) for piece in (reply if isinstance(reply, list) else [reply])]
                for query, reply in json.load(f).items()}
    log = open(args.log, "a")

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            conn = self.request
            conn.settimeout(5)
            received = b""
            try:
                while b"\r\n" not in received and len(received) < 1024:
                    piece = conn.recv(1024)
                    if not piece:
                        break
                    received += piece
                # Anything sent behind the line would show here.
                conn.settimeout(0.2)
                try:
                    received += conn.recv(1024)
                except socket.timeout:
                    pass
            except OSError:
                pass
            query = received.split(b"\r\n")[0].decode(errors="replace")
            log.write(json.dumps({"received": received.decode("latin-1")}) + "\n")
            log.flush()
            try:
                conn.settimeout(10)
                for n, piece in enumerate(plan.get(query, [NO_ENTRIES])):
                    if n:
                        time.sleep(PAUSE)
                    conn.sendall(piece)
            except OSError:
                pass  # the client may stop reading early, as it must past 8191 bytes

    socketserver.TCPServer.allow_reuse_address = True
    if ":" in args.address:
        socketserver.ThreadingTCPServer.address_family = socket.AF_INET6
    server = socketserver.ThreadingTCPServer((args.address, args.port), Handler)
    server.daemon_threads = True
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
