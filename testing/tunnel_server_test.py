#!/usr/bin/python3
"""Self-check of the test tunnel server: the golden records pass, each near miss is refused."""
import base64
import json
import os
import socket
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tunnel_server as ts  # noqa: E402

import msgpack  # noqa: E402

KEY_B64 = base64.b64encode(bytes(range(16)))


def handshake(token=b"tok"):
    return b"\x82\xa5token" + bytes([0xa0 + len(token)]) + token + b"\xaarandom_key\xb8" + KEY_B64


# 192.0.2.10:443 CONNECT, the 54-byte example of the wire format.
GOLDEN_TARGET = (b"\x84\xa7address\xaa192.0.2.10\xa4port\xcd\x01\xbb"
                 b"\xa7command\xcc\x01\xadprotocol_type\xcc\x00")


class ParseTest(unittest.TestCase):
    def test_golden_target_in_any_order(self):
        self.assertEqual(len(GOLDEN_TARGET), 54)
        want = {"address": "192.0.2.10", "port": 443, "command": 1, "protocol_type": 0}
        self.assertEqual(ts.parse_target(GOLDEN_TARGET), want)
        reordered = (b"\x84\xadprotocol_type\xcc\x00\xa4port\xcd\x01\xbb"
                     b"\xa7command\xcc\x01\xa7address\xaa192.0.2.10")
        self.assertEqual(ts.parse_target(reordered), want)

    def test_target_near_misses(self):
        bad = {
            "port as fixint": GOLDEN_TARGET.replace(b"\xcd\x01\xbb", b"\x50"),
            "command as fixint": GOLDEN_TARGET.replace(b"\xcc\x01", b"\x01"),
            "address as str8": GOLDEN_TARGET.replace(b"\xaa192", b"\xd9\x0a192"),
            "udp with protocol_type 0": GOLDEN_TARGET.replace(b"command\xcc\x01", b"command\xcc\x03"),
            "connect with protocol_type 1": GOLDEN_TARGET.replace(b"type\xcc\x00", b"type\xcc\x01"),
            "bind": GOLDEN_TARGET.replace(b"command\xcc\x01", b"command\xcc\x02"),
            "three members": b"\x83" + GOLDEN_TARGET[1:GOLDEN_TARGET.index(b"\xadprotocol_type")],
            "trailing byte": GOLDEN_TARGET + b"\x00",
            "truncated": GOLDEN_TARGET[:-1],
        }
        for name, payload in bad.items():
            with self.subTest(name), self.assertRaises(ts.Violation):
                ts.parse_target(payload)

    def test_handshake_forms(self):
        self.assertEqual(ts.parse_handshake(handshake()), ("tok", bytes(range(16))))
        self.assertEqual(ts.parse_handshake(handshake(b""))[0], "")
        long_token = b"t" * 40
        hs = b"\x82\xa5token\xd9\x28" + long_token + b"\xaarandom_key\xb8" + KEY_B64
        self.assertEqual(ts.parse_handshake(hs)[0], "t" * 40)
        bad = {
            "keys swapped": b"\x82\xaarandom_key\xb8" + KEY_B64 + b"\xa5token\xa3tok",
            "token as str8": handshake().replace(b"\xa3tok", b"\xd9\x03tok"),
            "40-byte token as str16": hs.replace(b"\xd9\x28", b"\xda\x00\x28"),
            "key not canonical": handshake()[:-2] + b"B=",
            "key not 16 bytes": handshake().replace(b"\xb8" + KEY_B64, b"\xb8" + base64.b64encode(bytes(15)) + b"AAAA"),
            "three members": b"\x83" + handshake()[1:] + b"\xa1x\xc0",
        }
        for name, payload in bad.items():
            with self.subTest(name), self.assertRaises(ts.Violation):
                ts.parse_handshake(payload)

    def test_key_stream(self):
        s = ts.KeyStream(b"abcde")  # padded to 16 bytes
        self.assertEqual(len(s.stream), 4096)
        self.assertEqual(s.stream[5], 0 ^ 5)
        self.assertEqual(s.stream[16 + 1], ord("b") ^ 17)
        c = s.cursor()
        out = c.apply(bytes(4097))
        self.assertEqual(out[4096], s.stream[0])
        self.assertEqual(c.apply(b"\x00"), bytes([s.stream[1]]))


class ServeTest(unittest.TestCase):
    """One whole session over loopback: refusal with the configured text, then a relay."""

    def start(self, *extra):
        p = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "tunnel_server.py"), "--token", "tok", *extra],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(p.wait, 10)
        self.addCleanup(p.stdin.close)
        ev = json.loads(p.stdout.readline())
        self.assertEqual(ev["event"], "listening")
        return p, ev["port"]

    @staticmethod
    def frame(sock, payload):
        sock.sendall(len(payload).to_bytes(4, "big") + payload)

    @staticmethod
    def read_frame(sock):
        f = sock.makefile("rb")
        n = int.from_bytes(f.read(4), "big")
        return f.read(n)

    def test_listen_queue_holds_a_thousand_connections(self):
        # Clients of a load test connect all at once: the accept queue must hold them all.
        sock = ts.listen_tcp("127.0.0.1", 0)
        self.addCleanup(sock.close)
        port = sock.getsockname()[1]
        out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True,
                             timeout=10).stdout.split()
        self.assertGreaterEqual(int(out[2]), 1000, out)  # Send-Q of a listener: its backlog

    def test_refusal_and_wrong_token(self):
        for args, token, message in [(["--refuse", "no entry"], b"tok", "no entry"), ([], b"bad", "invalid token")]:
            p, port = self.start(*args)
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                self.frame(s, handshake(token))
                verdict = msgpack.unpackb(ts.KeyStream(bytes(range(16))).cursor().apply(self.read_frame(s)))
            self.assertEqual(verdict, {"success": False, "message": message})

    def test_relay_to_loopback_only(self):
        target = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(target.close)

        def echo():
            c, _ = target.accept()
            with c:
                while (b := c.recv(65536)):
                    c.sendall(b)

        threading.Thread(target=echo, daemon=True).start()
        p, port = self.start("--verdict-extra", "--trickle", "--host", "peer.test=127.0.0.1")
        keys = ts.KeyStream(bytes(range(16)))
        for address, port_, ok in [(b"peer.test", target.getsockname()[1], True), (b"192.0.2.1", 80, False)]:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                self.frame(s, handshake())
                verdict = msgpack.unpackb(keys.cursor().apply(self.read_frame(s)))
                self.assertTrue(verdict["success"])
                record = (b"\x84\xa7address" + bytes([0xa0 + len(address)]) + address + b"\xa4port\xcd"
                          + port_.to_bytes(2, "big") + b"\xa7command\xcc\x01\xadprotocol_type\xcc\x00")
                self.frame(s, keys.cursor().apply(record))
                up, down = keys.cursor(), keys.cursor()
                payload = os.urandom(100000)
                if ok:
                    s.sendall(up.apply(payload))
                    s.shutdown(socket.SHUT_WR)
                got = b""
                while (b := s.recv(65536)):
                    got += down.apply(b)
                self.assertEqual(got, payload if ok else b"")
        events = []
        p.stdin.close()
        for line in p.stdout:
            events.append(json.loads(line))
        self.assertIn("outside 127.0.0.0/8", [e for e in events if e["event"] == "violation"][0]["reason"])


class FrontEndTest(ServeTest):
    """The ws and h2c front ends carry the same session; a wrong path or request is refused."""

    def test_websocket_front_end(self):
        import asyncio
        import websockets
        p, port = self.start("--transport", "ws", "--split-frames")

        async def run():
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                await websockets.connect(f"ws://127.0.0.1:{port}/other")
            self.assertEqual(refused.exception.status_code, 404)
            async with websockets.connect(f"ws://127.0.0.1:{port}/api/v1/rpc/message") as ws:
                hs = handshake()
                await ws.send(len(hs).to_bytes(4, "big"))  # length and payload as two messages
                await ws.send(hs)
                head, payload = await ws.recv(), await ws.recv()  # and so is the answer
            n = int.from_bytes(head, "big")
            self.assertEqual((len(head), len(payload)), (4, n))
            verdict = msgpack.unpackb(ts.KeyStream(bytes(range(16))).cursor().apply(payload))
            self.assertTrue(verdict["success"])
        asyncio.run(run())
        p.stdin.close()
        events = [json.loads(line) for line in p.stdout]
        self.assertEqual([e["path"] for e in events if e["event"] == "ws_refused"], ["/other"])
        self.assertEqual([e["host"] for e in events if e["event"] == "ws_connect"], [f"127.0.0.1:{port}"])

    def test_upgrade_front_end(self):
        p, port = self.start("--transport", "h2c")
        good = (b"GET /api/v1/rpc/message HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings"
                b"\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n")
        for request, status in [(good.replace(b"Upgrade: h2c", b"Upgrade: websocket"), b"400"), (good, b"101")]:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request)
                f = s.makefile("rb")
                self.assertEqual(f.readline().split()[1], status)
                while f.readline() not in (b"\r\n", b""):
                    pass
                if status == b"101":
                    self.frame(s, handshake())
                    n = int.from_bytes(f.read(4), "big")
                    verdict = msgpack.unpackb(ts.KeyStream(bytes(range(16))).cursor().apply(f.read(n)))
                    self.assertTrue(verdict["success"])


if __name__ == "__main__":
    unittest.main()
