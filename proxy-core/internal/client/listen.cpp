#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/client/client_impl.h"
#include "pkg/strfmt/sprintf.h"

namespace client {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string listenError(std::int64_t port, std::string_view reason) {
  return strfmt::Sprintf("listen 127.0.0.1:%d: %s", port, reason);
}

bool validPort(std::int64_t port) { return port >= 0 && port <= 65535; }

// Binds and listens like the client's own listener does; returns the socket or -1 with errno.
int bindLocal(std::int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

Error ProbeLocalPort(std::int64_t port) {
  if (!validPort(port)) return listenError(port, "invalid port");
  int fd = bindLocal(port);
  if (fd < 0) return listenError(port, std::strerror(errno));
  ::close(fd);
  return std::nullopt;
}

std::optional<int> FreeLocalPort(Error& error) {
  int fd = bindLocal(0);
  if (fd < 0) {
    error = listenError(0, std::strerror(errno));
    return std::nullopt;
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    error = listenError(0, std::strerror(errno));
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

std::shared_ptr<tcp::acceptor> ListenLocal(asio::io_context& io, std::int64_t port, Error& error) {
  if (!validPort(port)) {
    error = listenError(port, "invalid port");
    return nullptr;
  }
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = listenError(port, ec.message());
    return nullptr;
  }
  return acceptor;
}

}  // namespace client
