#pragma once
// Internal state of a Client, shared by its accept loop and its connections. Only the client's
// own sources include this header.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/client/client.h"
#include "internal/client/listen.h"
#include "pkg/logger/logger.h"

namespace client {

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

  Error start();
  void stop();
  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener);
  // Serves one accepted SOCKS5 connection to its end.
  boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket conn);
};

}  // namespace client
