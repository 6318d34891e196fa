#!/bin/sh
# Queries per second of the fake-address DNS server and of dnsmasq answering the same names
# locally, measured by dnsperf in one run. Usage: bench/fakedns_dnsperf.sh [BUILD_DIR] [SECONDS]
# Needs Debian's dnsperf and dnsmasq-base. Everything stays on 127.0.0.1.
# DNSPERF_THREADS (default 4) sets dnsperf's threads: one thread cannot load a server that answers on two.
set -eu
build=${1:-build/default}
seconds=${2:-10}
names=5000   # below the default cache size, so every name stays mapped after its first query
work=$(mktemp -d)
trap 'kill $fake_pid $mask_pid 2>/dev/null || true; rm -rf "$work"' EXIT
fake_pid=""; mask_pid=""

i=0
while [ $i -lt $names ]; do
  echo "host$i.bench.test A"
  i=$((i + 1))
done > "$work/queries"

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

run_dnsperf() {
  dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "$seconds" -c 4 -T "${DNSPERF_THREADS:-4}" -q 200 -t 2 2>&1 |
    awk '/Queries per second/ {print $4} /Queries lost/ {lost=$3} END {print "lost=" lost > "/dev/stderr"}'
}

fake_port=$(free_port)
"$build/bench/fakedns_server" "$fake_port" > "$work/fake.out" &
fake_pid=$!
sleep 0.5
fake_qps=$(run_dnsperf "$fake_port")

mask_port=$(free_port)
dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
  --listen-address=127.0.0.1 --bind-interfaces --port="$mask_port" --cache-size=10000 \
  --address=/bench.test/198.18.0.1 --pid-file="$work/dnsmasq.pid" &
mask_pid=$!
sleep 0.5
mask_qps=$(run_dnsperf "$mask_port")

echo "fake DNS: $fake_qps qps"
echo "dnsmasq:  $mask_qps qps"
awk -v a="$fake_qps" -v b="$mask_qps" 'BEGIN { printf "ratio:    %.2f\n", a / b }'
