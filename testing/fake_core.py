#!/usr/bin/python3
"""Scripted stand-in for the proxy core's control API, for tests of the desktop application.

Tests copy this file under the core's own name (so that the process list shows that name) into
a folder of their own, with an optional script beside it, and let the application start it:

    <folder>/tavro-client-darwin -port N

Files beside the copy:
  fake_core.json      the script (optional):
                        {"routes": {"GET /api/v1/health": [REPLY, ...], ...}}
                      each request of a route takes the next REPLY, the last one repeats; a
                      REPLY is {"status": 200, "body": JSON} or {"status": 200, "raw": "text"},
                      optionally with "delay" (seconds) or "wait_for" (a file name in the folder:
                      the answer waits until it exists, at most 60 s). Routes without a script
                      behave like a core: health answers success, start and stop switch a
                      running flag that status reports, stop without a client answers the
                      core's refusal, speed routes answer an envelope echoing the request.
  fake_core.log       written: one JSON line per request {"method", "path", "headers", "body"},
                      after a first line {"event": "started", "pid", "argv"}.

Only ever listens on 127.0.0.1. Ends on SIGTERM or SIGKILL (it never ends by itself).
"""
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "fake_core.json")
LOG = os.path.join(HERE, "fake_core.log")

lock = threading.Lock()
state = {"running": False, "config": None}
taken = {}


def log(entry):
    with lock:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def load_script():
    try:
        with open(SCRIPT, encoding="utf-8") as f:
            return json.load(f).get("routes", {})
    except FileNotFoundError:
        return {}


ROUTES = load_script()


def scripted(route):
    replies = ROUTES.get(route)
    if not replies:
        return None
    with lock:
        i = taken.get(route, 0)
        taken[route] = i + 1
    return replies[min(i, len(replies) - 1)]


def envelope(success, message=None, data=None):
    out = {"success": success}
    if message:
        out["message"] = message
    if data is not None:
        out["data"] = data
    return out


def default_reply(method, path, body):
    """What a healthy core with one tunnel client slot answers."""
    try:
        request = json.loads(body) if body else None
    except ValueError:
        request = None
    if path == "/api/v1/health" and method == "GET":
        return 200, envelope(True, "Tavro API is running")
    if path == "/api/v1/client/status" and method == "GET":
        with lock:
            return 200, envelope(True, data={"running": state["running"]})
    if path == "/api/v1/client/start" and method == "POST":
        with lock:
            if state["running"]:
                return 409, envelope(False, "Tavro client is already running")
            state["running"] = True
            state["config"] = request
        client = ((request or {}).get("config") or {}).get("client") or {}
        return 200, envelope(True, "Tavro client started successfully",
                             {"socks5_port": client.get("socks5_port"), "server_addr": client.get("server_addr")})
    if path == "/api/v1/client/stop" and method == "POST":
        with lock:
            if not state["running"]:
                return 400, envelope(False, "No Tavro client is running")
            state["running"] = False
        return 200, envelope(True, "Tavro client stopped successfully")
    if path.startswith("/api/v1/speed/"):
        return 200, envelope(True, "echo", {"path": path, "request": request})
    return 404, envelope(False, "not found")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the real core

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        log({"method": self.command, "path": self.path,
             "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        reply = scripted(self.command + " " + self.path)
        if reply is None:
            status, payload = default_reply(self.command, self.path, body)
            raw = json.dumps(payload).encode()
        else:
            if "wait_for" in reply:
                flag = os.path.join(HERE, reply["wait_for"])
                deadline = time.time() + 60
                while not os.path.exists(flag) and time.time() < deadline:
                    time.sleep(0.02)
            if reply.get("delay"):
                time.sleep(reply["delay"])
            status = reply.get("status", 200)
            raw = reply["raw"].encode() if "raw" in reply else json.dumps(reply.get("body")).encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(raw)))
            self.end_headers()
            self.wfile.write(raw)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main(argv):
    port = 35229
    if len(argv) >= 2 and argv[0] == "-port":
        port = int(argv[1])
    log({"event": "started", "pid": os.getpid(), "argv": argv})
    server = Server(("127.0.0.1", port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
