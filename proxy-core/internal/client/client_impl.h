#pragma once
// Internal state of a Client, shared by its accept loop and its connections. Only the client's
// own sources include this header.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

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

  // One accept loop per connection context, each with its own acceptor over the one listening
  // socket (a descriptor of its own), accepting straight into that context: a connection never
  // passes through another thread on its way in. An acceptor and its back-off timer are
  // touched only on their context.
  struct AcceptSlot {
    AcceptSlot(boost::asio::io_context& c, std::shared_ptr<boost::asio::ip::tcp::acceptor> a)
        : ctx(c), acceptor(std::move(a)), pause(c) {}
    boost::asio::io_context& ctx;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    boost::asio::steady_timer pause;
  };

  // The acceptors are opened and given up under listenerMu.
  std::mutex listenerMu;
  std::vector<std::shared_ptr<AcceptSlot>> listeners;  // empty when closed
  // The stop signal of the loops of the current start; a fresh one for every start.
  std::shared_ptr<std::atomic<bool>> stopSignal = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> stopLineLogged{false};  // the loops' stop line, at most once per start
  std::atomic<int> listenPort{0};
  // Accept loops still running; Stop waits until none is.
  std::mutex loopsMu;
  std::condition_variable loopsDone;
  int runningLoops = 0;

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
  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<AcceptSlot> slot,
                                          std::shared_ptr<std::atomic<bool>> stop);
  // Serves one accepted SOCKS5 connection to its end.
  boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket conn);
  // The tunnel path of a SOCKS5 request: dial, handshake, target record, enciphered connection.
  boost::asio::awaitable<transport::DialResult> handleConnect(const socks5::Request& request);
  void registerTransports();
};

}  // namespace client
