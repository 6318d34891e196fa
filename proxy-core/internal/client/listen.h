#pragma once
// Local TCP listeners on 127.0.0.1, shared by the client's SOCKS5 server and the control API.
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/errs/errs.h"

namespace client {

// A TCP listener on 127.0.0.1:port with SO_REUSEADDR (a restart must rebind while connections of
// the previous client linger). The error text names the address and the system's reason.
std::shared_ptr<boost::asio::ip::tcp::acceptor> ListenLocal(boost::asio::io_context& io,
                                                            std::int64_t port, errs::Error& error);

}  // namespace client
