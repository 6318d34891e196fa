#!/usr/bin/python3
"""The proxy core's SOCKS5 side beside Debian's peers, every row as a ratio within one run:
  cycles  SOCKS5 connection cycles (CONNECT, 1 KiB each way, close), 50 concurrent clients
          (bench/cycle_load), direct and tunnelled, beside microsocks and dante; CPU per cycle
          of the core and of the far end (echo target, and the bench tunnel server)
  stream  one iperf3 stream raw, through socat, and through dante and the core (direct and
          tunnelled) by proxychains4
  idle    RSS per idle connection (1,000 connections) of the core and of microsocks, fresh and
          after every connection moved 1 MiB each way
  dns     the fake-address DNS server beside dnsmasq (bench/fakedns_dnsperf.sh)

Run after a build (quiet machine; pin with taskset -c LIST to keep it to a few cores):
  bench/proxy_bench.py [--build build/default] [--runs 5] [--seconds 3] [--only cycles,stream,idle,dns]
                       [--core OTHER_BINARY] [--profile DIR]
Prints every run, then the medians and ratios as rows for bench/README.md.
"""
import argparse
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_bench import ROOT, api, free_port, stop_all, wait_listening, wait_port_file  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def median(xs):
    return statistics.median(xs) if xs else float("nan")


class Bench:
    def __init__(self, args, tmp):
        self.args, self.tmp, self.procs = args, tmp, []
        b = args.build
        self.peer = os.path.join(b, "bench", "relay_peer")
        self.load = os.path.join(b, "bench", "cycle_load")
        self.core = args.core or os.path.join(b, "proxy-core", "cmd", "tavro-client-darwin")

    def start(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
        self.procs.append(proc)
        return proc

    def served(self, name, argv):
        proc = self.start([*argv[:1], argv[1], f"{self.tmp}/{name}.port", *argv[2:]])
        return proc, wait_port_file(f"{self.tmp}/{name}.port", proc)

    def start_core(self, direct, target_tunnel_port):
        api_port, socks_port = free_port(), free_port()
        proc = self.start([self.core, "-port", str(api_port)])
        wait_listening(api_port)
        client = {"socks5_port": socks_port, "server_addr": f"127.0.0.1:{target_tunnel_port}",
                  "token": "bench-token", "protocol": "tcp", "speed_limit": 0}
        if direct:
            client["routing"] = {"builtin_mode": False,
                                 "rules": [{"type": "ip", "match": "127.0.0.0/8", "action": "direct"}]}
        r = api(api_port, "client/start", {"config": {"log_level": "error", "client": client}})
        if not r.get("success"):
            sys.exit(f"client start failed: {r}")
        return proc, socks_port

    def start_dante(self):
        port = free_port()
        conf = f"{self.tmp}/danted.conf"
        with open(conf, "w") as f:
            f.write(f"""logoutput: /dev/null
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }}
""")
        proc = self.start(["/usr/sbin/danted", "-f", conf, "-p", f"{self.tmp}/danted.pid"])
        wait_listening(port)
        return proc, port


def dante_pids(lead):
    """danted forks workers: the lead process and its children."""
    out = subprocess.run(["pgrep", "-P", str(lead)], capture_output=True, text=True).stdout.split()
    return [lead, *map(int, out)]


def cpu_of(pids):
    total = 0.0
    for pid in pids:
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass
    return total


def run_cycles(b, paths, echo_port):
    """paths: name -> (socks port, pids of the server, pids of its far end)."""
    rows = {name: [] for name in paths}
    for run in range(b.args.runs):
        for name, (port, pids_fn, far) in paths.items():
            pids = pids_fn()
            c0, f0 = cpu_of(pids), cpu_of(far)
            out = subprocess.run([b.load, "cycles", str(port), str(echo_port), str(b.args.clients),
                                  str(b.args.seconds)], capture_output=True, text=True, timeout=120)
            c1, f1 = cpu_of(pids_fn()), cpu_of(far)
            res = json.loads(out.stdout)
            rate = res["cycles"] / res["seconds"]
            n = max(res["cycles"], 1)
            rows[name].append((rate, (c1 - c0) / n * 1e6, (f1 - f0) / n * 1e6, res["errors"]))
            print(f"cycles run {run + 1} {name:16s} {rate:9.0f}/s  server {(c1 - c0) / n * 1e6:6.1f} us/cycle  "
                  f"far end {(f1 - f0) / n * 1e6:6.1f} us/cycle  errors {res['errors']}", flush=True)
    return rows


def profile_cycles(b, name, socks_port, pid, echo_port):
    """One more cycle run per tool with the core attached: strace's system-call counts, then a
    perf profile (perf report -i FILE), both in the --profile folder."""
    tag = name.replace(" ", "-")
    for tool in ("strace", "perf"):
        out = os.path.join(b.args.profile, f"{tool}-{tag}" + (".txt" if tool == "strace" else ".data"))
        argv = (["strace", "-f", "-c", "-o", out, "-p", str(pid)] if tool == "strace"
                else ["perf", "record", "-F", "999", "-g", "-o", out, "-p", str(pid)])
        prof = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        res = subprocess.run([b.load, "cycles", str(socks_port), str(echo_port), str(b.args.clients),
                              str(b.args.seconds)], capture_output=True, text=True, timeout=120)
        prof.send_signal(signal.SIGINT)
        prof.wait(timeout=60)
        print(f"profile {tool} {name}: {res.stdout.strip()} -> {out}", flush=True)


def iperf(b, port, socks_port=None):
    argv = ["/usr/bin/iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(b.args.seconds), "-J"]
    if socks_port is not None:
        conf = f"{b.tmp}/pc-{socks_port}.conf"
        with open(conf, "w") as f:
            f.write(f"strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n"
                    f"[ProxyList]\nsocks5 127.0.0.1 {socks_port}\n")
        argv = ["/usr/bin/proxychains4", "-q", "-f", conf, *argv]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    res = json.loads(out.stdout)
    if "error" in res:
        sys.exit(f"iperf3: {res['error']}")
    return res["end"]["sum_received"]["bits_per_second"] / 1e9


def run_idle(b, name, socks_port, pid, echo_port):
    n = b.args.idle
    base = rss_kib(pid)
    proc = subprocess.Popen([b.load, "idle", str(socks_port), str(echo_port), str(n), str(1 << 20)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    opened = proc.stdout.readline().split()
    time.sleep(1)
    fresh = rss_kib(pid)
    proc.stdin.write("\n")
    proc.stdin.flush()
    moved = proc.stdout.readline().split()
    time.sleep(6)  # past the core's 5 s trim of free memory
    after = rss_kib(pid)
    proc.stdin.write("\n")
    proc.stdin.flush()
    proc.wait(timeout=30)
    per_fresh, per_moved = (fresh - base) / n, (after - base) / n
    print(f"idle {name:16s} open {opened[1]} moved {moved[1]}  base {base} KiB  "
          f"fresh {per_fresh:5.1f} KiB/conn  after 1 MiB {per_moved:5.1f} KiB/conn", flush=True)
    return per_fresh, per_moved


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--seconds", type=float, default=3)
    p.add_argument("--clients", type=int, default=50)
    p.add_argument("--idle", type=int, default=1000)
    p.add_argument("--profile", help="folder: after the cycle rows, strace and perf each core path once")
    p.add_argument("--core", help="another build of the core (default: the build's)")
    p.add_argument("--only", default="cycles,stream,idle,dns")
    args = p.parse_args()
    only = set(args.only.split(","))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"load average at start: {os.getloadavg()}", flush=True)

    tmp = tempfile.mkdtemp(prefix="proxy-bench-")
    b = Bench(args, tmp)
    summary = []
    try:
        echo, echo_port = b.served("echo", [b.load, "echo", "2"])
        once, once_port = b.served("once", [b.load, "echo", "2", "once"])
        tun, tunnel_port = b.served("tunnel", [b.peer, "tunnel", "bench-token"])
        ms_port = free_port()
        ms = b.start(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(ms_port)])
        wait_listening(ms_port)
        dante, dante_port = b.start_dante()
        direct, direct_port = b.start_core(True, tunnel_port)
        tunnelled, tunnel_socks = b.start_core(False, tunnel_port)

        if "cycles" in only:
            paths = {
                "microsocks": (ms_port, lambda: [ms.pid], [once.pid]),
                "dante": (dante_port, lambda: dante_pids(dante.pid), [once.pid]),
                "core direct": (direct_port, lambda: [direct.pid], [once.pid]),
                "core tunnel": (tunnel_socks, lambda: [tunnelled.pid], [once.pid, tun.pid]),
            }
            rows = run_cycles(b, paths, once_port)
            med = {k: median([r[0] for r in v]) for k, v in rows.items()}
            for k, v in rows.items():
                summary.append(f"cycles {k}: median {med[k]:.0f}/s, server {median([r[1] for r in v]):.1f} us/cycle, "
                               f"far end {median([r[2] for r in v]):.1f} us/cycle")
            for core in ("core direct", "core tunnel"):
                ratios = [c[0] / max(m[0], 1) for c, m in zip(rows[core], rows["microsocks"])]
                summary.append(f"cycles {core} / microsocks: per run {', '.join(f'{x:.2f}' for x in ratios)}; "
                               f"median {median(ratios):.2f} (target >= 1.5)")
            ratios = [c[0] / max(m[0], 1) for c, m in zip(rows["core direct"], rows["dante"])]
            summary.append(f"cycles core direct / dante: median {median(ratios):.2f}")
            if args.profile:
                for name in ("core direct", "core tunnel"):
                    profile_cycles(b, name, paths[name][0], paths[name][1]()[0], once_port)

        if "stream" in only:
            ip_port = free_port()
            b.start(["/usr/bin/iperf3", "-s", "-p", str(ip_port), "-B", "127.0.0.1"])
            wait_listening(ip_port)
            socat_port = free_port()
            b.start(["/usr/bin/socat", f"TCP-LISTEN:{socat_port},bind=127.0.0.1,fork,reuseaddr",
                     f"TCP:127.0.0.1:{ip_port}"])
            wait_listening(socat_port)
            time.sleep(0.5)
            streams = {"raw": (ip_port, None), "socat": (socat_port, None), "dante": (ip_port, dante_port),
                       "core direct": (ip_port, direct_port), "core tunnel": (ip_port, tunnel_socks)}
            got = {k: [] for k in streams}
            for run in range(args.runs):
                for name, (port, socks) in streams.items():
                    got[name].append(iperf(b, port, socks))
                    print(f"stream run {run + 1} {name:12s} {got[name][-1]:6.2f} Gbit/s", flush=True)
            for name in streams:
                summary.append(f"stream {name}: median {median(got[name]):.2f} Gbit/s")
            for core in ("core direct", "core tunnel"):
                for peer in ("raw", "dante", "socat"):
                    ratios = [c / r for c, r in zip(got[core], got[peer])]
                    summary.append(f"stream {core} / {peer}: median {median(ratios):.2f}"
                                   + (" (target >= 0.85)" if core == "core direct" and peer == "raw" else ""))

        if "idle" in only:
            ms_row = run_idle(b, "microsocks", ms_port, ms.pid, echo_port)
            for name, port, pid in (("core direct", direct_port, direct.pid),
                                    ("core tunnel", tunnel_socks, tunnelled.pid)):
                row = run_idle(b, name, port, pid, echo_port)
                summary.append(f"idle {name}: {row[0]:.1f} / {row[1]:.1f} KiB per connection (fresh / after 1 MiB); "
                               f"microsocks {ms_row[0]:.1f} / {ms_row[1]:.1f}; ratio "
                               f"{row[0] / max(ms_row[0], 0.1):.2f} / {row[1] / max(ms_row[1], 0.1):.2f} (target <= 2)")

        if "dns" in only:
            ratios = []
            for run in range(args.runs):
                out = subprocess.run(["sh", os.path.join(ROOT, "bench", "fakedns_dnsperf.sh"), args.build,
                                      str(max(int(args.seconds), 2))], capture_output=True, text=True, timeout=120)
                vals = dict(line.split(":", 1) for line in out.stdout.splitlines() if ":" in line)
                try:
                    fake, mask = float(vals["fake DNS"].split()[0]), float(vals["dnsmasq"].split()[0])
                except (KeyError, ValueError, IndexError):
                    fake = mask = 0
                if not fake or not mask:
                    print(f"dns run {run + 1} failed: {out.stdout.strip()} {out.stderr.strip()}", flush=True)
                    continue
                ratios.append(fake / mask)
                print(f"dns run {run + 1} fake {fake:.0f} qps dnsmasq {mask:.0f} qps ratio {fake / mask:.2f}", flush=True)
            summary.append(f"dns fake / dnsmasq: per run {', '.join(f'{x:.2f}' for x in ratios)}; "
                           f"median {median(ratios):.2f} (target >= 2)")
    finally:
        stop_all(b.procs)
    print(f"\nload average at end: {os.getloadavg()}")
    print("\n".join(summary))


if __name__ == "__main__":
    main()
