#pragma once
// The control API: routes, request records, answers, and the one running tunnel client.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/client/client.h"
#include "internal/config/config.h"
#include "internal/speedy/manager.h"
#include "pkg/async/mutex.h"

namespace cmd {

// What a handler sees of an HTTP request.
struct Request {
  std::string method;
  std::string path;  // the target without its query
  std::string host;
  bool hasOrigin = false;
  std::optional<std::string> secFetchSite;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
};

struct ApiSettings {
  std::int64_t port = 35229;  // where the API listens; requests must name it in Host
  std::string defaultProbeUrl;
};

class Api {
 public:
  Api(boost::asio::io_context& io, ApiSettings settings);

  boost::asio::awaitable<Reply> Handle(Request req);

  // The port the listener got, which requests must name in Host (the system's choice for -port 0).
  void SetListenPort(std::int64_t port);

  // The shutdown sequence after a signal: stops the running client under the lock.
  boost::asio::awaitable<void> Shutdown();

 private:
  struct Route;

  boost::asio::awaitable<Reply> health(const Request&);
  boost::asio::awaitable<Reply> start(const Request&);
  boost::asio::awaitable<Reply> stop(const Request&);
  boost::asio::awaitable<Reply> restart(const Request&);
  boost::asio::awaitable<Reply> status(const Request&);
  boost::asio::awaitable<Reply> getConfig(const Request&);
  boost::asio::awaitable<Reply> ping(const Request&);
  boost::asio::awaitable<Reply> speedTest(const Request&);
  boost::asio::awaitable<Reply> batchSpeedTest(const Request&);
  boost::asio::awaitable<Reply> getResults(const Request&);
  boost::asio::awaitable<Reply> getFastest(const Request&);

  // Makes and starts a client from cfg, stores it as running and waits the start's 2 s; on a
  // start error the client is stopped and forgotten. Called with the lock held.
  boost::asio::awaitable<errs::Error> launch(const config::Config& cfg);
  // Whether the request comes from a local program rather than a web page.
  bool allowed(const Request& req) const;

  boost::asio::io_context& io_;
  const ApiSettings settings_;
  std::atomic<std::int64_t> port_;
  // Has its own lock: the speed routes never wait for the client lock.
  const std::shared_ptr<speedy::Manager> speedy_;

  async::Mutex mu_;  // guards the two members below
  std::shared_ptr<client::Client> running_;
  std::optional<config::Config> runningConfig_;
};

}  // namespace cmd
