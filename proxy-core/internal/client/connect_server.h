#pragma once
// Dialling the remote server: the list of addresses to try, three attempts per address with
// growing pauses, and the error texts of a failure.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/transport/transport.h"
#include "pkg/logger/logger.h"

namespace client {

struct ResolveResult {
  std::vector<std::string> addrs;  // host:port with IP literals, in the order to try
  errs::Error err;
};

struct ServerDialer {
  std::shared_ptr<const transport::Factory> factory;
  std::string protocol;
  std::string serverAddr;
  std::string wsIp;
  std::shared_ptr<logger::Logger> logger;
  // Resolves a server name (host:port) to its addresses. Empty: the name is dialled as given and
  // the transport resolves it with the system resolver.
  std::function<boost::asio::awaitable<ResolveResult>(std::string hostport)> resolve;
  // Waits between two attempts on one address; empty: a timer on the caller's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

inline constexpr int kAttemptsPerAddress = 3;
inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::chrono::milliseconds kFirstPause{2000};

boost::asio::awaitable<transport::DialResult> connectToServer(const ServerDialer& d);

}  // namespace client
