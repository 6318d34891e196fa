#!/usr/bin/python3
"""The peers' HTTP servers start and answer without a single name lookup."""
import http.client
import http.server
import os
import socket
import ssl
import sys
import threading
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doh_responder  # noqa: E402
import fake_backend  # noqa: E402
import fake_core  # noqa: E402
import peerlib  # noqa: E402


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"hi")

    def log_message(self, *args):
        pass


def no_lookup(*args, **kwargs):
    raise AssertionError("name lookup %r" % (args,))


class NoLookupTest(unittest.TestCase):
    def test_servers_bind_without_lookups(self):
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cases = [
            ("plain", lambda host: peerlib.LoopbackHTTPServer((host, 0), Hello)),
            ("tls", lambda host: peerlib.TLSHTTPServer((host, 0), Hello, tls)),
            ("doh responder", lambda host: doh_responder.Server((host, 0), tls)),
            ("fake back end", lambda host: fake_backend.Server((host, 0), tls)),
            ("fake core", lambda host: fake_core.Server((host, 0), Hello)),
        ]
        with mock.patch.multiple(socket, getfqdn=no_lookup, gethostbyaddr=no_lookup,
                                 getnameinfo=no_lookup):
            for name, make in cases:
                for host in ("127.0.0.2", "::1") if name == "doh responder" else ("127.0.0.3",):
                    with self.subTest(server=name, host=host):
                        srv = make(host)
                        self.assertEqual(srv.server_name, host)
                        srv.server_close()

    def test_plain_server_answers_without_lookups(self):
        with mock.patch.multiple(socket, getfqdn=no_lookup, gethostbyaddr=no_lookup,
                                 getnameinfo=no_lookup):
            srv = peerlib.LoopbackHTTPServer(("127.0.0.4", 0), Hello)
            threading.Thread(target=srv.serve_forever, daemon=True).start()
            try:
                conn = http.client.HTTPConnection("127.0.0.4", srv.server_port, timeout=10)
                conn.request("GET", "/")
                self.assertEqual(conn.getresponse().read(), b"hi")
                conn.close()
            finally:
                srv.shutdown()
                srv.server_close()


if __name__ == "__main__":
    unittest.main()
