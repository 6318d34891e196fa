/*
 * Measures the delay of configured servers by starting a temporary client for each on a free local
 * port and probing a URL through its SOCKS5 proxy. NewManager loads the configurations from JSON;
 * a single test goes through TestServerSpeed into runTest, and a batch spawns one such test per id
 * and waits for all of them. Configurations and stored results share one mutex, which is held only
 * for short map accesses and not across a suspension. Tests may outlast the caller's reference, so
 * the coroutines hold the manager through shared_from_this, and it must be owned by a shared_ptr.
 */
#include "internal/speedy/manager.h"

#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/strfmt/sprintf.h"

namespace speedy {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kSettlePause = 500ms;  // after the start, before the probe
constexpr auto kStopPause = 100ms;    // after stopping the temporary client

// as_tuple delivers a timer error as a value, so a cancelled wait ends the pause early instead of
// throwing.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Wall-clock time, fit for a timestamp; the delay itself comes from the probe.
std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Takes the connection settings from the server entry and the listening port from the caller.
// Fields not assigned here keep the defaults of config::Config. fakedns is a text setting, hence
// the quoted "false".
config::Config TemporaryConfig(const SpeedyServer& server, int port) {
  config::Config cfg;
  cfg.log_level = "info";
  config::ClientConfig& c = cfg.client;
  c.socks5_port = port;
  c.server_addr = server.server_addr;
  c.token = server.token;
  c.protocol = server.protocol;
  c.ws_path = server.ws_path;
  c.ws_ip = server.ws_ip;
  c.ws_tls = server.ws_tls;
  c.enable_udp = true;
  c.fakedns = "false";
  return cfg;
}

// A measure function in the options replaces client::MeasureDelay, so a probe can be substituted
// without touching the test sequence.
Manager::Manager(asio::io_context& io, ManagerOptions options)
    : io_(io),
      measure_(options.measure ? std::move(options.measure) : MeasureFn(client::MeasureDelay)),
      limiter_(io.get_executor(), options.trimInterval, std::move(options.trim)) {}

// All or nothing: one unreadable entry makes the result nullptr, not a shorter list. JSON null is
// accepted and gives a manager without servers, while an object, string or number is refused. The
// servers are read completely before the manager is created.
std::shared_ptr<Manager> Manager::NewManager(std::string_view serversJson, asio::io_context& io,
                                             ManagerOptions options) {
  std::vector<SpeedyServer> servers;
  try {
    const jsonread::Json doc = jsonread::Parse(serversJson);
    if (!doc.is_array() && !doc.is_null()) return nullptr;
    if (doc.is_array()) {
      for (std::size_t i = 0; i < doc.size(); ++i) {
        servers.push_back(ReadServer(jsonread::Object(doc[i], "[" + std::to_string(i) + "]")));
      }
    }
  } catch (const jsonread::Error&) {
    return nullptr;
  }
  std::shared_ptr<Manager> m(new Manager(io, std::move(options)));
  for (SpeedyServer& s : servers) {
    // The id is copied first because the call moves s; a reference to s.id could be emptied before
    // it is used as the key. With duplicate ids the later entry replaces the earlier one.
    std::string id = s.id;
    m->AddServerConfig(id, std::move(s));
  }
  return m;
}

void Manager::AddServerConfig(const std::string& id, SpeedyServer server) {
  std::unique_lock lock(mu_);
  serverConfigs_[id] = std::move(server);
}

// Returns a copy, so a test can go on using it across suspensions while the stored entry is
// replaced.
std::optional<SpeedyServer> Manager::GetServerConfig(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = serverConfigs_.find(id);
  if (it == serverConfigs_.end()) return std::nullopt;
  return it->second;
}

// Stops at the first failure and returns the ports found so far with err set, so a caller must
// compare the number it got with the number it asked for.
std::vector<int> Manager::GetFreePorts(int count, errs::Error& err) {
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    auto p = client::FreeLocalPort(err);
    if (!p) return ports;
    ports.push_back(*p);
  }
  return ports;
}

// Turns exceptions into an error outcome. A batch depends on this: an exception escaping from a
// test would skip its completion signal and leave the batch waiting. The parameters are held by
// value in this frame, which keeps the references given to runTest valid.
asio::awaitable<TestOutcome> Manager::TestServerSpeed(std::string id, std::int64_t timeoutSeconds,
                                                      std::string testUrl) {
  auto self = shared_from_this();
  try {
    co_return co_await runTest(id, timeoutSeconds, testUrl);
  } catch (const std::exception& e) {
    co_return TestOutcome{std::nullopt, errs::New(e.what())};
  } catch (...) {
    co_return TestOutcome{std::nullopt, errs::New("unknown error")};
  }
}

asio::awaitable<TestOutcome> Manager::runTest(const std::string& id, std::int64_t timeoutSeconds,
                                              const std::string& testUrl) {
  const std::optional<SpeedyServer> server = GetServerConfig(id);
  if (!server) co_return TestOutcome{std::nullopt, errs::New("服务器配置不存在: " + id)};
  errs::Error portErr;
  const std::vector<int> ports = GetFreePorts(1, portErr);
  if (ports.empty()) co_return TestOutcome{std::nullopt, portErr};
  const int port = ports.front();

  // Start is immediate (it binds and returns), so its outcome is known well within the 2 s that
  // the test would wait for it. A client is dropped only after its Stop.
  std::shared_ptr<client::Client> temp = client::New(TemporaryConfig(*server, port), io_);
  // A failed start yields a result with an error message, not an error outcome, and it is not
  // stored in speedResults_. test_time and the other probe fields stay at their defaults.
  if (errs::Error err = temp->Start()) {
    temp->Stop();
    SpeedyResult r;
    r.id = id;
    r.server_addr = server->server_addr;
    r.error_message = "启动客户端失败: " + err.Text();
    co_return TestOutcome{r, {}};
  }
  struct StopOnExit {  // also when the probe throws
    std::shared_ptr<client::Client> c;
    ~StopOnExit() {
      if (c) c->Stop();
    }
  } stopGuard{temp};

  co_await sleepFor(kSettlePause);
  std::string proxyUrl = strfmt::Sprintf("socks5://127.0.0.1:%d", port);
  // The awaitable is made in its own statement: g++ 12 may destroy the temporaries of a
  // co_await expression twice.
  auto probe = measure_(timeoutSeconds, testUrl, std::move(proxyUrl));
  const client::Delay delay = co_await std::move(probe);

  SpeedyResult r;
  r.id = id;
  r.server_addr = server->server_addr;
  r.test_time = unixMillis();
  r.test_url = testUrl;
  r.timeout = timeoutSeconds;
  // A failed probe is still a finished test: it is stored with success false and without a delay,
  // which keeps it out of GetFastestServer.
  if (delay.error) {
    r.error_message = delay.error.Text();
  } else {
    r.success = true;
    r.delay = delay.ms;
  }

  // Disarms the guard before the explicit Stop, so the client is not stopped a second time on
  // leaving; temp still owns it.
  stopGuard.c.reset();
  temp->Stop();
  co_await sleepFor(kStopPause);
  {
    std::unique_lock lock(mu_);
    speedResults_[id] = r;
  }
  co_return TestOutcome{r, {}};
}

asio::awaitable<std::map<std::string, SpeedyResult>> Manager::BatchTestServerSpeed(
    std::vector<std::string> ids, std::int64_t timeoutSeconds, std::string testUrl) {
  auto self = shared_from_this();
  // Shared by the waiting coroutine and the tests. The channel has room for one signal per id, so
  // try_send, used once by each test, does not fail for lack of space.
  struct Batch {
    Batch(const asio::any_io_executor& ex, std::size_t n) : done(ex, n) {}
    std::mutex mu;
    std::map<std::string, SpeedyResult> results;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  };
  limiter_.Acquire();
  auto batch = std::make_shared<Batch>(io_.get_executor(), ids.size());
  for (const std::string& id : ids) {
    // All ids are tested at the same time, each with its own client and port. The lambda captures
    // by value because the coroutine runs independently of this loop.
    asio::co_spawn(
        io_,
        [self, batch, id, timeoutSeconds, testUrl]() -> asio::awaitable<void> {
          auto test = self->TestServerSpeed(id, timeoutSeconds, testUrl);
          TestOutcome out = co_await std::move(test);
          SpeedyResult r;
          if (out.result) {
            r = std::move(*out.result);
          } else {
            // Could not run at all: reported in the batch, not stored.
            r.id = id;
            if (auto s = self->GetServerConfig(id)) r.server_addr = s->server_addr;
            r.error_message = strfmt::Sprintf("测速失败: %v", out.err.Text());
          }
          {
            std::lock_guard lock(batch->mu);
            batch->results[id] = std::move(r);
          }
          // Sent after the result is in the map, so once all signals have arrived the map is
          // complete.
          batch->done.try_send(boost::system::error_code());
        },
        asio::detached);
  }
  // Counts tests, not distinct ids. An id given twice is tested twice and signals twice, but the
  // map keeps only the result that finished last. With no ids the loop is skipped and the returned
  // map is empty.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    co_await batch->done.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  co_await limiter_.Release();
  std::lock_guard lock(batch->mu);
  co_return batch->results;
}

std::map<std::string, SpeedyResult> Manager::GetAllSpeedResults() const {
  std::shared_lock lock(mu_);
  return speedResults_;
}

// The strict comparison keeps the first id in map order when delays are equal. best points into
// the map, so the lock is held until the copy is made. Without a successful result the id is empty
// and the result is default-constructed.
std::pair<std::string, SpeedyResult> Manager::GetFastestServer() const {
  std::shared_lock lock(mu_);
  const std::pair<const std::string, SpeedyResult>* best = nullptr;
  for (const auto& entry : speedResults_) {
    if (entry.second.success && (best == nullptr || entry.second.delay < best->second.delay)) best = &entry;
  }
  if (best == nullptr) return {};
  return {best->first, best->second};
}

// Shuts down the limiter only; temporary clients are stopped by the tests that started them.
asio::awaitable<void> Manager::Stop() { co_await limiter_.Shutdown(); }

}  // namespace speedy
