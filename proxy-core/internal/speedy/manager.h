#pragma once
// The speed-test manager: measures candidate servers through short-lived tunnel clients of
// their own, never touching the running client, and keeps the latest result per server id.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/client/client.h"
#include "internal/config/config.h"
#include "internal/speedy/memory_limiter.h"
#include "internal/speedy/records.h"
#include "pkg/errs/errs.h"

namespace boost::asio {
class io_context;
}

namespace speedy {

// The latency probe through a SOCKS5 proxy URL (client::MeasureDelay unless a test injects one).
using MeasureFn =
    std::function<boost::asio::awaitable<client::Delay>(std::int64_t, std::string, std::string)>;

struct ManagerOptions {
  std::chrono::milliseconds trimInterval{1000};
  std::function<void()> trim = TrimMemory;
  MeasureFn measure;  // empty: client::MeasureDelay
};

// A test's outcome: a result (stored or not), or the reason the test could not run at all.
struct TestOutcome {
  std::optional<SpeedyResult> result;
  errs::Error err;
};

// The configuration document of a temporary client: the server's transport settings on the
// local port, UDP on, no limit, no routing, and no fake-address DNS service (it would take the
// running client's DNS port, and nothing measured needs it).
config::Config TemporaryConfig(const SpeedyServer& server, int port);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Parses serversJson (an array of server records) and stores them by id; nullptr when it does
  // not parse.
  static std::shared_ptr<Manager> NewManager(std::string_view serversJson, boost::asio::io_context& io,
                                             ManagerOptions options = {});

  void AddServerConfig(const std::string& id, SpeedyServer server);
  std::optional<SpeedyServer> GetServerConfig(const std::string& id) const;

  // count free TCP ports on 127.0.0.1; on failure the ports found so far and the error.
  static std::vector<int> GetFreePorts(int count, errs::Error& err);

  // One test. Never throws: whatever goes wrong inside becomes the outcome's error.
  boost::asio::awaitable<TestOutcome> TestServerSpeed(std::string id, std::int64_t timeoutSeconds,
                                                      std::string testUrl);
  // All ids tested at once; one entry per distinct id (for a repeated id the test that finished
  // last). A test that could not run gives an unstored result "测速失败: %v".
  boost::asio::awaitable<std::map<std::string, SpeedyResult>> BatchTestServerSpeed(
      std::vector<std::string> ids, std::int64_t timeoutSeconds, std::string testUrl);

  std::map<std::string, SpeedyResult> GetAllSpeedResults() const;
  // The successful result with the smallest delay and its id; an empty id when there is none.
  std::pair<std::string, SpeedyResult> GetFastestServer() const;

  // Ends background work (the memory limiter).
  boost::asio::awaitable<void> Stop();

  MemoryLimiter& Limiter() { return limiter_; }

 private:
  Manager(boost::asio::io_context& io, ManagerOptions options);
  boost::asio::awaitable<TestOutcome> runTest(const std::string& id, std::int64_t timeoutSeconds,
                                              const std::string& testUrl);

  boost::asio::io_context& io_;
  const MeasureFn measure_;
  MemoryLimiter limiter_;

  mutable std::shared_mutex mu_;  // guards the two maps; never held while a test runs
  std::map<std::string, SpeedyServer> serverConfigs_;
  std::map<std::string, SpeedyResult> speedResults_;
};

}  // namespace speedy
