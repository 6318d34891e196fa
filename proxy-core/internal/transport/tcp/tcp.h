#pragma once
// The plain TCP transport ("tcp").
#include "internal/transport/transport.h"

namespace tcp {

// A TCP connection that can also end only its sending side: the peer reads the end of the
// stream while reading goes on. The SOCKS5 server passes a remote end on to its client this way.
class StreamConnection : public transport::Connection {
 public:
  virtual errs::Error ShutdownWrite() = 0;

  // For relays that move bytes kernel to kernel: the socket's descriptor, switched to
  // non-blocking (-1 once closed), and a wait until it can take more bytes, under the write
  // deadline. Reads and writes on the descriptor run on the connection's executor only.
  virtual int NonBlockingHandle() = 0;
  virtual transport::asio::awaitable<errs::Error> WaitWritable() = 0;
  // The end of stream (errs::EndOfStream()) or the failure that the last WaitReadable met, which
  // the next Read would report; taken, so that a relay reading the descriptor itself sees it.
  // Nothing when WaitReadable found data.
  virtual errs::Error TakeReadEnd() = 0;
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
