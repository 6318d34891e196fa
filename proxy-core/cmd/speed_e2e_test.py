#!/usr/bin/python3
"""Speed tests end to end: the real binary measures through temporary tunnel clients to the
test tunnel server, whose targets include a loopback probe answering HEAD with 204.

Usage: speed_e2e_test.py PATH-TO-tavro-client-darwin TESTING-DIR
"""
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

import control_api_test as api

TESTING = None
TOKEN = "speed-token-0123456789"


class Peer:
    """A test peer from testing/, started on a free loopback port; ends when its stdin closes."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(TESTING, script)] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        event = json.loads(line)
        assert event["event"] == "listening", line
        self.port = event["port"]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def closed_port():
    """A loopback port nobody listens on (bound, then released)."""
    return api.free_port()


class SpeedTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tunnel = Peer("tunnel_server.py", "--token", TOKEN)
        cls.probe = Peer("http_target.py")
        cls.probe_url = "http://127.0.0.1:%d/generate_204" % cls.probe.port
        cls.core = api.Core()

    @classmethod
    def tearDownClass(cls):
        cls.core.close()
        cls.tunnel.close()
        cls.probe.close()

    def tearDown(self):
        self.assertEqual(self.core.stderr(), "", "the core reports nothing on standard error")

    def server(self, sid, addr=None, **extra):
        s = {"id": sid, "server_addr": addr or "127.0.0.1:%d" % self.tunnel.port, "token": TOKEN,
             "protocol": "tcp", "encrypt": True, "test_url": "http://ignored.invalid/"}
        s.update(extra)
        return s

    def check_result(self, raw, sid, addr, success, error=""):
        """Checks a SpeedyResult text byte for byte, with the delay and the time filled in."""
        m = re.fullmatch(rb'\{"id":"(?P<id>[^"]*)","server_addr":"(?P<addr>[^"]*)","delay":(?P<delay>\d+),'
                         rb'"success":(?P<ok>true|false),"error_message":"(?P<err>(?:[^"\\]|\\.)*)",'
                         rb'"test_time":(?P<time>\d+),"test_url":"(?P<url>[^"]*)","timeout":(?P<to>-?\d+)\}', raw)
        self.assertIsNotNone(m, raw)
        self.assertEqual(m["id"].decode(), sid)
        self.assertEqual(m["addr"].decode(), addr)
        self.assertEqual(m["ok"], b"true" if success else b"false")
        if success:
            self.assertEqual(m["err"], b"")
        else:
            self.assertEqual(int(m["delay"]), 0)
            self.assertTrue(json.loads(b'"' + m["err"] + b'"').startswith(error), m["err"])
        return m

    def test_single_test_result_record(self):
        before = int(time.time() * 1000)
        r = self.core.post("/api/v1/speed/test",
                           dict(self.server("one"), protocol="", timeout=5, test_url=self.probe_url))
        self.assertEqual(r.status, 200, r.body)
        m = re.fullmatch(rb'\{"success":true,"message":"Speed test completed","data":(?P<d>\{.*\})\}\n', r.body)
        self.assertIsNotNone(m, r.body)
        res = self.check_result(m["d"], "one", "127.0.0.1:%d" % self.tunnel.port, True)
        self.assertEqual(m["d"].split(b'"test_url":')[1], b'"%s","timeout":5}' % self.probe_url.encode())
        self.assertGreaterEqual(int(res["time"]), before)
        # Stored, and read back unchanged.
        stored = self.core.request("GET", "/api/v1/speed/results").json()["data"]["one"]
        self.assertEqual(json.dumps(stored, separators=(",", ":")).encode(), m["d"])

    def test_batch_with_an_unreachable_server(self):
        dead = "127.0.0.1:%d" % closed_port()
        servers = [self.server("b1"), self.server("b2"), self.server("b3", dead)]
        r = self.core.post("/api/v1/speed/batch", {"servers": servers, "timeout": 5, "test_url": self.probe_url})
        self.assertEqual(r.status, 200, r.body)
        doc = r.json()
        self.assertEqual(doc["message"], "Batch speed test completed for 3 servers")
        data = doc["data"]
        self.assertEqual(list(data), ["b1", "b2", "b3"])
        for sid in ("b1", "b2"):
            self.check_result(json.dumps(data[sid], separators=(",", ":")).encode(), sid,
                              "127.0.0.1:%d" % self.tunnel.port, True)
        failed = data["b3"]
        self.check_result(json.dumps(failed, separators=(",", ":"), ensure_ascii=False).encode(), "b3", dead, False)
        self.assertNotEqual(failed["error_message"], "")
        self.assertGreater(failed["test_time"], 0)
        self.assertEqual(failed["timeout"], 5)
        stored = self.core.request("GET", "/api/v1/speed/results").json()["data"]
        self.assertEqual(stored["b3"], failed, "a failed probe is a stored result")

    def test_duplicate_ids(self):
        r = self.core.post("/api/v1/speed/batch", {"servers": [self.server("d1"), self.server("d1"), self.server("d2")],
                                                   "timeout": 5, "test_url": self.probe_url})
        self.assertEqual(r.json()["message"], "Batch speed test completed for 2 servers")
        self.assertEqual(sorted(r.json()["data"]), ["d1", "d2"])
        self.assertTrue(r.json()["data"]["d1"]["success"])

    def test_fastest_and_results_survive_client_starts_and_stops(self):
        r = self.core.post("/api/v1/speed/test", dict(self.server("f1"), timeout=5, test_url=self.probe_url))
        self.assertTrue(r.json()["data"]["success"], r.body)
        fastest = self.core.request("GET", "/api/v1/speed/fastest").json()
        self.assertTrue(fastest["success"])
        self.assertEqual(fastest["message"], "Fastest server retrieved successfully")
        results = self.core.request("GET", "/api/v1/speed/results").json()["data"]
        best = min((v for v in results.values() if v["success"]), key=lambda v: v["delay"])
        self.assertEqual(fastest["data"]["result"]["delay"], best["delay"])
        self.assertEqual(fastest["data"]["server_addr"], fastest["data"]["result"]["id"])
        self.assertEqual(list(fastest["data"]), ["result", "server_addr"])

        before = self.core.request("GET", "/api/v1/speed/results").body
        doc = api.start_doc(0, server_addr="127.0.0.1:%d" % self.tunnel.port, token=TOKEN)
        self.assertEqual(self.core.post("/api/v1/client/start", doc).status, 200)
        self.assertEqual(self.core.post("/api/v1/client/stop").status, 200)
        self.assertEqual(self.core.request("GET", "/api/v1/speed/results").body, before)

    def test_ping_reaches_a_client_on_a_system_chosen_port(self):
        doc = api.start_doc(0, server_addr="127.0.0.1:%d" % self.tunnel.port, token=TOKEN)
        self.assertEqual(self.core.post("/api/v1/client/start", doc).status, 200)
        try:
            r = self.core.post("/api/v1/client/ping", {"timeout": 5, "test_url": self.probe_url})
            self.assertEqual(r.status, 200, r.body)
            self.assertRegex(r.body, rb'^\{"success":true,"message":"Ping completed","data":\{"delay_ms":\d+,'
                                     rb'"server_addr":"127\.0\.0\.1:\d+","socks5_port":0\}\}\n$')
        finally:
            self.core.post("/api/v1/client/stop")

    def test_no_temporary_client_runs_fake_dns(self):
        # The fake-address DNS port stands for a running client's service: a temporary client that
        # tried to take it would log its attempt (started or failed).
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            dns.bind(("127.0.0.1", 5356))
        except OSError:
            dns.close()
            self.skipTest("127.0.0.1:5356 is in use outside the tests")
        # Only this test's lines count: a main client started by another test runs its fake DNS.
        seen = len(self.core.stdout())
        try:
            r = self.core.post("/api/v1/speed/batch", {"servers": [self.server("n1"), self.server("n2")],
                                                       "timeout": 5, "test_url": self.probe_url})
            self.assertTrue(all(v["success"] for v in r.json()["data"].values()), r.body)
        finally:
            dns.close()
        self.assertNotIn("FakeDNS", self.core.stdout()[seen:])


class SingleTestErrors(unittest.TestCase):
    def test_unknown_transport_is_a_stored_probe_failure(self):
        core = api.Core()
        try:
            r = core.post("/api/v1/speed/batch", {"servers": [{"id": "x", "server_addr": "127.0.0.1:1",
                                                               "protocol": ""}],
                                                  "timeout": 2, "test_url": "http://127.0.0.1:1/generate_204"})
            res = r.json()["data"]["x"]
            self.assertFalse(res["success"])
            self.assertNotEqual(res["error_message"], "")
            self.assertEqual(core.request("GET", "/api/v1/speed/fastest").json()["message"],
                             "No speed test results available")
        finally:
            core.close()


if __name__ == "__main__":
    api.BINARY = sys.argv.pop(1)
    TESTING = sys.argv.pop(1)
    unittest.main(verbosity=2)
