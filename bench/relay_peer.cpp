// Peers of the relay benchmark (bench/relay_bench.py), all blocking sockets on loopback:
//   source PORT_FILE BYTES        serves BYTES to every connection, then closes it
//   client PORT [SOCKS_PORT]      reads one stream to its end (through a SOCKS5 server when
//                                 given) and prints {"bytes": N, "seconds": S}
//   sink PORT_FILE BYTES          reads BYTES from every connection, then answers one byte
//   upload PORT BYTES [SOCKS_PORT] sends BYTES and waits for the sink's byte; prints as client
//   tunnel PORT_FILE TOKEN        the far end of the tunnel, built from the project's own codec:
//                                 checks the handshake, accepts, and relays both ways through
//                                 the cipher to 127.0.0.1 at the target record's port
//                                 (event driven, no thread per connection)
//   ws-tunnel PORT_FILE TOKEN [CERTDIR]
//                                 the same behind a WebSocket server (TLS with CERTDIR's
//                                 server.pem and server.key), relay_ws_tunnel.cpp
//   quic-tunnel PORT_FILE TOKEN CERTDIR
//                                 the same behind a QUIC listener (ngtcp2's server side, CERTDIR's
//                                 pinned.pem and pinned.key), relay_quic_tunnel.cpp
// A server writes its port to PORT_FILE once it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/relay_session.h"
#include "internal/crypto/cipher.h"
#include "tests/loopback.h"

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kBuf = 256 * 1024;

int listenLoopback(const char* portFile) {
  std::uint16_t port = 0;
  int fd = loopback::BindLoopback(port);
  if (port == 0 || ::listen(fd, 4096) != 0) {  // bursts of a thousand connections
    std::perror("listen");
    std::exit(1);
  }
  std::ofstream(portFile) << port << "\n";
  return fd;
}

int dialLoopback(int port) {
  int fd = loopback::Dial(static_cast<std::uint16_t>(port));
  if (fd < 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

using loopback::SendAll;

bool recvAll(int fd, std::uint8_t* p, std::size_t n) { return loopback::RecvUpTo(fd, p, n) == n; }

int source(const char* portFile, std::uint64_t total) {
  int lfd = listenLoopback(portFile);
  std::vector<std::uint8_t> buf(kBuf);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (;;) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return 1;
    std::thread([c, total, &buf] {
      for (std::uint64_t left = total; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        if (!SendAll(c, buf.data(), n)) break;
        left -= n;
      }
      ::close(c);
    }).detach();
  }
}

// A stream to 127.0.0.1:port, through the SOCKS5 server at socksPort when it is above 0.
int openStream(int port, int socksPort) {
  if (socksPort <= 0) return dialLoopback(port);
  int fd = dialLoopback(socksPort);
  // Greeting and request in turn: some servers drop bytes sent ahead of their answer.
  const std::uint8_t greet[] = {5, 1, 0};
  const std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(port >> 8), std::uint8_t(port)};
  std::uint8_t sel[2], reply[10];
  if (!SendAll(fd, greet, sizeof greet) || !recvAll(fd, sel, 2) || sel[1] != 0 || !SendAll(fd, req, sizeof req) ||
      !recvAll(fd, reply, sizeof reply) || reply[1] != 0) {
    std::fprintf(stderr, "SOCKS5 CONNECT refused\n");
    std::exit(1);
  }
  return fd;
}

void report(std::uint64_t total, std::chrono::steady_clock::time_point start) {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"bytes\": %llu, \"seconds\": %.6f}\n", static_cast<unsigned long long>(total), secs);
}

int client(int port, int socksPort) {
  const auto start = std::chrono::steady_clock::now();
  int fd = openStream(port, socksPort);
  std::vector<std::uint8_t> buf(kBuf);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  report(total, start);
  ::close(fd);
  return 0;
}

// Sends `total` bytes and waits for the sink's one-byte receipt, which it sends once it has all.
int upload(int port, std::uint64_t total, int socksPort) {
  const auto start = std::chrono::steady_clock::now();
  int fd = openStream(port, socksPort);
  std::vector<std::uint8_t> buf(kBuf, 0x5a);
  for (std::uint64_t left = total; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (!SendAll(fd, buf.data(), n)) break;
    left -= n;
  }
  std::uint8_t receipt;
  report(recvAll(fd, &receipt, 1) ? total : 0, start);
  ::close(fd);
  return 0;
}

int sink(const char* portFile, std::uint64_t total) {
  int lfd = listenLoopback(portFile);
  for (;;) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return 1;
    std::thread([c, total] {
      std::vector<std::uint8_t> buf(kBuf);
      std::uint64_t got = 0;
      while (got < total) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      if (got == total) SendAll(c, reinterpret_cast<const std::uint8_t*>("k"), 1);
      ::close(c);
    }).detach();
  }
}

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> readFrame(Tcp::socket& s, std::vector<std::uint8_t>& out) {
  std::uint8_t len[4];
  if (std::get<0>(co_await asio::async_read(s, asio::buffer(len), tuple))) co_return false;
  const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
  if (n > 1048576) co_return false;
  out.resize(n);
  co_return !std::get<0>(co_await asio::async_read(s, asio::buffer(out), tuple));
}

asio::awaitable<bool> sendFrame(Tcp::socket& s, const std::vector<std::uint8_t>& payload) {
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> frame = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  co_return !std::get<0>(co_await asio::async_write(s, asio::buffer(frame), tuple));
}

asio::awaitable<void> pump(Tcp::socket& from, Tcp::socket& to, crypto::Cipher ci) {
  std::vector<std::uint8_t> buf(kBuf);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
    ci.XORInPlace(std::span(buf.data(), n));
    if (std::get<0>(co_await asio::async_write(to, asio::buffer(buf.data(), n), tuple))) break;
  }
  boost::system::error_code ignored;
  to.shutdown(Tcp::socket::shutdown_send, ignored);
}

// One tunnelled connection: handshake, verdict, target record, then the enciphered relay.
asio::awaitable<void> tunnelSession(Tcp::socket c, std::string token) {
  std::vector<std::uint8_t> hs;
  if (!co_await readFrame(c, hs)) co_return;
  const auto cipher = relaybench::AcceptHandshake(hs, token);
  if (!cipher) co_return;
  if (!co_await sendFrame(c, relaybench::Verdict(*cipher))) co_return;
  std::vector<std::uint8_t> target;
  if (!co_await readFrame(c, target)) co_return;
  Tcp::socket out(c.get_executor());
  const Tcp::endpoint ep(asio::ip::address_v4::loopback(),
                         static_cast<unsigned short>(relaybench::TargetPort(cipher->Encrypt(target))));
  if (std::get<0>(co_await out.async_connect(ep, tuple))) co_return;
  out.set_option(Tcp::no_delay(true));
  co_await (pump(c, out, *cipher) && pump(out, c, *cipher));
}

asio::awaitable<void> tunnelAccept(Tcp::acceptor& acc, std::string token) {
  for (;;) {
    auto [ec, c] = co_await acc.async_accept(tuple);
    if (ec) continue;
    c.set_option(Tcp::no_delay(true));
    asio::co_spawn(acc.get_executor(), tunnelSession(std::move(c), token), asio::detached);
  }
}

// Event driven, one acceptor per thread over one listening socket: a thread per connection
// would make the far end the slowest part of a connection-cycle run.
int tunnel(const char* portFile, std::string token) {
  constexpr int kThreads = 2;
  int lfd = listenLoopback(portFile);
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::vector<std::unique_ptr<Tcp::acceptor>> accs;
  for (int i = 0; i < kThreads; ++i) {
    ctxs.push_back(std::make_unique<asio::io_context>(1));
    accs.push_back(std::make_unique<Tcp::acceptor>(*ctxs.back(), Tcp::v4(), i == 0 ? lfd : ::dup(lfd)));
    asio::co_spawn(*ctxs.back(), tunnelAccept(*accs.back(), token), asio::detached);
  }
  std::vector<std::thread> ts;
  for (int i = 1; i < kThreads; ++i) ts.emplace_back([c = ctxs[i].get()] { c->run(); });
  ctxs[0]->run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "source" && argc == 4) return source(argv[2], std::stoull(argv[3]));
  if (mode == "client" && (argc == 3 || argc == 4)) return client(std::stoi(argv[2]), argc == 4 ? std::stoi(argv[3]) : 0);
  if (mode == "upload" && (argc == 4 || argc == 5)) {
    return upload(std::stoi(argv[2]), std::stoull(argv[3]), argc == 5 ? std::stoi(argv[4]) : 0);
  }
  if (mode == "sink" && argc == 4) return sink(argv[2], std::stoull(argv[3]));
  if (mode == "tunnel" && argc == 4) return tunnel(argv[2], argv[3]);
  if (mode == "ws-tunnel" && (argc == 4 || argc == 5)) return relaybench::WSTunnel(argv[2], argv[3], argc == 5 ? argv[4] : "");
  if (mode == "quic-tunnel" && argc == 5) return relaybench::QUICTunnel(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: relay_peer source PORT_FILE BYTES | client PORT [SOCKS_PORT] | sink PORT_FILE BYTES | "
               "upload PORT BYTES [SOCKS_PORT] | tunnel PORT_FILE TOKEN | ws-tunnel PORT_FILE TOKEN [CERTDIR] | "
               "quic-tunnel PORT_FILE TOKEN CERTDIR\n");
  return 2;
}
