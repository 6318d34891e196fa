#!/usr/bin/python3
"""Fake back end for the desktop application's back-end client tests, on loopback over HTTPS.

Command line:

    fake_backend.py --config FILE --certdir DIR [--host 127.0.0.1]... [--dns NAME]...
                    [--stdin-watch]

Listens on every --host (default 127.0.0.1), all on one port number, so that one URL pinned to
different loopback addresses reaches different endpoints. The certificate comes from
testing/testca.py in DIR (made when missing, with the SANs DNS:localhost, the --dns names,
IP:127.0.0.1 and every --host); clients trust DIR/ca.pem. Once listening it prints one line,
the port number, and flushes it; then one JSON line per request it served (see "Log").
It ends on SIGTERM/SIGINT, and with --stdin-watch when standard input reaches end of file.

FILE is JSON, read again on every request (tests may rewrite it between requests):
    {
      "key": "<64 hex digits>",          AES-256-GCM key of the sealed bodies
      "rpc": {"<case>": ACTION, ...},    POST /api/encryption/rpc; the case is params["case"]
                                         when the request has one, else the method name;
                                         an unknown case answers {"result": {"echo": ...}}
      "rpc": {"<case>": [ACTION, ...]}   a sequence: the case's n-th request gets the n-th action,
                                         the last one repeating; counting starts again whenever
                                         FILE is rewritten
      "paths": {"/p": ACTION, ...},      any other path except /health
      "health": {"<host>": ACTION, "*": ACTION}   GET /health per listening address
    }
ACTION (every member optional):
    "header_delay": S     wait S seconds before the status line
    "hold": "PATH"        wait until PATH exists (at most 30 s) before the status line
    "body_delay": S       send the headers (with Content-Length), wait S seconds, then the body
    "close": true         close the connection without any reply
    "status": N           HTTP status (default 200)
    "location": "URL"     a Location header field with the reply
    "body": "text" / "body_hex": "..."   raw body, not sealed
    "sealed": "text" / "sealed_hex": "..."   body = the plaintext sealed with the key
    "result": V, "error": {...}, "id": V, "omit_id": true   (rpc) sealed JSON-RPC reply; the id is
                                         the request's unless given; both members may be given
    "reply": "text"       (rpc) this plaintext sealed as the reply, verbatim
    "bad_seal": true      a well-formed sealed text under another key
    "echo": true          (paths) sealed JSON of the request: method, path, headers, plaintext
Health default: status 200, body {"message":"ok","status":"ok"}.

Log, one JSON line per request on standard output:
    {"listener", "port", "sni", "method", "path", "headers": [[name, value]...],
     "body", "plaintext" (the opened body, or null), "request" (the parsed JSON-RPC request or null)}
"""
import argparse
import base64
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402
import testca  # noqa: E402

OPTS = None
OUT_LOCK = threading.Lock()


def load_config():
    """The configuration and the identity of the file it was read from."""
    with open(OPTS.config, "r", encoding="utf-8") as f:
        st = os.fstat(f.fileno())
        text = f.read()
    return json.loads(text), (st.st_ino, st.st_mtime_ns, text)


SEQ_LOCK = threading.Lock()
SEQ_STATE = {"stamp": None, "served": {}}


def pick_action(action, case, stamp):
    """One action of a case: a sequence yields its next member, the last one repeating."""
    if not isinstance(action, list):
        return action
    if not action:
        return None
    with SEQ_LOCK:
        if stamp != SEQ_STATE["stamp"]:
            SEQ_STATE["stamp"] = stamp
            SEQ_STATE["served"] = {}
        n = SEQ_STATE["served"].get(case, 0)
        SEQ_STATE["served"][case] = n + 1
    return action[min(n, len(action) - 1)]


def seal(key, plaintext):
    nonce = os.urandom(12)
    return base64.b64encode(nonce + AESGCM(key).encrypt(nonce, plaintext, None))


def unseal(key, text):
    try:
        raw = base64.b64decode(text, validate=True)
        return AESGCM(key).decrypt(raw[:12], raw[12:], None)
    except Exception:  # noqa: BLE001 - a bad seal is logged as "no plaintext"
        return None


def emit(entry):
    with OUT_LOCK:
        sys.stdout.write(json.dumps(entry, ensure_ascii=False) + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def serve(self):
        cfg, stamp = load_config()
        key = bytes.fromhex(cfg.get("key", "00" * 32))
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        # The request target as sent: the server class folds a leading "//" of self.path.
        target = self.requestline.split(" ")[1] if " " in self.requestline else self.path
        path = target.split("?", 1)[0]
        plaintext = unseal(key, body) if body else None
        request = None
        if plaintext is not None:
            try:
                request = json.loads(plaintext)
            except ValueError:
                request = None
        emit({"listener": self.server.server_address[0], "port": self.server.server_address[1],
              "sni": getattr(self.connection, "sni_name", None), "method": self.command,
              "path": path, "headers": [[k, v] for k, v in self.headers.items()],
              "body": body.decode("utf-8", "replace"),
              "plaintext": plaintext.decode("utf-8", "replace") if plaintext is not None else None,
              "request": request})

        if path == "/health" and self.command == "GET":
            health = cfg.get("health", {})
            action = health.get(self.server.server_address[0], health.get("*"))
            if action is None:
                action = {"body": json.dumps({"message": "ok", "status": "ok"})}
            self.act(action, key, None)
        elif path == "/api/encryption/rpc" and self.command == "POST":
            case = None
            if isinstance(request, dict):
                params = request.get("params")
                if isinstance(params, dict) and isinstance(params.get("case"), str):
                    case = params["case"]
                else:
                    case = request.get("method")
            action = pick_action(cfg.get("rpc", {}).get(case), case, stamp) if case is not None else None
            if action is None:
                if request is None:
                    action = {"status": 400, "body": "request not sealed with the key"}
                else:
                    auth = self.headers.get_all("Authorization")
                    action = {"result": {"echo": {"method": request.get("method"),
                                                  "params": request.get("params"),
                                                  "authorization": auth}}}
            self.act(action, key, request)
        else:
            action = cfg.get("paths", {}).get(path, {"status": 404, "body": "no such path"})
            if action.get("echo"):
                action = dict(action)
                action["sealed"] = json.dumps({
                    "method": self.command, "path": target,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "plaintext": plaintext.decode("utf-8", "replace") if plaintext is not None
                    else None})
            self.act(action, key, None)

    def act(self, action, key, request):
        if action.get("header_delay"):
            time.sleep(float(action["header_delay"]))
        if action.get("hold"):
            deadline = time.monotonic() + 30
            while not os.path.exists(action["hold"]) and time.monotonic() < deadline:
                time.sleep(0.02)
        if action.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "body_hex" in action:
            payload = bytes.fromhex(action["body_hex"])
        elif "body" in action:
            payload = action["body"].encode("utf-8")
        elif "sealed_hex" in action:
            payload = seal(key, bytes.fromhex(action["sealed_hex"]))
        elif "sealed" in action:
            payload = seal(key, action["sealed"].encode("utf-8"))
        elif action.get("bad_seal"):
            payload = seal(os.urandom(32), b'{"jsonrpc":"2.0","id":"x","result":1}')
        elif "reply" in action:
            payload = seal(key, action["reply"].encode("utf-8"))
        elif "result" in action or "error" in action or "omit_id" in action:
            doc = {"jsonrpc": "2.0"}
            if not action.get("omit_id"):
                doc["id"] = action.get("id", (request or {}).get("id", "no-id"))
            if "result" in action:
                doc["result"] = action["result"]
            if "error" in action:
                doc["error"] = action["error"]
            payload = seal(key, json.dumps(doc, ensure_ascii=False).encode("utf-8"))
        else:
            payload = b""
        self.send_response(int(action.get("status", 200)))
        self.send_header("Content-Type", "text/plain")
        if "location" in action:
            self.send_header("Location", action["location"])
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if action.get("body_delay"):
            self.wfile.flush()
            time.sleep(float(action["body_delay"]))
        try:
            self.wfile.write(payload)
        except OSError:
            pass


class Server(peerlib.TLSHTTPServer):
    allow_reuse_address = False
    socket_timeout = 60

    def __init__(self, addr, ctx):
        super().__init__(addr, Handler, ctx)


def bind_all(hosts, ctx):
    """All listeners on one port number: the first picks a free one, the others follow."""
    for _ in range(50):
        first = Server((hosts[0], 0), ctx)
        port = first.server_address[1]
        servers = [first]
        try:
            for h in hosts[1:]:
                servers.append(Server((h, port), ctx))
            return servers
        except OSError:
            for s in servers:
                s.server_close()
    raise SystemExit("no common free port")


def main(argv):
    global OPTS
    p = argparse.ArgumentParser(description="loopback fake back end")
    p.add_argument("--config", required=True)
    p.add_argument("--certdir", required=True)
    p.add_argument("--host", action="append")
    p.add_argument("--dns", action="append", default=[])
    p.add_argument("--stdin-watch", action="store_true")
    OPTS = p.parse_args(argv)
    hosts = OPTS.host or ["127.0.0.1"]
    paths = testca.ensure(OPTS.certdir, ["localhost"] + OPTS.dns,
                          sorted(set(["127.0.0.1"] + hosts)))
    ctx = peerlib.tls_server_context(paths)

    def on_sni(sslobj, name, _ctx):
        try:
            sslobj.sni_name = name
        except AttributeError:
            pass
    ctx.sni_callback = on_sni
    servers = bind_all(hosts, ctx)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(servers[0].server_address[1], flush=True)

    peerlib.wait_for_stop(stdin_watch=OPTS.stdin_watch)
    for s in servers:
        s.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
