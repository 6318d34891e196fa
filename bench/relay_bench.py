#!/usr/bin/python3
"""Single-stream relay throughput on loopback, one client and one payload for every path:
  (a) raw TCP: client -> source
  (b) the reference SOCKS5 server (Debian's microsocks): client -> microsocks -> source
  (c) the proxy core through its tunnel (TCP transport, cipher): client -> proxy core ->
      bench tunnel server (relay_peer tunnel, built from the project's codec) -> source
  (d) the same over the WebSocket transport (relay_peer ws-tunnel, plain)
  (e) the same over the WebSocket transport with TLS (certificate from testing/testca.py,
      trusted by the proxy core through SSL_CERT_FILE)
  (f) the same over the QUIC transport (relay_peer quic-tunnel on ngtcp2's server side), run by
      the core's test build that pins the test certificate the tunnel server presents

Run after a build:  bench/relay_bench.py [--build build/default] [--gib 1] [--runs 3]
Each path carries the payload both ways: a download from the source and an upload to a sink.
Prints one line per run and direction and a summary with the ratios c/a, c/b, d/c and e/c
and f/c (best run of each).
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port_file(path, proc):
    for _ in range(200):
        if os.path.exists(path) and open(path).read().strip():
            return int(open(path).read())
        if proc.poll() is not None:
            sys.exit(f"{proc.args[0]} ended early")
        time.sleep(0.05)
    sys.exit(f"no port from {proc.args}")


def wait_listening(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def stop_all(procs):
    """Ends the processes, the last started first (SIGTERM, then SIGKILL after 5 s)."""
    for proc in reversed(procs):
        proc.terminate()
    for proc in procs:
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()


def api(port, route, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/{route}",
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"},
                                 method="GET" if body is None else "POST")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=30) as r:
        return json.loads(r.read())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--gib", type=float, default=1.0)
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    peer = os.path.join(args.build, "bench", "relay_peer")
    core = os.path.join(args.build, "proxy-core", "cmd", "tavro-client-darwin")
    pinned_core = os.path.join(args.build, "proxy-core", "tests", "core_with_test_pin")
    pin_dir = os.path.join(args.build, "proxy-core", "tests", "quic-pin")
    total = int(args.gib * (1 << 30))

    procs = []
    tmp = tempfile.mkdtemp(prefix="relay-bench-")
    try:
        def start(argv, **kw):
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
            procs.append(proc)
            return proc

        src = start([peer, "source", f"{tmp}/source.port", str(total)])
        source_port = wait_port_file(f"{tmp}/source.port", src)
        snk = start([peer, "sink", f"{tmp}/sink.port", str(total)])
        sink_port = wait_port_file(f"{tmp}/sink.port", snk)
        tun = start([peer, "tunnel", f"{tmp}/tunnel.port", "bench-token"])
        tunnel_port = wait_port_file(f"{tmp}/tunnel.port", tun)
        ms_port = free_port()
        start(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(ms_port)],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(ms_port)
        ca = os.path.join(tmp, "ca")
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "testing", "testca.py"), ca],
                       check=True, stdout=subprocess.DEVNULL)
        ws = start([peer, "ws-tunnel", f"{tmp}/ws.port", "bench-token"])
        ws_port = wait_port_file(f"{tmp}/ws.port", ws)
        wss = start([peer, "ws-tunnel", f"{tmp}/wss.port", "bench-token", ca])
        wss_port = wait_port_file(f"{tmp}/wss.port", wss)
        qt = start([peer, "quic-tunnel", f"{tmp}/quic.port", "bench-token", pin_dir])
        quic_port = wait_port_file(f"{tmp}/quic.port", qt)

        def start_core(protocol, port, tls=False, binary=core):
            """A proxy core of its own per transport; returns its SOCKS5 port."""
            api_port, socks_port = free_port(), free_port()
            env = dict(os.environ, SSL_CERT_FILE=os.path.join(ca, "ca.pem"))
            start([binary, "-port", str(api_port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                  env=env)
            wait_listening(api_port)
            r = api(api_port, "client/start", {"config": {"log_level": "error", "client": {
                "socks5_port": socks_port, "server_addr": f"127.0.0.1:{port}", "token": "bench-token",
                "protocol": protocol, "ws_tls": tls, "speed_limit": 0}}})
            if not r.get("success"):
                sys.exit(f"client start failed: {r}")
            return socks_port

        paths = {"a raw TCP": [], "b microsocks": [ms_port], "c proxy core": [start_core("tcp", tunnel_port)],
                 "d core ws": [start_core("ws", ws_port)], "e core wss": [start_core("ws", wss_port, True)],
                 "f core quic": [start_core("quic", quic_port, binary=pinned_core)]}
        best = {}
        # Download (source -> client) and upload (client -> sink) over each path.
        for run in range(args.runs):
            for name, extra in paths.items():
                for direction, argv in (("down", ["client", str(source_port)]),
                                        ("up", ["upload", str(sink_port), str(total)])):
                    out = subprocess.run([peer, *argv, *map(str, extra)],
                                         capture_output=True, text=True, timeout=600)
                    if out.returncode != 0:
                        sys.exit(f"{name} {direction}: {out.stderr}")
                    res = json.loads(out.stdout)
                    if res["bytes"] != total:
                        sys.exit(f"{name} {direction}: {res['bytes']} bytes of {total}")
                    gbs = res["bytes"] / res["seconds"] / 1e9
                    best[name, direction] = max(best.get((name, direction), 0), gbs)
                    print(f"run {run + 1} {name:13s} {direction:4s} {gbs:6.2f} GB/s", flush=True)
        print(f"\nbest of {args.runs}, {total} bytes each way:")
        for direction in ("down", "up"):
            a, b, c = (best[k, direction] for k in ("a raw TCP", "b microsocks", "c proxy core"))
            d, e = best["d core ws", direction], best["e core wss", direction]
            f = best["f core quic", direction]
            print(f"{direction:4s} a {a:.2f}, b {b:.2f}, c {c:.2f}, d {d:.2f}, e {e:.2f}, f {f:.2f} GB/s; "
                  f"c/a = {c / a:.2f}, c/b = {c / b:.2f}, d/c = {d / c:.2f}, e/c = {e / c:.2f}, "
                  f"f/c = {f / c:.2f}")
    finally:
        stop_all(procs)


if __name__ == "__main__":
    main()
