#!/usr/bin/python3
"""Sink target: a TCP server on 127.0.0.1 that ends its sending side as soon as it accepts a
connection, then reads everything the client sends.

The first line on standard output is {"event": "listening", "host": ..., "port": ...}; after each
connection's end one line {"event": "received", "bytes": N, "sha256": HEX} follows. The process
ends when standard input closes.
"""

import hashlib
import json
import socket
import sys
import threading

import peerlib

_lock = threading.Lock()


def emit(event, **fields):
    with _lock:
        sys.stdout.write(json.dumps({"event": event, **fields}, sort_keys=True) + "\n")
        sys.stdout.flush()


def serve(conn):
    conn.shutdown(socket.SHUT_WR)
    digest, total = hashlib.sha256(), 0
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            digest.update(data)
            total += len(data)
    except OSError as e:
        emit("error", error=str(e))
    finally:
        conn.close()
    emit("received", bytes=total, sha256=digest.hexdigest())


def main():
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(64)
    emit("listening", host="127.0.0.1", port=lsock.getsockname()[1])
    peerlib.accept_loop(lsock, serve)
    peerlib.wait_for_stop(stdin_watch=True)


if __name__ == "__main__":
    main()
