#!/usr/bin/python3
"""Raw HTTP-upgrade server for the tests of the upgrade transport, on loopback.

Run:  /usr/bin/python3 upgrade_peer.py --answer MODE [--listen-host 127.0.0.1|::1]
MODE is one of
    101         "101 Switching Protocols", then echoes the stream back
    101+bytes   the same with "EXTRA" in the same write as the head, then echoes
    200         "200 OK" with an empty body
    close       closes each connection as soon as it is accepted
    silent      reads the request and never answers
    garbage     answers a line that is no HTTP status line
First output line: {"event": "listening", "port": P}; then {"event": "request", "hex": ...}
with the bytes of each request head as received. Ends on SIGTERM or when standard input closes.
"""
import argparse
import json
import socket
import sys

import peerlib

ANSWERS = {
    "101": b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
    "101+bytes": b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\nEXTRA",
    "200": b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    "garbage": b"hello there\r\n\r\n",
}


def emit(event, **fields):
    sys.stdout.write(json.dumps({"event": event, **fields}, sort_keys=True) + "\n")
    sys.stdout.flush()


def serve(conn, mode):
    with conn:
        if mode == "close":
            return
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            b = conn.recv(4096)
            if not b:
                return
            head += b
        emit("request", hex=head.hex())
        if mode == "silent":
            while conn.recv(4096):
                pass
            return
        conn.sendall(ANSWERS[mode])
        if not mode.startswith("101"):
            return
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--answer", required=True, choices=["101", "101+bytes", "200", "close", "silent", "garbage"])
    p.add_argument("--listen-host", default="127.0.0.1", choices=["127.0.0.1", "::1"])
    args = p.parse_args()
    family = socket.AF_INET6 if ":" in args.listen_host else socket.AF_INET
    lsock = socket.socket(family, socket.SOCK_STREAM)
    lsock.bind((args.listen_host, 0))
    lsock.listen(16)
    emit("listening", port=lsock.getsockname()[1])
    peerlib.accept_loop(lsock, lambda conn: serve(conn, args.answer))
    peerlib.wait_for_stop(stdin_watch=True)


if __name__ == "__main__":
    main()
