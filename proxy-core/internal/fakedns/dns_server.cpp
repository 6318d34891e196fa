#include "internal/fakedns/dns_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/threads/threads.h"

namespace fakedns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// "host:port" or "[v6]:port" with a numeric host, or "localhost".
std::optional<udp::endpoint> parseListen(const std::string& addr, std::string* error) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    *error = "address " + addr + ": missing port in address";
    return std::nullopt;
  }
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  unsigned long port = 0;
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(portText)) > 65535) {
    *error = "address " + addr + ": invalid port";
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) {
    *error = "address " + addr + ": " + ec.message();
    return std::nullopt;
  }
  return udp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

// Datagrams read or written by one system call, and the bytes kept of each: the server reads
// messages of up to 4,096 bytes, as its message size says.
constexpr unsigned kBatch = 32;
constexpr std::size_t kMessageBytes = 4096;
// Threads reading the one socket (each through a descriptor of its own): the kernel hands every
// datagram to one of them.
constexpr unsigned kThreads = 2;

struct Worker {
  asio::io_context io{1};
  std::optional<udp::socket> socket;
  std::thread thread;
};

struct DNSServer::Impl {
  Handler handler;
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<Statistics> stats;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::uint16_t> port{0};

  // Batches in and out (recvmmsg, sendmmsg), waiting only when the socket has nothing to give
  // (or no room): under load most datagrams are served without suspending the coroutine. Every
  // datagram of a batch is answered on its own, to its own sender.
  asio::awaitable<void> serve(Worker& w) {
    std::vector<std::uint8_t> bufs(kBatch * kMessageBytes);
    std::array<mmsghdr, kBatch> in{}, out{};
    std::array<iovec, kBatch> inVec{}, outVec{};
    std::array<sockaddr_storage, kBatch> from{};
    std::array<std::vector<std::uint8_t>, kBatch> replies;
    udp::socket& sock = *w.socket;
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
    const int fd = sock.native_handle();
    for (unsigned round = 0;; ++round) {
      // Let other handlers (a Stop's close among them) run now and then under steady load.
      if (round % 8 == 7) co_await asio::post(w.io, asio::use_awaitable);
      if (!sock.is_open()) co_return;
      for (unsigned i = 0; i < kBatch; ++i) {
        inVec[i] = {bufs.data() + i * kMessageBytes, kMessageBytes};
        in[i].msg_hdr = {};
        in[i].msg_hdr.msg_name = &from[i];
        in[i].msg_hdr.msg_namelen = sizeof from[i];
        in[i].msg_hdr.msg_iov = &inVec[i];
        in[i].msg_hdr.msg_iovlen = 1;
        in[i].msg_len = 0;
      }
      const int got = ::recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          auto [wec] = co_await sock.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
          if (wec || !sock.is_open()) co_return;
        }
        continue;  // also a stray ICMP error on the socket: keep serving
      }
      unsigned answers = 0;
      for (int i = 0; i < got; ++i) {
        auto reply = handler(std::span<const std::uint8_t>(bufs.data() + i * kMessageBytes, in[i].msg_len));
        if (!reply) continue;
        replies[answers] = std::move(*reply);
        outVec[answers] = {replies[answers].data(), replies[answers].size()};
        out[answers].msg_hdr = {};
        out[answers].msg_hdr.msg_name = &from[i];
        out[answers].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
        out[answers].msg_hdr.msg_iov = &outVec[answers];
        out[answers].msg_hdr.msg_iovlen = 1;
        ++answers;
      }
      // What a short send left goes again; a datagram that cannot be sent is counted and
      // logged on its own, and the rest still go.
      for (unsigned sent = 0; sent < answers;) {
        const int n = ::sendmmsg(fd, out.data() + sent, answers - sent, MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<unsigned>(n);
          stats->DNSResponses.fetch_add(static_cast<std::uint64_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          auto [wec] = co_await sock.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
          if (wec || !sock.is_open()) co_return;
          continue;
        }
        log->Error("发送DNS响应失败: %v", std::system_category().message(errno));
        stats->DNSErrors.fetch_add(1);
        ++sent;
      }
    }
  }

  void closeAll() {
    for (auto& w : workers) {
      asio::post(w->io, [&w = *w] {
        boost::system::error_code ec;
        if (w.socket) w.socket->close(ec);
      });
    }
    for (auto& w : workers) {
      if (w->thread.joinable()) w->thread.join();
      w->io.stop();
    }
    workers.clear();
    port = 0;
  }
};

DNSServer::DNSServer(Handler handler, std::shared_ptr<logger::Logger> log,
                     std::shared_ptr<Statistics> stats)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->log = std::move(log);
  impl_->stats = std::move(stats);
}

DNSServer::~DNSServer() { Stop(); }

std::optional<std::string> DNSServer::Start(const std::string& listenAddr) {
  std::string error;
  auto ep = parseListen(listenAddr, &error);
  if (!ep) return error;
  Impl& s = *impl_;
  auto first = std::make_unique<Worker>();
  first->socket.emplace(first->io);
  boost::system::error_code ec;
  first->socket->open(ep->protocol(), ec);
  // Deliberately no SO_REUSEADDR / SO_REUSEPORT: either would let another socket bind the same
  // address and receive the queries meant for this server.
  if (!ec) first->socket->bind(*ep, ec);
  if (ec) return "listen udp " + listenAddr + ": bind: " + ec.message();
  s.port = first->socket->local_endpoint().port();
  const int fd = first->socket->native_handle();
  s.workers.push_back(std::move(first));
  for (unsigned i = 1; i < kThreads; ++i) {
    // Short of descriptors, fewer threads serve.
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) break;
    auto w = std::make_unique<Worker>();
    w->socket.emplace(w->io);
    w->socket->assign(ep->protocol(), dup, ec);
    if (ec) {
      ::close(dup);
      break;
    }
    s.workers.push_back(std::move(w));
  }
  for (auto& w : s.workers) {
    asio::co_spawn(w->io, s.serve(*w), asio::detached);
    try {
      w->thread = threads::Start([&io = w->io] { io.run(); });
    } catch (const std::system_error& e) {
      // Nothing of the server stays: the port is free again (an unrun serve goes with its io).
      s.closeAll();
      return "start DNS server thread: " + std::string(e.what());
    }
  }
  s.log->Info("DNS服务器启动: %s", listenAddr);
  return std::nullopt;
}

std::optional<std::string> DNSServer::Stop() {
  impl_->closeAll();
  return std::nullopt;
}

std::uint16_t DNSServer::LocalPort() const { return impl_->port.load(); }

}  // namespace fakedns
