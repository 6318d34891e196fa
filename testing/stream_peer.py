#!/usr/bin/python3
"""TCP peer for relay tests. The first line of every connection says what to do:
  sink N          reads N bytes (or up to the end of the stream), answers "LENGTH SHA256HEX" and
                  closes
  source N        sends N bytes (byte i is (i * 7 + 3) mod 256), ends its sending side, reads on
                  to the end and prints {"event": "received", "length": L, "head": first 64 bytes}
  die N           sends N bytes as source does, prints {"event": "dying"} and kills its own
                  process (SIGKILL): the kernel closes the connection
The first line on standard output is {"event": "listening", "host": ..., "port": ...}; the
process ends when standard input closes.
"""
import argparse
import hashlib
import json
import os
import signal
import socket
import sys

import peerlib


def pattern(n):
    return bytes((i * 7 + 3) % 256 for i in range(n))


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        b = conn.recv(1)
        if not b:
            return None
        line += b
    return line.decode().strip()


def read_to_end(conn, limit=None):
    data = bytearray()
    while limit is None or len(data) < limit:
        b = conn.recv(65536 if limit is None else min(65536, limit - len(data)))
        if not b:
            break
        data += b
    return bytes(data)


def serve(conn):
    with conn:
        cmd = read_line(conn)
        if cmd is None:
            return
        words = cmd.split()
        if words[0] == "sink":
            data = read_to_end(conn, int(words[1]))
            conn.sendall(f"{len(data)} {hashlib.sha256(data).hexdigest()}".encode())
        elif words[0] == "source":
            conn.sendall(pattern(int(words[1])))
            conn.shutdown(socket.SHUT_WR)
            data = read_to_end(conn)
            print(json.dumps({"event": "received", "length": len(data), "head": data[:64].decode("latin-1")}),
                  flush=True)
        elif words[0] == "die":
            conn.sendall(pattern(int(words[1])))
            print(json.dumps({"event": "dying"}), flush=True)
            os.kill(os.getpid(), signal.SIGKILL)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    args = p.parse_args()
    if not args.host.startswith("127."):
        sys.exit("--host must be a loopback address")
    lsock = socket.socket()
    lsock.bind((args.host, 0))
    lsock.listen(16)
    print(json.dumps({"event": "listening", "host": args.host, "port": lsock.getsockname()[1]}), flush=True)
    peerlib.accept_loop(lsock, serve)
    peerlib.wait_for_stop(signals=(), stdin_watch=True)


if __name__ == "__main__":
    main()
