#!/usr/bin/python3
"""KCP goodput: 256 MiB up and down, this transport (bench/kcp_client) against the Go library's
client (kcppeer client), both driving the Go peer's sink/source, directly and through the peer's
relay at a seeded 1 % drop each way; the median of --runs of each, rows in one run.

Run after a build:  bench/kcp_bench.py [--build build/default] [--mib 256] [--runs 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def start(argv):
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return p, json.loads(p.stdout.readline())["port"]


def once(argv):
    out = subprocess.run(argv, capture_output=True, text=True, timeout=600, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])["seconds"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    peer = os.path.join(args.build, "testing/go/kcppeer")
    ours = os.path.join(args.build, "bench/kcp_client")
    n = args.mib << 20
    sink, sink_port = start([peer, "sink", "--idle", "2s"])
    relay, relay_port = start([peer, "relay", "--target", f"127.0.0.1:{sink_port}", "--seed", "18",
                               "--drop-up", "0.01", "--drop-down", "0.01"])
    print("| path | direction | this transport MB/s | Go library MB/s | ratio |")
    print("|---|---|---:|---:|---:|")
    try:
        for path, port in (("direct", sink_port), ("1 % drop each way", relay_port)):
            for direction in ("upload", "download"):
                rates = {}
                for name, prog in (("ours", [ours]), ("go", [peer, "client"])):
                    secs = [once(prog + ["--server", f"127.0.0.1:{port}", f"--{direction}", str(n)])
                            for _ in range(args.runs)]
                    rates[name] = n / statistics.median(secs) / 1e6
                print(f"| {path} | {direction} | {rates['ours']:.1f} | {rates['go']:.1f} | "
                      f"{rates['ours'] / rates['go']:.2f}x |", flush=True)
    finally:
        for p in (relay, sink):
            p.stdin.close()
            p.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
