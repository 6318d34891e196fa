#pragma once
// The HTTP-upgrade transport ("h2c"): one hand-written HTTP/1.1 upgrade request, and after the
// server's 101 the same TCP connection carries the tunnel stream as it is.
#include <string>

#include "internal/transport/transport.h"

namespace h2c {

class H2CTransport final : public transport::Transport {
 public:
  explicit H2CTransport(std::string path = "/api/v1/rpc/message") : path_(std::move(path)) {}

  // The request and its answer are bounded by ctx as the TCP connect is; the connection that
  // comes back has no deadlines of its own.
  transport::asio::awaitable<transport::DialResult> Dial(const transport::Context& ctx,
                                                          std::string address) override;
  transport::Protocol Protocol() const override { return "h2c"; }

 private:
  std::string path_;
};

}  // namespace h2c
