#pragma once
// The plain TCP transport ("tcp").
#include "internal/transport/transport.h"

namespace tcp {

// A TCP connection that can also end only its sending side: the peer reads the end of the
// stream while reading goes on. The SOCKS5 server passes a remote end on to its client this way.
class StreamConnection : public transport::Connection {
 public:
  virtual errs::Error ShutdownWrite() = 0;
};

class TCPTransport final : public transport::Transport {
 public:
  // Connects within 30 s (or the context's earlier deadline) and switches on keep-alive every
  // 30 s and no-delay. Failures carry the system's own text, without a prefix.
  transport::asio::awaitable<transport::DialResult> Dial(const transport::Context& ctx,
                                                          std::string address) override;
  transport::Protocol Protocol() const override { return "tcp"; }
};

}  // namespace tcp
