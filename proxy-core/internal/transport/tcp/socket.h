#pragma once
// TCP building blocks for transports that run over a TCP connection of their own (the HTTP
// upgrade, WebSocket). Pulls in Asio: include it from .cpp files only.
#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "internal/transport/tcp/tcp.h"
#include "internal/transport/transport.h"

namespace tcp {

// Opens sock (made on the awaiting coroutine's executor) to address as the tcp transport does:
// name resolution by the system resolver, 30 s connection time-out bounded by ctx, keep-alive
// probes every 30 s, no-delay. The error is the system's, or errs::Timeout().
boost::asio::awaitable<errs::Error> DialSocket(boost::asio::ip::tcp::socket& sock,
                                               const transport::Context& ctx,
                                               std::string_view address);

// Deadlines that Read and Write put in place before each operation; zero sets none.
struct ConnectionTimeouts {
  std::chrono::nanoseconds read{0};
  std::chrono::nanoseconds write{0};
};

// A Connection over an open socket; its executor is the socket's.
std::shared_ptr<transport::Connection> NewConnection(boost::asio::ip::tcp::socket sock,
                                                     ConnectionTimeouts timeouts);

// The same over an accepted or directly dialled socket of the SOCKS5 server, which can also end
// just its sending side.
std::shared_ptr<StreamConnection> NewStreamConnection(boost::asio::ip::tcp::socket sock,
                                                      ConnectionTimeouts timeouts);

}  // namespace tcp
