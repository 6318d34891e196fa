#pragma once
// The QUIC transport ("quic"): one QUIC connection per tunnelled stream, the stream carried on
// one bidirectional QUIC stream, the server authenticated by the pinned certificate.
#include <functional>

#include "internal/certs/certs.h"
#include "internal/transport/transport.h"

namespace quic {

// Where a dial takes its TLS settings from; by default the deployment's pinned certificate.
using TLSSource = std::function<errs::Error(certs::TLSConfig&)>;

class QUICTransport final : public transport::Transport {
 public:
  explicit QUICTransport(TLSSource tls = certs::GetTavroClientTLSConfig) : tls_(std::move(tls)) {}

  // Fails with "failed to get TLS config: ...", "failed to dial QUIC: ..." (the handshake, within
  // 30 s or the context's earlier deadline) or "failed to open stream: ...".
  transport::asio::awaitable<transport::DialResult> Dial(const transport::Context& ctx,
                                                          std::string address) override;
  transport::Protocol Protocol() const override { return "quic"; }

 private:
  TLSSource tls_;
};

}  // namespace quic
