#pragma once
// The WebSocket transport ("ws"): the tunnel stream inside binary WebSocket messages, over TCP
// or TLS, optionally through a fixed IP address (a CDN's, say) while the URL, Host header, TLS
// server name and certificate check keep the server's name.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/transport/transport.h"

namespace ws {

// Largest message a Read accepts; a longer one fails the read.
inline constexpr std::size_t kReadLimit = 512 * 1024;

struct Timeouts {
  std::chrono::nanoseconds handshake = std::chrono::seconds(30);  // TCP, TLS and upgrade together
  std::chrono::nanoseconds read = std::chrono::seconds(300);      // each Read, renewed by a pong
  std::chrono::nanoseconds write = std::chrono::seconds(30);      // each Write
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(8);   // an empty ping this often
  std::chrono::nanoseconds ping = std::chrono::seconds(10);       // bound of each heartbeat ping
};

struct Options {
  std::string path = "/api/v1/rpc/message";
  std::string wsIp;   // fixed IP address for every TCP connection, or empty
  bool tls = false;   // wss:// for host:port addresses (a ws:// or wss:// address says itself)
  // PEM file of the only trusted roots (tests); empty: the system's roots.
  std::string caFile;
  Timeouts timeouts;
};

class WSTransport final : public transport::Transport {
 public:
  explicit WSTransport(Options options);
  ~WSTransport() override;

  // Fails with "WebSocket连接失败: " and the cause.
  transport::asio::awaitable<transport::DialResult> Dial(const transport::Context& ctx,
                                                          std::string address) override;
  transport::Protocol Protocol() const override { return "ws"; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace ws
