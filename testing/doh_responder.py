#!/usr/bin/python3
"""DNS-over-HTTPS JSON responder on loopback, for tests.

Command line (stable; other tests rely on it):

    doh_responder.py --answers FILE [--certdir DIR] [--host 127.0.0.1] [--port 0] [--log FILE]
                     [--stdin-watch]

Serves HTTPS GET /resolve?name=N&type=T with a JSON body in the public resolvers' JSON form
({"Status", "TC", "RD", "RA", "AD", "CD", "Answer": [{"name", "type", "TTL", "data"}]}).
The certificate comes from testing/testca.py in --certdir (made there when missing; default: a
fresh temporary directory); clients trust DIR/ca.pem. Once listening it prints one line, the
port number, on standard output and flushes it. It ends on SIGTERM/SIGINT, and with
--stdin-watch also when its standard input reaches end of file (so a test that dies takes the
responder with it).

FILE is JSON, read again on every request (tests may rewrite it between requests):
    {
      "example.test": {"A": ["192.0.2.1"], "AAAA": ["2001:db8::1"], "TXT": ["\"abc\" \"def\""],
                       "CNAME": ["alias.test."], "TTL": 300},
      "v6only.test":  {"AAAA": ["2001:db8::2"]},
      "broken.test":  {"fault": "http:503"},
      "gone.test":    {"A": {"fault": "dns-status:3"}, "AAAA": ["2001:db8::3"]}
    }
Names are matched case-insensitively, with or without a final dot. "CNAME" entries are put in
front of the answers of every A, AAAA or TXT query of that name (type 5), as resolvers do.
A name not in the file gets Status 3 (NXDOMAIN); a known name without the asked type gets
Status 0 and no "Answer" member. A "fault" (for the whole name or one type) is one of:
    http:CODE        HTTP status CODE with a short text body
    dns-status:N     Status N, no "Answer"
    no-answer        Status 0, no "Answer" member
    empty-answer     Status 0, "Answer": []
    bad-json         a body that is not JSON
    hang             no answer; the connection is held for up to 30 s
    close            the connection is closed without an answer

--log FILE appends one JSON line per request: {"path", "query", "name", "type", "accept"}
("query" is the raw query string, still percent-encoded).
"""
import argparse
import json
import os
import socket
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402
import testca  # noqa: E402

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "MX": 15, "TXT": 16, "AAAA": 28}

OPTS = None
LOG_LOCK = threading.Lock()


def load_answers():
    with open(OPTS.answers, "r", encoding="utf-8") as f:
        data = json.load(f)
    return {k.lower().rstrip("."): v for k, v in data.items()}


def log_request(entry):
    if not OPTS.log:
        return
    with LOG_LOCK, open(OPTS.log, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def body_for(status, answers):
    doc = {"Status": status, "TC": False, "RD": True, "RA": True, "AD": False, "CD": False}
    if answers is not None:
        doc["Answer"] = answers
    return doc


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def send_body(self, code, content_type, payload):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_GET(self):
        parts = urlsplit(self.path)
        q = parse_qs(parts.query, keep_blank_values=True)
        name = q.get("name", [""])[0]
        qtype = q.get("type", ["A"])[0].upper()
        log_request({"path": parts.path, "query": parts.query, "name": name, "type": qtype,
                     "accept": self.headers.get("Accept", "")})
        if parts.path != "/resolve":
            self.send_body(404, "text/plain", b"not found")
            return
        try:
            answers = load_answers()
        except (OSError, ValueError) as e:
            self.send_body(500, "text/plain", ("answers file: %s" % e).encode())
            return
        entry = answers.get(name.lower().rstrip("."))
        if entry is None:
            self.reply(body_for(3, None))
            return
        configured = entry.get(qtype)
        fault = entry.get("fault")
        if isinstance(configured, dict):
            fault = configured.get("fault", fault)
        if fault:
            self.fault(fault)
            return
        if configured is None:
            self.reply(body_for(0, None))
            return
        ttl = int(entry.get("TTL", 300))
        owner = name.rstrip(".") + "."
        out = [{"name": owner, "type": TYPES["CNAME"], "TTL": ttl, "data": c}
               for c in entry.get("CNAME", []) if qtype != "CNAME"]
        out += [{"name": owner, "type": TYPES.get(qtype, 0), "TTL": ttl, "data": d} for d in configured]
        self.reply(body_for(0, out))

    def reply(self, doc):
        self.send_body(200, "application/dns-json", json.dumps(doc).encode())

    def fault(self, fault):
        if fault.startswith("http:"):
            code = int(fault[5:])
            self.send_body(code, "text/plain", ("fault %d" % code).encode())
        elif fault.startswith("dns-status:"):
            self.reply(body_for(int(fault[11:]), None))
        elif fault == "no-answer":
            self.reply(body_for(0, None))
        elif fault == "empty-answer":
            self.reply(body_for(0, []))
        elif fault == "bad-json":
            self.send_body(200, "application/dns-json", b"{not json")
        elif fault == "hang":
            self.connection.settimeout(30)
            try:
                self.connection.recv(1)  # returns when the client gives up and closes
            except (OSError, socket.timeout):
                pass
            self.close_connection = True
        elif fault == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        else:
            self.send_body(500, "text/plain", ("unknown fault %s" % fault).encode())


class Server(peerlib.TLSHTTPServer):
    address_family = socket.AF_INET

    def __init__(self, addr, ctx):
        if ":" in addr[0]:
            self.address_family = socket.AF_INET6
        super().__init__(addr, Handler, ctx)


def main(argv):
    global OPTS
    p = argparse.ArgumentParser(description="loopback DNS-over-HTTPS JSON responder")
    p.add_argument("--answers", required=True)
    p.add_argument("--certdir")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log")
    p.add_argument("--stdin-watch", action="store_true")
    OPTS = p.parse_args(argv)
    certdir = OPTS.certdir or tempfile.mkdtemp(prefix="doh-ca-")
    paths = testca.ensure(certdir)
    srv = Server((OPTS.host, OPTS.port), peerlib.tls_server_context(paths))
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(srv.server_address[1], flush=True)
    peerlib.wait_for_stop(stdin_watch=OPTS.stdin_watch)
    srv.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
