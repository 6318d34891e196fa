#pragma once
// The plain TCP connections of the SOCKS5 server: the accepted client connection and the
// outbound connection of a direct dial. They carry no deadlines of their own, and they can end
// just their sending side.
#include <memory>

#include "internal/transport/tcp/tcp.h"

namespace socks5 {

using LocalConn = tcp::StreamConnection;

}  // namespace socks5
