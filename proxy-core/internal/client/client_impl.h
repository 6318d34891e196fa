#pragma once
// Internal state of a Client, shared by its accept loop and its connections. Only the client's
// own sources include this header.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/client/client.h"
#include "internal/client/listen.h"
#include "internal/client/socks5/handler.h"
#include "internal/client/socks5/udp_relay.h"
#include "internal/doh/resolver.h"
#include "internal/fakedns/fake_dns.h"
#include "internal/routing/router.h"
#include "internal/throttle/throttle.h"
#include "internal/transport/transport.h"
#include "pkg/logger/logger.h"

namespace client {

// Pause after a transient accept failure: doubling from the minimum up to the maximum, back to
// the minimum after a successful accept.
inline constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(config::Config cfg, boost::asio::io_context& io);

  const config::Config config;
  const std::shared_ptr<logger::Logger> logger;
  boost::asio::io_context& io;

  // The listener is opened and closed under listenerMu, and every accept is initiated under it,
  // so Stop can close it from any thread without racing the accept loop.
  std::mutex listenerMu;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;  // null when closed
  bool stopped = true;
  std::atomic<int> listenPort{0};

  // Shared by all tunnel connections of the client: reads charge the download limiter, writes
  // the upload limiter. Null without a speed limit.
  static constexpr double kBurstFactor = 0.5;
  std::shared_ptr<throttle::DeferredThrottle> downloadThrottle, uploadThrottle;

  // Made with the client: null when the configuration asks for no routing.
  std::shared_ptr<routing::Router> router;
  // Server names are resolved through DNS over HTTPS; the cache lives as long as the client.
  std::shared_ptr<doh::Resolver> dohResolver;
  // The fake-address service while it runs (start to stop); null when disabled or failed.
  std::shared_ptr<fakedns::FakeDNS> fakeDNS;

  // Filled by start, read-only while the listener is open.
  std::shared_ptr<transport::Factory> factory;
  std::shared_ptr<const socks5::Handler> handler;

  Error start();
  void startFakeDNS();
  void stop();
  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener);
  // Serves one accepted SOCKS5 connection to its end.
  boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket conn);
  // The tunnel path of a SOCKS5 request: dial, handshake, target record, enciphered connection.
  boost::asio::awaitable<transport::DialResult> handleConnect(const socks5::Request& request);
  void registerTransports();
};

}  // namespace client
