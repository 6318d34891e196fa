#pragma once
// The two-way relay of a SOCKS5 connection. Each direction waits until its source is readable
// before it takes a buffer (or a pipe) from its thread's pool, and gives it back once the bytes
// are written, so an idle connection holds neither. A direct connection (two plain TCP sockets)
// moves its bytes kernel to kernel with splice(2) through a pipe; where no pipe can be had or
// the kernel refuses, it falls back to the copy loop. Splicing into a socket whose peer is gone
// raises SIGPIPE: the process must ignore it, as the entry does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/client/socks5/local_conn.h"
#include "internal/transport/transport.h"
#include "pkg/errs/errs.h"

namespace socks5 {

namespace asio = boost::asio;

// Bytes of one relay buffer: a tunnel write and a WebSocket message keep this size.
inline constexpr std::size_t kRelayBufferBytes = 32 * 1024;

// Relays both directions until both end; `early` (bytes the client sent after its request,
// already read) goes to the outbound first. When the outbound side ends (end of stream or
// error) the client's sending side is shut down, so a client waiting for the end of the stream
// sees it; a client that ends its own side only ends that direction, and the tunnel is never
// half-closed. An outbound plain TCP connection (a direct dial) has its sending side shut down
// when the client-to-outbound direction fails. The result is an error only when both directions
// failed: the one that failed first.
asio::awaitable<errs::Error> forward(LocalConn& client, transport::Connection& outbound,
                                     std::span<const std::uint8_t> early = {});
asio::awaitable<errs::Error> forward(LocalConn& client, LocalConn& outbound,
                                     std::span<const std::uint8_t> early = {});

// Whether direct relays splice (on by default); off, they use the copy loop.
void SetSpliceEnabled(bool on);
bool SpliceEnabled();

}  // namespace socks5
