#!/usr/bin/python3
"""Checks the loopback DoH responder and its test CA from the outside, as a client would."""
import json
import os
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

ANSWERS = {
    "both.test": {"A": ["192.0.2.1", "192.0.2.2"], "AAAA": ["2001:db8::1"], "CNAME": ["c.test."]},
    "txt.test": {"TXT": ["\"abc\" \"def\""]},
    "broken.test": {"fault": "http:503"},
    "status.test": {"A": {"fault": "dns-status:2"}},
    "junk.test": {"fault": "bad-json"},
    "cut.test": {"fault": "close"},
    "none.test": {"fault": "no-answer"},
    "empty.test": {"fault": "empty-answer"},
}


class DohResponderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cls.answers = os.path.join(d, "answers.json")
        cls.log = os.path.join(d, "log.jsonl")
        with open(cls.answers, "w") as f:
            json.dump(ANSWERS, f)
        cls.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "doh_responder.py"), "--answers", cls.answers,
             "--certdir", os.path.join(d, "ca"), "--log", cls.log, "--stdin-watch"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.port = int(cls.proc.stdout.readline())
        cls.ctx = ssl.create_default_context(cafile=os.path.join(d, "ca", "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()  # end of input stops it
        cls.proc.wait(timeout=10)
        cls.dir.cleanup()

    def get(self, name, qtype, ctx=None):
        url = "https://127.0.0.1:%d/resolve?name=%s&type=%s" % (
            self.port, urllib.parse.quote(name), qtype)
        req = urllib.request.Request(url, headers={"Accept": "application/dns-json"})
        with urllib.request.urlopen(req, context=ctx or self.ctx, timeout=10) as r:
            return r.status, r.read()

    def test_answers(self):
        cases = [
            ("both.test", "A", 0, [(5, "c.test."), (1, "192.0.2.1"), (1, "192.0.2.2")]),
            ("BOTH.test.", "AAAA", 0, [(5, "c.test."), (28, "2001:db8::1")]),
            ("txt.test", "TXT", 0, [(16, "\"abc\" \"def\"")]),
            ("txt.test", "A", 0, None),
            ("missing.test", "A", 3, None),
            ("status.test", "A", 2, None),
            ("none.test", "A", 0, None),
            ("empty.test", "TXT", 0, []),
        ]
        for name, qtype, status, answers in cases:
            with self.subTest(name=name, qtype=qtype):
                code, body = self.get(name, qtype)
                self.assertEqual(code, 200)
                doc = json.loads(body)
                self.assertEqual(doc["Status"], status)
                got = doc.get("Answer")
                self.assertEqual(None if got is None else [(a["type"], a["data"]) for a in got],
                                 answers)

    def test_faults(self):
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.get("broken.test", "A")
        self.assertEqual(e.exception.code, 503)
        _, body = self.get("junk.test", "A")
        with self.assertRaises(ValueError):
            json.loads(body)
        with self.assertRaises((urllib.error.URLError, ConnectionError, OSError)):
            self.get("cut.test", "A")

    def test_certificate_is_from_test_ca(self):
        with self.assertRaises(urllib.error.URLError):
            self.get("both.test", "A", ctx=ssl.create_default_context())

    def test_log_keeps_raw_query(self):
        self.get("a&type=TXT", "A")
        with open(self.log) as f:
            entries = [json.loads(line) for line in f]
        self.assertIn({"path": "/resolve", "query": "name=a%26type%3DTXT&type=A",
                       "name": "a&type=TXT", "type": "A", "accept": "application/dns-json"},
                      entries)


if __name__ == "__main__":
    unittest.main()
