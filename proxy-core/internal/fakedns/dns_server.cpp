#include "internal/fakedns/dns_server.h"

#include <atomic>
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

struct DNSServer::Impl {
  Handler handler;
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<Statistics> stats;
  asio::io_context io{1};
  std::optional<udp::socket> socket;
  std::thread thread;
  std::atomic<std::uint16_t> port{0};

  // Non-blocking reads and writes, waiting only when the socket has nothing to give (or no
  // room): under load most datagrams are served without suspending the coroutine.
  asio::awaitable<void> serve() {
    std::vector<std::uint8_t> buf(65535);
    udp::endpoint sender;
    boost::system::error_code ec;
    socket->non_blocking(true, ec);
    for (unsigned served = 0;; ++served) {
      // Let other handlers (a Stop's close among them) run now and then under steady load.
      if (served % 64 == 63) co_await asio::post(io, asio::use_awaitable);
      if (!socket->is_open()) co_return;
      std::size_t n = socket->receive_from(asio::buffer(buf), sender, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec] = co_await socket->async_wait(udp::socket::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (wec || !socket->is_open()) co_return;
        continue;
      }
      if (!socket->is_open()) co_return;
      if (ec) continue;  // a stray ICMP error on the socket; keep serving
      auto reply = handler(std::span<const std::uint8_t>(buf.data(), n));
      if (!reply) continue;
      socket->send_to(asio::buffer(*reply), sender, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec] = co_await socket->async_wait(udp::socket::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
        if (wec || !socket->is_open()) co_return;
        socket->send_to(asio::buffer(*reply), sender, 0, ec);
      }
      if (ec) {
        log->Error("发送DNS响应失败: %v", ec.message());
        stats->DNSErrors.fetch_add(1);
      } else {
        stats->DNSResponses.fetch_add(1);
      }
    }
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
  s.socket.emplace(s.io);
  boost::system::error_code ec;
  s.socket->open(ep->protocol(), ec);
  // Deliberately no SO_REUSEADDR / SO_REUSEPORT: either would let another socket bind the same
  // address and receive the queries meant for this server.
  if (!ec) s.socket->bind(*ep, ec);
  if (ec) {
    s.socket.reset();
    return "listen udp " + listenAddr + ": bind: " + ec.message();
  }
  s.port = s.socket->local_endpoint().port();
  asio::co_spawn(s.io, s.serve(), asio::detached);
  try {
    s.thread = threads::Start([&s] { s.io.run(); });
  } catch (const std::system_error& e) {
    // Nothing of the server stays: the port is free again (the unrun serve goes with io).
    s.socket.reset();
    s.port = 0;
    return "start DNS server thread: " + std::string(e.what());
  }
  s.log->Info("DNS服务器启动: %s", listenAddr);
  return std::nullopt;
}

std::optional<std::string> DNSServer::Stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return std::nullopt;
  asio::post(s.io, [&s] {
    boost::system::error_code ec;
    s.socket->close(ec);
  });
  s.thread.join();
  s.io.stop();
  s.socket.reset();
  s.port = 0;
  return std::nullopt;
}

std::uint16_t DNSServer::LocalPort() const { return impl_->port.load(); }

}  // namespace fakedns
