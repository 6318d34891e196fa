#!/usr/bin/python3
"""The proxy core's control API, end to end: the real binary on a free loopback port.

Usage: control_api_test.py PATH-TO-tavro-client-darwin
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None
NO_CLIENT = b'{"success":false,"message":"No Tavro client is running"}\n'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reply:
    def __init__(self, raw):
        head, _, body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        self.body = body

    def json(self):
        return json.loads(self.body)


class Core:
    """One running proxy core with its console captured in files."""

    def __init__(self, args=None, port=None):
        self.port = port or free_port()
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([BINARY] + (args or ["-port", str(self.port)]),
                                     stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)
        for _ in range(200):  # bounded: at most ~10 s
            try:
                if self.request("GET", "/api/v1/health").status == 200:
                    return
            except OSError:
                time.sleep(0.05)
        self.close()
        raise RuntimeError("proxy core did not come up: " + self.stderr())

    def request(self, method, path, body=None, headers=None, host=None, timeout=15):
        data = body if isinstance(body, bytes) else (body or "").encode()
        hdrs = {"Host": host if host is not None else "127.0.0.1:%d" % self.port}
        hdrs.update(headers or {})
        req = "%s %s HTTP/1.1\r\n" % (method, path)
        for k, v in hdrs.items():
            req += "%s: %s\r\n" % (k, v)
        req += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(data)
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(req.encode() + data)
            raw = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                raw += chunk
        return Reply(raw)

    def post(self, path, doc=None, **kw):
        return self.request("POST", path, body=json.dumps(doc) if doc is not None else "", **kw)

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode()

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.err.close()


def listening_ports(pid):
    """TCP ports the process listens on, read from /proc (its sockets' inodes)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                ports.add(int(cols[1].split(":")[1], 16))
    return ports


def start_doc(port, **client):
    c = {"socks5_port": port, "server_addr": "127.0.0.1:9", "token": "secret-token", "protocol": "tcp"}
    c.update(client)
    return {"config": {"log_level": "info", "client": c}}


class CommandLine(unittest.TestCase):
    def run_core(self, args):
        p = subprocess.run([BINARY] + args, capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_exit_codes(self):
        usage = "Usage of tavro-client-darwin:\n  -port int\n    \tAPI 服务端口 (default 35229)\n"
        rows = [
            (["-h"], 0, ""),
            (["-help"], 0, ""),
            (["-x"], 2, "flag provided but not defined: -x\n"),
            (["-port", "abc"], 2, 'invalid value "abc" for flag -port: parse error\n'),
            (["-port=12x"], 2, 'invalid value "12x" for flag -port: parse error\n'),
            (["-port"], 2, "flag needs an argument: -port\n"),
        ]
        for args, code, reason in rows:
            with self.subTest(args=args):
                rc, out, err = self.run_core(args)
                self.assertEqual(rc, code)
                self.assertEqual(err, reason + usage)
                self.assertEqual(out, "")

    def test_port_taken_ends_with_status_1(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            rc, out, err = self.run_core(["-port", str(port)])
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith("启动 Tavro API 服务器在端口 %d...\n" % port), out)
        self.assertTrue(err.startswith("启动 HTTP 服务器失败: listen 127.0.0.1:%d: " % port), err)

    def test_port_0_serves_on_the_port_the_system_chose(self):
        proc = subprocess.Popen([BINARY, "-port", "0"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            ports = set()
            for _ in range(200):  # bounded: at most ~10 s
                ports = listening_ports(proc.pid)
                if ports:
                    break
                time.sleep(0.05)
            self.assertEqual(len(ports), 1, ports)
            core = Core.__new__(Core)
            core.port = ports.pop()
            r = core.request("GET", "/api/v1/health")
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(core.request("GET", "/api/v1/health", host="127.0.0.1:0").status, 403)
        finally:
            proc.kill()
            proc.wait()

    def test_banner_and_endpoints(self):
        port = free_port()
        for args in (["-port", str(port)], ["-port=%d" % port, "ignored", "-x"]):
            with self.subTest(args=args):
                core = Core(args, port)
                try:
                    want = (
                        "启动 Tavro API 服务器在端口 %d...\n"
                        "Tavro API 服务器正在运行在 http://localhost:%d\n"
                        "可用的端点:\n"
                        "  - GET  /api/v1/health          - 健康检查\n"
                        "  - POST /api/v1/client/start    - 启动Tavro客户端\n"
                        "  - POST /api/v1/client/stop     - 停止Tavro客户端\n"
                        "  - POST /api/v1/client/restart  - 重启Tavro客户端\n"
                        "  - GET  /api/v1/client/status   - 获取客户端状态\n"
                        "  - GET  /api/v1/client/config   - 获取当前运行的客户端配置\n"
                        "  - POST /api/v1/client/ping     - 测试当前客户端延迟\n"
                        "  - POST /api/v1/speed/test      - 单节点测速\n"
                        "  - POST /api/v1/speed/batch     - 多节点测速\n"
                        "  - GET  /api/v1/speed/results   - 获取所有测速结果\n"
                        "  - GET  /api/v1/speed/fastest   - 获取最快的服务器\n"
                        "\n按 Ctrl+C 停止...\n") % (port, port)
                    self.assertEqual(core.stdout(), want)
                finally:
                    core.close()


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.core = Core()

    @classmethod
    def tearDownClass(cls):
        cls.core.close()

    def test_health(self):
        before = int(time.time())
        r = self.core.request("GET", "/api/v1/health")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["content-type"], "application/json")
        stamp = r.json()["data"]["timestamp"]
        self.assertGreaterEqual(stamp, before)
        self.assertEqual(r.body, b'{"success":true,"message":"OK","data":{"status":"healthy","timestamp":%d}}\n' % stamp)

    def test_answers_without_a_client(self):
        rows = [
            ("POST", "/api/v1/client/stop", "", 200, NO_CLIENT),
            ("POST", "/api/v1/client/restart", "", 200, NO_CLIENT),
            ("GET", "/api/v1/client/config", "", 200, NO_CLIENT),
            ("POST", "/api/v1/client/ping", "{}", 200, NO_CLIENT),
            ("GET", "/api/v1/client/status", "", 200,
             b'{"success":true,"message":"Status retrieved successfully","data":{"running":false}}\n'),
            ("GET", "/api/v1/speed/results", "", 200,
             b'{"success":true,"message":"Results retrieved successfully","data":{}}\n'),
            ("GET", "/api/v1/speed/fastest", "", 200,
             b'{"success":false,"message":"No speed test results available"}\n'),
        ]
        for method, path, body, status, want in rows:
            with self.subTest(path=path):
                r = self.core.request(method, path, body=body)
                self.assertEqual((r.status, r.body), (status, want))
                self.assertEqual(r.headers["content-type"], "application/json")

    def test_request_validation(self):
        rows = [
            ("/api/v1/speed/test", {"server_addr": "127.0.0.1:1"}, 400, "id is required"),
            ("/api/v1/speed/test", {}, 400, "id is required"),
            ("/api/v1/speed/test", {"id": "a", "server_addr": None}, 400, "server_addr is required"),
            ("/api/v1/speed/test", {"id": "a", "timeout": "10"}, 400, None),
            ("/api/v1/speed/batch", {}, 400, "servers list cannot be empty"),
            ("/api/v1/speed/batch", {"servers": []}, 400, "servers list cannot be empty"),
            ("/api/v1/speed/batch", {"servers": None}, 400, "servers list cannot be empty"),
            ("/api/v1/speed/batch", {"servers": [{"server_addr": "x"}, {"id": "b"}]}, 400,
             "server[0] missing required field 'id'"),
            ("/api/v1/speed/batch", {"servers": [{"id": "a"}, None]}, 400, "server[1] missing required field 'id'"),
            ("/api/v1/speed/batch", {"servers": {"id": "a"}}, 400, None),
            ("/api/v1/speed/batch", {"servers": [{"id": 1}]}, 400, None),
            ("/api/v1/client/ping", {"timeout": 1.5}, 400, None),
            ("/api/v1/client/ping", {"test_url": 5}, 400, None),
        ]
        for path, doc, status, message in rows:
            with self.subTest(path=path, doc=doc):
                r = self.core.post(path, doc)
                self.assertEqual(r.status, status)
                got = r.json()
                self.assertFalse(got["success"])
                if message is None:
                    self.assertTrue(got["message"].startswith("Invalid request body: "), got)
                else:
                    self.assertEqual(r.body, json.dumps({"success": False, "message": message},
                                                        separators=(",", ":")).encode() + b"\n")

    def test_unreadable_bodies(self):
        for path in ("/api/v1/client/start", "/api/v1/client/ping", "/api/v1/speed/test", "/api/v1/speed/batch"):
            for body in ("", "{", "[1,2]", "not json", '{"a":1} trailing'):
                with self.subTest(path=path, body=body):
                    r = self.core.request("POST", path, body=body)
                    self.assertEqual(r.status, 400)
                    self.assertTrue(r.json()["message"].startswith("Invalid request body: "), r.body)

    def test_deeply_nested_bodies_are_refused(self):
        deep = "[" * 50000 + "]" * 50000
        bodies = ['{"a":%s,"b":1}' % deep, '{"config":{"client":{"fakedns":%s}}}' % deep,
                  '{"servers":[{"id":"a","x":%s}]}' % deep]
        for path in ("/api/v1/client/start", "/api/v1/client/ping", "/api/v1/speed/test", "/api/v1/speed/batch"):
            for body in bodies:
                with self.subTest(path=path, body=body[:30]):
                    r = self.core.request("POST", path, body=body)
                    self.assertEqual(r.status, 400)
                    self.assertTrue(r.json()["message"].startswith("Invalid request body: "), r.body[:200])
        self.assertEqual(self.core.request("GET", "/api/v1/health").status, 200)

    def test_invalid_config(self):
        rows = [
            {},  # no config member: read as an empty document
            {"config": {"client": {"speed_limit": -1}}},
            {"config": {"client": {"speed_limit": "10"}}},
            {"config": {"client": {"socks5_port": 5080.5}}},
            {"config": {"client": "x"}},
            {"config": 5},
        ]
        for doc in rows:
            with self.subTest(doc=doc):
                r = self.core.post("/api/v1/client/start", doc)
                self.assertEqual(r.status, 400)
                self.assertTrue(r.json()["message"].startswith("Invalid config JSON: "), r.body)
        self.assertEqual(self.core.request("GET", "/api/v1/client/status").json()["data"], {"running": False})

    def test_escaping_of_markup_characters(self):
        r = self.core.request("POST", "/api/v1/client/ping", body="<a&b>")
        self.assertEqual(r.status, 400)
        self.assertIn(b"\\u003c", r.body)
        for ch in (b"<", b">", b"&"):
            self.assertNotIn(ch, r.body)
        self.assertEqual(r.json()["message"][:22], "Invalid request body: ")

    def test_unknown_paths_and_wrong_methods(self):
        rows = [
            ("GET", "/api/v1/health/", 404),
            ("GET", "/api/v1/Health", 404),
            ("POST", "/api/v1/nothing", 404),
            ("HEAD", "/api/v1/nothing", 404),
            ("GET", "/api/v1/client/start", 405),
            ("HEAD", "/api/v1/health", 405),
            ("POST", "/api/v1/health", 405),
            ("PUT", "/api/v1/client/stop", 405),
            ("DELETE", "/api/v1/speed/results", 405),
        ]
        for method, path, status in rows:
            with self.subTest(method=method, path=path):
                r = self.core.request(method, path)
                self.assertEqual(r.status, status)
                self.assertEqual(r.headers["content-type"], "text/plain; charset=utf-8")
                if method == "HEAD":  # the length of the body it would have, and no body
                    self.assertEqual(r.body, b"")
                    self.assertEqual(r.headers["content-length"],
                                     "19" if status == 405 else str(len(b"404 page not found\n")))
                elif status == 405:
                    self.assertEqual(r.body, b"Method not allowed\n")
        # The query string is not part of the path.
        self.assertEqual(self.core.request("GET", "/api/v1/health?x=1").status, 200)

    def test_browser_and_foreign_host_requests_are_forbidden(self):
        port = self.core.port
        forbidden = b'{"success":false,"message":"Forbidden"}\n'
        rows = [
            ({"Origin": "http://127.0.0.1:%d" % port}, None, "GET", "/api/v1/health", 403),
            ({"Origin": "null"}, None, "POST", "/api/v1/client/start", 403),
            ({"Origin": "https://evil.example"}, None, "GET", "/api/v1/nothing", 403),
            ({"Origin": "https://evil.example"}, None, "GET", "/api/v1/client/start", 403),
            ({"Sec-Fetch-Site": "cross-site"}, None, "GET", "/api/v1/client/status", 403),
            ({"Sec-Fetch-Site": "same-origin"}, None, "GET", "/api/v1/health", 403),
            ({}, "evil.example:%d" % port, "GET", "/api/v1/health", 403),
            ({}, "127.0.0.1:%d" % (port + 1 if port < 65535 else port - 1), "GET", "/api/v1/health", 403),
            ({}, "127.0.0.1", "GET", "/api/v1/health", 403),
            ({}, "", "GET", "/api/v1/health", 403),
            ({"Sec-Fetch-Site": "none"}, None, "GET", "/api/v1/health", 200),
            ({}, "LOCALHOST:%d" % port, "GET", "/api/v1/health", 200),
            ({}, "localhost:%d" % port, "GET", "/api/v1/health", 200),
        ]
        for headers, host, method, path, status in rows:
            with self.subTest(headers=headers, host=host, path=path):
                r = self.core.request(method, path, headers=headers, host=host)
                self.assertEqual(r.status, status)
                if status == 403:
                    self.assertEqual(r.body, forbidden)
                    self.assertEqual(r.headers["content-type"], "application/json")

    def test_keep_alive_serves_requests_in_turn(self):
        with socket.create_connection(("127.0.0.1", self.core.port), timeout=10) as s:
            req = ("GET /api/v1/client/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.core.port).encode()
            s.sendall(req + req)
            raw = b""
            while raw.count(b"running") < 2:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "connection closed early")
                raw += chunk
        self.assertEqual(raw.count(b"HTTP/1.1 200 OK"), 2)


class ClientLifecycle(unittest.TestCase):
    def setUp(self):
        self.core = Core()

    def tearDown(self):
        self.core.close()

    def status(self):
        return self.core.request("GET", "/api/v1/client/status").json()["data"]["running"]

    def test_start_config_ping_restart_stop(self):
        core = self.core
        p = free_port()
        doc = start_doc(p, enable_udp=True, ws_path="/w", ws_ip="1.2.3.4", ws_tls=True, speed_limit=3,
                        encrypt=True, fakedns={"ttl": 60, "enabled": True, "tag": "<a&b>"},
                        routing={"builtin_mode": False, "routing_mode": "m", "chinese_action": "direct",
                                 "rules": [{"action": "block", "match": "x.example", "type": "domain"}]})
        r = core.post("/api/v1/client/start", doc)
        self.assertEqual((r.status, r.body), (200,
            b'{"success":true,"message":"Tavro client started successfully",'
            b'"data":{"server_addr":"127.0.0.1:9","socks5_port":%d}}\n' % p))
        self.assertTrue(self.status())

        # The SOCKS5 listener is up on 127.0.0.1:p and answers a greeting.
        with socket.create_connection(("127.0.0.1", p), timeout=5) as s:
            s.settimeout(5)
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(s.recv(2), b"\x05\x00")

        # A second start is refused without the start's wait (the bound only catches a 2 s wait).
        t0 = time.monotonic()
        r = core.post("/api/v1/client/start", start_doc(free_port()))
        self.assertLess(time.monotonic() - t0, 1.5)
        self.assertEqual((r.status, r.body), (409, b'{"success":false,"message":"Tavro client is already running"}\n'))

        r = core.request("GET", "/api/v1/client/config")
        self.assertEqual(r.body,
            b'{"success":true,"message":"Config retrieved successfully","data":{"client":{'
            b'"enable_udp":true,"encrypt":true,"fakedns":{"ttl":60,"enabled":true,"tag":"\\u003ca\\u0026b\\u003e"},'
            b'"protocol":"tcp","routing":{"builtin_mode":false,"routing_mode":"m",'
            b'"rules":[{"type":"domain","match":"x.example","action":"block"}]},'
            b'"server_addr":"127.0.0.1:9","socks5_port":%d,"ws_path":"/w"},"log_level":"info"}}\n' % p)
        self.assertNotIn(b"secret-token", r.body)

        # The server 127.0.0.1:9 refuses, and the client keeps retrying past the probe's 1 s.
        r = core.post("/api/v1/client/ping", {"test_url": "http://127.0.0.1:1/generate_204", "timeout": 1})
        self.assertEqual((r.status, r.body), (500, b'{"success":false,"message":"Ping failed: Head \\"http://127.0.0.1:1/generate_204\\": '
                                                   b'context deadline exceeded (Client.Timeout exceeded while awaiting headers)"}\n'))

        r = core.post("/api/v1/client/restart")
        self.assertEqual((r.status, r.body), (200,
            b'{"success":true,"message":"Tavro client restarted successfully",'
            b'"data":{"server_addr":"127.0.0.1:9","socks5_port":%d}}\n' % p))
        socket.create_connection(("127.0.0.1", p), timeout=5).close()

        r = core.post("/api/v1/client/stop")
        self.assertEqual((r.status, r.body), (200, b'{"success":true,"message":"Tavro client stopped successfully"}\n'))
        self.assertFalse(self.status())
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", p), timeout=5).close()
        self.assertEqual(core.request("GET", "/api/v1/client/config").body, NO_CLIENT)
        self.assertNotIn("secret-token", core.stdout())

    def test_rules_echo_null_and_empty(self):
        for routing, want in ((None, b'"rules":null'), ({"rules": []}, b'"rules":[]'),
                              ({"rules": None}, b'"rules":null')):
            with self.subTest(routing=routing):
                extra = {} if routing is None else {"routing": routing}
                self.assertEqual(self.core.post("/api/v1/client/start", start_doc(0, **extra)).status, 200)
                body = self.core.request("GET", "/api/v1/client/config").body
                self.assertIn(b'"routing":{"builtin_mode":false,"routing_mode":"",' + want + b'}', body)
                self.assertIn(b'"fakedns":null', body)
                self.assertEqual(self.core.post("/api/v1/client/stop").status, 200)

    def test_fakedns_echo_keeps_numbers_and_escapes(self):
        raw = '{ "enabled" : false ,\n "ttl": 1e2, "n": 123456789012345678901234567890, "s": "\\u0041<&>" }'
        body = '{"config": {"client": {"socks5_port": 0, "fakedns": %s}}}' % raw
        self.assertEqual(self.core.request("POST", "/api/v1/client/start", body=body).status, 200)
        got = self.core.request("GET", "/api/v1/client/config").body
        self.assertIn(b'"fakedns":{"enabled":false,"ttl":1e2,"n":123456789012345678901234567890,'
                      b'"s":"\\u0041\\u003c\\u0026\\u003e"},"protocol"', got)

    def test_null_config_starts_a_client(self):
        r = self.core.post("/api/v1/client/start", {"config": None})
        self.assertEqual(r.body, b'{"success":true,"message":"Tavro client started successfully",'
                                 b'"data":{"server_addr":"","socks5_port":0}}\n')
        self.assertTrue(self.status())

    def test_port_in_use_is_refused(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            q = taken.getsockname()[1]
            for port in (q, -1, 70000):
                with self.subTest(port=port):
                    r = self.core.post("/api/v1/client/start", start_doc(port))
                    self.assertEqual(r.status, 409)
                    self.assertEqual(r.body, b'{"success":false,"message":"socks5_port %d is already in use"}\n' % port)
                    self.assertFalse(self.status())
        # The lock was released: a later start works.
        self.assertEqual(self.core.post("/api/v1/client/start", start_doc(0)).status, 200)

    def test_requests_wait_for_a_start_under_way(self):
        # status issued during a start's wait is answered after it, and sees the client.
        import threading
        results = {}
        t = threading.Thread(target=lambda: results.setdefault(
            "start", self.core.post("/api/v1/client/start", start_doc(0)).status))
        t.start()
        time.sleep(0.5)
        results["running"] = self.status()
        t.join()
        self.assertEqual(results, {"start": 200, "running": True})


class Shutdown(unittest.TestCase):
    def test_signals_end_with_status_0(self):
        for sig, with_client in ((signal.SIGTERM, True), (signal.SIGINT, True), (signal.SIGTERM, False)):
            with self.subTest(sig=sig, with_client=with_client):
                core = Core()
                try:
                    if with_client:
                        self.assertEqual(core.post("/api/v1/client/start", start_doc(0)).status, 200)
                    core.proc.send_signal(sig)
                    self.assertEqual(core.proc.wait(timeout=10), 0)
                    out = core.stdout()
                    self.assertEqual(core.stderr(), "")
                    tail = out[out.index("\n按 Ctrl+C 停止...\n") + len("\n按 Ctrl+C 停止...\n"):]
                    lines = [l for l in tail.split("\n") if "[INFO]" not in l]
                    want = ["", "正在停止 API 服务器..."] + (["正在停止 Tavro 客户端..."] if with_client else []) + \
                           ["API 服务器已停止", ""]
                    self.assertEqual(lines, want, tail)
                    if with_client:
                        self.assertIn("[INFO] SOCKS5 服务器已停止", tail)
                finally:
                    core.close()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
