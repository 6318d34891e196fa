#!/usr/bin/python3
"""Concurrent direct CONNECTs to names through the proxy core's SOCKS5 port, every name answered
by a loopback DNS server after a fixed delay, which is the system's resolver for this run only:
the script re-runs itself in a new network and mount namespace (unshare -n -m, as root) with
/etc/resolv.conf bind-mounted to "nameserver 127.0.0.53"; nothing leaves that namespace's
loopback, and the proxy core gets no option or variable for it.

Run after a build:  sudo bench/lookup_bench.py [--build build/default] [--clients 1000] [--delay-ms 200]
Prints when the replies came (from the first request), and the bound 2 x delay + connect time.
"""
import argparse
import asyncio
import json
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

from relay_bench import wait_listening

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DNS_ADDR = "127.0.0.53"


def api(port, route, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/{route}", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=30) as r:
        return json.loads(r.read())


class SlowDNS(asyncio.DatagramProtocol):
    """Answers A queries with 127.0.0.1 and anything else with no records, after the delay."""

    def __init__(self, delay):
        self.delay = delay
        self.queries = 0

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.queries += 1
        asyncio.get_running_loop().call_later(self.delay, self.answer, data, addr)

    def answer(self, q, addr):
        if len(q) < 12:
            return
        end = 12
        while end < len(q) and q[end] != 0:
            end += q[end] + 1
        question = q[12:end + 5]
        qtype = struct.unpack(">H", q[end + 1:end + 3])[0] if end + 3 <= len(q) else 0
        ancount = 1 if qtype == 1 else 0
        head = q[:2] + struct.pack(">HHHHH", 0x8180, 1, ancount, 0, 0)
        answer = (b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")) if ancount else b""
        self.transport.sendto(head + question + answer, addr)


async def connect_one(socks_port, name, target_port, t0):
    """(reply time from t0, reply time from this request's own sending, success)"""
    r, w = await asyncio.open_connection("127.0.0.1", socks_port)
    sent = time.monotonic()
    w.write(b"\x05\x01\x00" + b"\x05\x01\x00\x03" + bytes([len(name)]) + name.encode() + struct.pack(">H", target_port))
    await w.drain()
    reply = await r.readexactly(12)
    now = time.monotonic()
    w.close()
    return now - t0, now - sent, reply[3] == 0


async def serve_dns(delay_ms):
    loop = asyncio.get_running_loop()
    dns = SlowDNS(delay_ms / 1000)
    # A burst of a thousand lookups must not overflow the server's queue (as root: past rmem_max).
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 16 << 20)
    sock.bind((DNS_ADDR, 53))
    await loop.create_datagram_endpoint(lambda: dns, sock=sock)
    print("ready", flush=True)
    await loop.run_in_executor(None, sys.stdin.read)  # until the bench ends
    print(f"DNS queries answered: {dns.queries}", file=sys.stderr)


async def run(args, core):
    loop = asyncio.get_running_loop()
    held = []
    target = await asyncio.start_server(lambda r, w: held.append(w), "127.0.0.1", 0, backlog=4096)
    target_port = target.sockets[0].getsockname()[1]

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        socks_port = s.getsockname()[1]
    doc = {"config": {"log_level": "error", "client": {
        "socks5_port": socks_port, "server_addr": "127.0.0.1:9", "protocol": "tcp", "fakedns": False,
        "routing": {"builtin_mode": False, "rules": [{"type": "domain", "match": "*.bench.test", "action": "direct"},
                                                     {"type": "ip", "match": "127.0.0.0/8", "action": "direct"}]}}}}
    started = await loop.run_in_executor(None, api, core, "client/start", doc)
    assert started["success"], started

    t0 = time.monotonic()
    await connect_one(socks_port, "127.0.0.1", target_port, t0)  # literal: no lookup, ip rule: direct
    connect_time = time.monotonic() - t0

    t0 = time.monotonic()
    results = await asyncio.gather(*[connect_one(socks_port, f"n{i}.bench.test", target_port, t0)
                                     for i in range(args.clients)], return_exceptions=True)
    ok = [r for r in results if not isinstance(r, BaseException) and r[2]]
    times = sorted(r[0] for r in ok)
    own = sorted(r[1] for r in ok)
    failed = args.clients - len(times)
    errors = {}
    for r in results:
        key = repr(r) if isinstance(r, BaseException) else ("refused" if not r[2] else None)
        if key:
            errors[key] = errors.get(key, 0) + 1
    bound = 2 * args.delay_ms / 1000 + connect_time
    print(f"one CONNECT to a literal (no lookup): {connect_time*1000:.1f} ms")
    print(f"clients {args.clients}, answer delay {args.delay_ms} ms")
    if times:
        pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
        print(f"replies: first {times[0]*1000:.0f} ms, median {pick(0.5)*1000:.0f} ms, "
              f"p99 {pick(0.99)*1000:.0f} ms, last {times[-1]*1000:.0f} ms; failed {failed}")
        print(f"each from its own request: median {own[len(own) // 2]*1000:.0f} ms, last {own[-1]*1000:.0f} ms")
    for what, n in errors.items():
        print(f"  {n} x {what}")
    print(f"bound 2 x delay + connect time: {bound*1000:.0f} ms -> "
          f"{'within' if own and not failed and own[-1] <= bound else 'NOT within'} (each from its own request)")


def inner(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", DNS_ADDR + "/8", "dev", "lo"], check=False)
    conf = tempfile.NamedTemporaryFile("w", suffix=".resolv.conf", delete=False)
    conf.write(f"nameserver {DNS_ADDR}\n")
    conf.close()
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        core_port = s.getsockname()[1]
    # The DNS peer has a process of its own, so it never waits for the clients' event loop.
    dns = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--dns-server", "--delay-ms",
                            str(args.delay_ms)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert dns.stdout.readline().strip() == "ready"
    binary = os.path.join(args.build, "proxy-core", "cmd", "tavro-client-darwin")
    # The core starts with the usual soft limit of 1,024: raising it is its own job.
    core = subprocess.Popen([binary, "-port", str(core_port)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard)))
    try:
        wait_listening(core_port)
        asyncio.run(run(args, core_port))
    finally:
        core.terminate()
        core.wait(timeout=10)
        dns.stdin.close()
        dns.wait(timeout=10)
        os.unlink(conf.name)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--clients", type=int, default=1000)
    p.add_argument("--delay-ms", type=int, default=200)
    p.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--dns-server", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.dns_server:
        return asyncio.run(serve_dns(args.delay_ms))
    if args.inner:
        return inner(args)
    if os.geteuid() != 0:
        sys.exit("needs root (unshare -n -m)")
    sys.exit(subprocess.run(["unshare", "-n", "-m", sys.executable, os.path.abspath(__file__), "--inner",
                             "--build", args.build, "--clients", str(args.clients),
                             "--delay-ms", str(args.delay_ms)]).returncode)


if __name__ == "__main__":
    main()
