#include "internal/client/client_impl.h"

namespace client {

// Seam for the SOCKS5 handler: until the tunnel path is built, an accepted connection is closed
// at once, so a local application sees the port open but gets no proxy service.
boost::asio::awaitable<void> Client::Impl::serveConnection(boost::asio::ip::tcp::socket conn) {
  boost::system::error_code ec;
  conn.close(ec);
  co_return;
}

}  // namespace client
