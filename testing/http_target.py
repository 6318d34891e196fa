#!/usr/bin/python3
"""Local HTTP server that tests reach through the proxy: byte payloads, upload digests, a probe.

Routes:
  GET  /bytes/N       N random bytes; header X-Content-Sha256 carries their SHA-256 (hex)
  POST /sha256        answers "LENGTH SHA256HEX" of the request body
  HEAD|GET /generate_204  answers 204 with no body
Every response closes its connection. The first line on standard output is
{"event": "listening", "host": ..., "port": ...}; the process ends when standard input closes.
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import sys
import threading

import peerlib

MAX_BYTES = 1 << 31  # bounds what one request may ask for


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        if self.path == "/generate_204":
            self.send_response(204)
            self.end_headers()
            return
        m = re.fullmatch(r"/bytes/(\d+)", self.path)
        if m and int(m.group(1)) <= MAX_BYTES:
            body = os.urandom(int(m.group(1)))
            self.send_body(200, body, [("X-Content-Sha256", hashlib.sha256(body).hexdigest())])
            return
        self.send_body(404, b"not found\n")

    def do_POST(self):
        if self.path != "/sha256":
            self.send_body(404, b"not found\n")
            return
        left = int(self.headers.get("Content-Length", "0"))
        digest, total = hashlib.sha256(), 0
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 16))
            if not chunk:
                break
            digest.update(chunk)
            total += len(chunk)
            left -= len(chunk)
        self.send_body(200, f"{total} {digest.hexdigest()}".encode())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    if not args.host.startswith("127."):
        sys.exit("--host must be a loopback address")
    server = peerlib.LoopbackHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print(json.dumps({"event": "listening", "host": args.host, "port": server.server_address[1]}),
          flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    peerlib.wait_for_stop(signals=(), stdin_watch=True)


if __name__ == "__main__":
    main()
