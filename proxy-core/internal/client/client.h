#pragma once
// A tunnel client: one running instance of the proxy, made from one configuration document. It
// owns the local SOCKS5 listener on 127.0.0.1 and everything its connections are carried by.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/config/config.h"
#include "pkg/errs/errs.h"

namespace boost::asio {
class io_context;
}

namespace client {

using Error = errs::Error;  // empty for success

class Client {
 public:
  // Everything a running client shares with its accept loop and connections (client_impl.h).
  // Connections hold it by shared_ptr, so they outlive a stop.
  struct Impl;

  // Makes a client whose listener and connections run on io. Starts nothing and never fails.
  static std::shared_ptr<Client> New(config::Config cfg, boost::asio::io_context& io);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the client if it is still running.
  ~Client();

  // Opens the SOCKS5 listener and starts the accept loop. Does not block: binding is immediate
  // and the loop runs on the io_context.
  Error Start();
  // Closes the listener: once it returns, nothing more is accepted and the port is free again.
  // Connections already accepted run until their relays end. Always succeeds; may be repeated.
  void Stop();

  const config::Config& GetConfig() const;
  // Port of the open SOCKS5 listener (the system's choice when socks5_port is 0); 0 when closed.
  int ListenPort() const;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

inline std::shared_ptr<Client> New(config::Config cfg, boost::asio::io_context& io) {
  return Client::New(std::move(cfg), io);
}

// Outcome of one latency probe: the delay in whole milliseconds, or the error text.
struct Delay {
  std::int64_t ms = 0;
  Error error;
};

// Sends one HEAD request for probeUrl through the proxy at proxyUrl ("socks5://127.0.0.1:5080";
// empty for none) and measures the time to the answer, whatever its status. A timeout of 0 s
// or below means none.
boost::asio::awaitable<Delay> MeasureDelay(std::int64_t timeoutSeconds, std::string probeUrl,
                                           std::string proxyUrl);

// Opens and closes at once a TCP listener on 127.0.0.1:port. Returns the listen error, if any,
// so callers can refuse a port before making a client for it.
Error ProbeLocalPort(std::int64_t port);

// A TCP port on 127.0.0.1 that is free right now (the system's choice), or the error.
std::optional<int> FreeLocalPort(Error& error);

}  // namespace client
