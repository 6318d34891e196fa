// The transports of a client, one Register line each, made from the configuration.
#include "internal/client/client_impl.h"
#include "internal/transport/h2c/h2c.h"
#include "internal/transport/kcp/kcp.h"
#include "internal/transport/quic/quic.h"
#include "internal/transport/tcp/tcp.h"
#include "internal/transport/ws/ws.h"

namespace client {

namespace {

constexpr const char* kDefaultPath = "/api/v1/rpc/message";

}  // namespace

// The factory is filled through a local pointer and stored in the member last, so an exception on
// the way leaves the previous value of factory in place.
void Client::Impl::registerTransports() {
  const auto& c = config.client;
  // One path serves both the WebSocket and the h2c transport, so ws_path changes the two together.
  const std::string path = c.ws_path.empty() ? kDefaultPath : c.ws_path;
  auto f = std::make_shared<transport::Factory>();
  f->Register(std::make_shared<tcp::TCPTransport>());

  ws::Options wsOptions;
  wsOptions.path = path;
  if (!c.ws_ip.empty()) {
    wsOptions.wsIp = c.ws_ip;
    logger->Info("WebSocket 使用指定 IP: %s", c.ws_ip);
  }
  if (c.ws_tls) {
    wsOptions.tls = true;
    logger->Info("WebSocket 启用 TLS (wss://)");
  }
  // wsOptions is given up here; path was copied into it, so the h2c registration below can still
  // use it.
  f->Register(std::make_shared<ws::WSTransport>(std::move(wsOptions)));

  f->Register(std::make_shared<kcp::KCPTransport>());
  f->Register(std::make_shared<h2c::H2CTransport>(path));
  f->Register(std::make_shared<quic::QUICTransport>());

  logger->Info("已注册传输协议: %v", [&] {
    std::string out = "[";
    // out starts as "[", so its size is 1 only before the first name and no space is put there:
    // names a and b give "[a b]".
    for (const auto& name : f->Names()) out += (out.size() > 1 ? " " : "") + name;
    return out + "]";
  }());
  factory = std::move(f);
}

}  // namespace client
