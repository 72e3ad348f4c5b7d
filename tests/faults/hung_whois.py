"""A whois server that accepts a connection, reads the query and never answers: it sends
nothing and keeps the connection open, for ever or until --close-after seconds have
passed, and then closes it without a byte.

    hung_whois.py --log LOG [--address 127.0.0.1] [--port 43] [--close-after SECONDS]

Every query line received is logged as "Q <text>" the moment it arrives.
"""

import argparse
import socket
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=43)
    parser.add_argument("--close-after", type=float, default=None)
    args = parser.parse_args()
    log = open(args.log, "a")
    lock = threading.Lock()
    held = []  # connections kept open, so that nothing closes them behind our back

    def serve(conn):
        received = b""
        while b"\n" not in received:
            piece = conn.recv(1024)
            if not piece:
                break
            received += piece
        with lock:
            log.write("Q " + received.decode("latin-1").rstrip("\r\n") + "\n")
            log.flush()
        if args.close_after is not None:
            time.sleep(args.close_after)
            conn.close()

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.address, args.port))
    server.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        held.append(conn)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
