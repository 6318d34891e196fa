#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/client/client_impl.h"
#include "pkg/strfmt/sprintf.h"

namespace client {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

Error listenError(std::int64_t port, std::error_code code) {
  return errs::Wrap(strfmt::Sprintf("listen 127.0.0.1:%d: ", port), errs::FromCode(code));
}

Error invalidPort(std::int64_t port) {
  return errs::New(strfmt::Sprintf("listen 127.0.0.1:%d: invalid port", port));
}

std::error_code lastError() { return std::error_code(errno, std::system_category()); }

// Must come before the casts to 16 bits: 65536 would become 0, which asks the system to choose a
// port.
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
    // close may change errno, which the callers read through lastError().
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

Error ProbeLocalPort(std::int64_t port) {
  if (!validPort(port)) return invalidPort(port);
  int fd = bindLocal(port);
  if (fd < 0) return listenError(port, lastError());
  ::close(fd);
  return {};
}

// Binding port 0 lets the system choose, and getsockname tells which port it chose. The error is
// set only on failure.
std::optional<int> FreeLocalPort(Error& error) {
  int fd = bindLocal(0);
  if (fd < 0) {
    error = listenError(0, lastError());
    return std::nullopt;
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    error = listenError(0, lastError());
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

std::shared_ptr<tcp::acceptor> ListenLocal(asio::io_context& io, std::int64_t port, Error& error) {
  if (!validPort(port)) {
    error = invalidPort(port);
    return nullptr;
  }
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  acceptor->open(ep.protocol(), ec);
  // Later steps are skipped after a failure, so ec keeps the first reason. Address reuse has to be
  // set before bind to have an effect on it.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = listenError(port, ec);
    return nullptr;
  }
  return acceptor;
}

}  // namespace client
