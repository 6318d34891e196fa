#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Idempotent: a second
# run with everything present makes no change. Runs apt-get update at most once per call.
set -euo pipefail

packages=(
  # toolchain
  build-essential
  clang
  cmake
  git
  libclang-rt-14-dev
  ninja-build
  pkg-config
  # libraries
  libboost1.81-dev
  libbrotli-dev
  libcurl4-openssl-dev
  libgnutls28-dev
  libgtk-3-dev
  libicu-dev
  libngtcp2-crypto-gnutls-dev
  libngtcp2-dev
  libssl-dev
  libwebkit2gtk-4.1-dev
  nlohmann-json3-dev
  # tests and benchmarks
  chromium
  curl
  dante-server
  dbus-x11
  dnsmasq-base
  dnsperf
  dnsutils
  fonts-wqy-microhei
  golang-github-lucas-clemente-quic-go-dev
  golang-github-xtaci-kcp-dev
  golang-go
  googletest
  gsettings-desktop-schemas
  iperf3
  iproute2
  libbenchmark-dev
  libglib2.0-bin
  libgmock-dev
  libgtest-dev
  microsocks
  nodejs
  npm
  openssl
  procps  # /bin/kill, which the application runs on stray proxy cores
  proxychains4
  python3
  python3-cryptography
  python3-msgpack
  python3-websockets
  python3-xlib
  socat
  tcpdump
  x11-utils
  xauth
  xdotool
  xvfb
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Node.js and npm may come from outside Debian's archive; an existing node counts.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's front-end packages, pinned by page/package-lock.json.
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f $root/page/package-lock.json ]]; then
  if [[ ! -d $root/page/node_modules ]] || [[ $root/page/package-lock.json -nt $root/page/node_modules/.package-lock.json ]]; then
    (cd "$root/page" && npm ci --no-audit --no-fund)
  fi
fi
