#!/usr/bin/python3
"""Resident size of the proxy core after bursts of tunnelled connections, and around one large
nested request body.

Each burst opens 1,000 SOCKS5 CONNECTs at once through the proxy core's tunnel (TCP transport,
cipher) to the bench tunnel server (relay_peer tunnel), which forwards to a source serving 64 KiB
to every connection; every client reads its stream to the end and closes. After each burst and a
1 s pause, the core's VmRSS is read from /proc, and once more 6 s after the last burst. Then a 16 MB body nested 8 million levels deep
goes to /api/v1/client/ping; the core's peak (VmHWM) and its VmRSS 5 s later are printed.

Run after a build:  bench/memory_bench.py [--build build/default] [--bursts 8] [--clients 1000]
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

from relay_bench import free_port, stop_all, wait_listening, wait_port_file

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def api(port, route, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/{route}", data=data,
                                 headers={"Content-Type": "application/json"}, method="POST")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=60) as r:
            return json.loads(r.read())
    except urllib.error.HTTPError as e:
        return json.loads(e.read())


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


async def fetch(socks_port, target_port):
    r, w = await asyncio.open_connection("127.0.0.1", socks_port)
    w.write(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", target_port))
    await w.drain()
    head = await r.readexactly(12)
    n = 0
    while (chunk := await r.read(65536)):
        n += len(chunk)
    w.close()
    return head[3] == 0 and n == 64 * 1024


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--bursts", type=int, default=8)
    p.add_argument("--clients", type=int, default=1000)
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    peer = os.path.join(args.build, "bench", "relay_peer")
    core_bin = os.path.join(args.build, "proxy-core", "cmd", "tavro-client-darwin")
    tmp = tempfile.mkdtemp(prefix="memory-bench-")
    procs = []
    try:
        def start(argv):
            procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
            return procs[-1]

        start([peer, "source", f"{tmp}/source.port", str(64 * 1024)])
        source_port = wait_port_file(f"{tmp}/source.port", procs[-1])
        start([peer, "tunnel", f"{tmp}/tunnel.port", "bench-token"])
        tunnel_port = wait_port_file(f"{tmp}/tunnel.port", procs[-1])
        api_port, socks_port = free_port(), free_port()
        core = start([core_bin, "-port", str(api_port)])
        wait_listening(api_port)
        r = api(api_port, "client/start", {"config": {"log_level": "error", "client": {
            "socks5_port": socks_port, "server_addr": f"127.0.0.1:{tunnel_port}", "token": "bench-token",
            "protocol": "tcp", "fakedns": False}}})
        assert r["success"], r
        print(f"start: VmRSS {status_kb(core.pid, 'VmRSS') / 1024:.1f} MB")
        for burst in range(args.bursts):
            async def burst_once():
                return await asyncio.gather(*[fetch(socks_port, source_port) for _ in range(args.clients)],
                                            return_exceptions=True)
            t0 = time.monotonic()
            results = asyncio.run(burst_once())
            took = time.monotonic() - t0
            ok = sum(1 for x in results if x is True)
            time.sleep(1)
            print(f"burst {burst + 1}: {ok}/{args.clients} complete in {took:.2f} s, "
                  f"VmRSS {status_kb(core.pid, 'VmRSS') / 1024:.1f} MB", flush=True)
        time.sleep(5)
        print(f"settled, 6 s after the last burst: VmRSS {status_kb(core.pid, 'VmRSS') / 1024:.1f} MB")
        before = status_kb(core.pid, "VmHWM")
        deep = b"[" * (8 << 20) + b"]" * (8 << 20)
        r = api(api_port, "client/ping", deep)
        peak = status_kb(core.pid, "VmHWM")
        time.sleep(5)
        print(f"16 MB nested body: answered {r.get('message', '')[:60]!r}; peak VmHWM {peak / 1024:.1f} MB "
              f"(before {before / 1024:.1f} MB), VmRSS 5 s later {status_kb(core.pid, 'VmRSS') / 1024:.1f} MB")
    finally:
        stop_all(procs)


if __name__ == "__main__":
    main()
