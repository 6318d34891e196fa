/*
 * Exercises the speed-test manager with real io threads and temporary clients but a fake latency
 * probe, so the probe URL decides each delay or failure. The assertions separate three outcomes: a
 * measured delay, a failed probe that is still a stored result, and a test that could not run and
 * leaves nothing stored. The manager keeps a reference to the io_context and a callable pointing
 * at the probe, so both are declared before it and destroyed after it.
 */
#include "internal/speedy/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;

// Four threads serve one io_context, so the tests of a batch can overlap while the test thread
// blocks on a future. The work guard keeps run() from returning before anything is queued.
struct IoThreads {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  IoThreads() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  // stop() makes run() return even with handlers still pending. The joins must follow, because
  // destroying a joinable std::thread terminates the process.
  ~IoThreads() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // get() blocks until the coroutine ends and rethrows an exception that escapes it.
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

// A stand-in probe driven by the probe URL: "fake:N" answers after N ms of nothing, "fake:fail"
// fails, "fake:throw" throws. It checks that the temporary client listens where the proxy URL
// points while the probe runs.
struct FakeProbe {
  std::atomic<int> listening{0};
  std::atomic<int> calls{0};
  std::mutex mu;
  std::set<std::string> proxies;

  // The returned lambda is a coroutine that reaches this through its closure, so both the closure
  // and the probe must outlive a running measurement.
  speedy::MeasureFn fn() {
    return [this](std::int64_t, std::string url, std::string proxy) -> asio::awaitable<client::Delay> {
      ++calls;
      {
        // Probes of one batch run on several threads, and std::set, unlike the atomic counters,
        // needs the lock.
        std::lock_guard lock(mu);
        proxies.insert(proxy);
      }
      const int port = std::stoi(proxy.substr(proxy.rfind(':') + 1));
      if (proxy.rfind("socks5://127.0.0.1:", 0) == 0 && client::ProbeLocalPort(port)) ++listening;
      // "fake:80" leaves "80", which becomes the reported delay as it stands; no time is spent
      // waiting, so the expected delays are exact.
      const std::string what = url.substr(url.find(':') + 1);
      if (what == "fail") co_return client::Delay{0, errs::New("probe refused")};
      if (what == "throw") throw std::runtime_error("boom");
      co_return client::Delay{std::stoll(what), {}};
    };
  }
};

speedy::SpeedyServer server(const std::string& id, const std::string& addr) {
  speedy::SpeedyServer s;
  s.id = id;
  s.server_addr = addr;
  s.protocol = "tcp";
  s.token = "tk";
  return s;
}

// The trim does nothing here, so the limiter's ticks leave the test process's allocator alone.
std::shared_ptr<speedy::Manager> makeManager(IoThreads& t, FakeProbe& probe) {
  speedy::ManagerOptions o;
  o.measure = probe.fn();
  o.trim = [] {};
  return speedy::Manager::NewManager("[]", t.io, o);
}

TEST(SpeedyManager, TemporaryDocumentKeepsOffTheRunningClientsServices) {
  speedy::SpeedyServer s = server("a", "h.example:443");
  s.protocol = "ws";
  s.ws_path = "/p";
  s.ws_ip = "127.0.0.2";
  s.ws_tls = true;
  const config::Config c = speedy::TemporaryConfig(s, 40001);
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.client.socks5_port, 40001);
  EXPECT_EQ(c.client.server_addr, "h.example:443");
  EXPECT_EQ(c.client.token, "tk");
  EXPECT_EQ(c.client.protocol, "ws");
  EXPECT_EQ(c.client.ws_path, "/p");
  EXPECT_EQ(c.client.ws_ip, "127.0.0.2");
  EXPECT_TRUE(c.client.ws_tls);
  EXPECT_TRUE(c.client.enable_udp);
  EXPECT_EQ(c.client.speed_limit, 0u);
  EXPECT_FALSE(c.client.routing.builtin_mode);
  EXPECT_FALSE(c.client.routing.rules.has_value());
  // This must stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(c.client.fakedns.has_value());
  EXPECT_FALSE(config::ParseFakeDNSConfig(*c.client.fakedns).enabled) << "no second DNS service on 5356";
}

TEST(SpeedyManager, NewManagerReadsServerLists) {
  IoThreads t;
  EXPECT_NE(speedy::Manager::NewManager("[]", t.io), nullptr);
  EXPECT_EQ(speedy::Manager::NewManager("not json", t.io), nullptr);
  // A member of the wrong type makes the whole list fail, just as broken JSON does.
  EXPECT_EQ(speedy::Manager::NewManager(R"([{"id":5}])", t.io), nullptr);
  // Both records have the id "a", and the later one wins, so the stored address is h:2.
  auto m = speedy::Manager::NewManager(R"([{"id":"a","server_addr":"h:1"},{"id":"a","server_addr":"h:2"}])", t.io);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->GetServerConfig("a").has_value());
  EXPECT_EQ(m->GetServerConfig("a")->server_addr, "h:2");
  EXPECT_FALSE(m->GetServerConfig("b").has_value());
  EXPECT_TRUE(m->GetAllSpeedResults().empty());
  EXPECT_EQ(m->GetFastestServer().first, "");
}

TEST(SpeedyManager, SingleTestsStoreMeasuredAndFailedProbes) {
  IoThreads t;
  FakeProbe probe;
  auto m = makeManager(t, probe);
  m->AddServerConfig("a", server("a", "127.0.0.1:7001"));
  m->AddServerConfig("b", server("b", "127.0.0.1:7002"));

  // Uses the same clock and unit as test_time, Unix milliseconds, so the two can be compared
  // directly.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  speedy::TestOutcome ok = t.run(m->TestServerSpeed("a", 7, "fake:80"));
  ASSERT_FALSE(ok.err) << ok.err;
  ASSERT_TRUE(ok.result.has_value());
  const speedy::SpeedyResult& r = *ok.result;
  EXPECT_EQ(r.id, "a");
  EXPECT_EQ(r.server_addr, "127.0.0.1:7001");
  EXPECT_EQ(r.delay, 80);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.error_message, "");
  EXPECT_GE(r.test_time, before);
  EXPECT_EQ(r.test_url, "fake:80");
  EXPECT_EQ(r.timeout, 7);
  EXPECT_EQ(probe.listening.load(), 1) << "the probe goes through a temporary client on 127.0.0.1";
  {
    std::lock_guard lock(probe.mu);
    const std::string proxy = *probe.proxies.begin();
    // The test's coroutine has already completed here, so the client's port must be closed by the
    // time the outcome is returned.
    EXPECT_FALSE(client::ProbeLocalPort(std::stoi(proxy.substr(proxy.rfind(':') + 1))))
        << "the temporary client is stopped after the test";
  }

  // A refused probe is a result with success false, not an outcome error. The timeout of -1 comes
  // back in the result unchanged.
  speedy::TestOutcome failed = t.run(m->TestServerSpeed("b", -1, "fake:fail"));
  ASSERT_FALSE(failed.err);
  EXPECT_FALSE(failed.result->success);
  EXPECT_EQ(failed.result->delay, 0);
  EXPECT_EQ(failed.result->error_message, "probe refused");
  EXPECT_EQ(failed.result->timeout, -1);
  EXPECT_GT(failed.result->test_time, 0);

  const auto all = m->GetAllSpeedResults();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all.at("a").success);
  EXPECT_FALSE(all.at("b").success);
}

TEST(SpeedyManager, TestsThatCannotRunAreErrorsAndNotStored) {
  IoThreads t;
  FakeProbe probe;
  auto m = makeManager(t, probe);
  m->AddServerConfig("t", server("t", "127.0.0.1:7003"));
  struct Row { const char* id; const char* url; const char* err; };
  // The first row fails for want of a configuration, the second inside the probe. Both end as the
  // outcome's error, with the exception's text carried over as it is.
  for (const Row& row : {Row{"ghost", "fake:1", "服务器配置不存在: ghost"}, Row{"t", "fake:throw", "boom"}}) {
    speedy::TestOutcome out = t.run(m->TestServerSpeed(row.id, 10, row.url));
    EXPECT_FALSE(out.result.has_value()) << row.id;
    EXPECT_EQ(out.err.Text(), row.err);
  }
  EXPECT_TRUE(m->GetAllSpeedResults().empty());
}

TEST(SpeedyManager, BatchRunsEveryIdOnceAtATimeAndKeepsOneEntryPerId) {
  IoThreads t;
  FakeProbe probe;
  auto m = makeManager(t, probe);
  m->AddServerConfig("a", server("a", "127.0.0.1:7001"));
  m->AddServerConfig("b", server("b", "127.0.0.1:7002"));
  m->AddServerConfig("t", server("t", "127.0.0.1:7003"));
  // Four ids go in, but "ghost" has no configuration and never reaches the probe, which leaves
  // three calls on three ports. The result map also has three entries, since the two tests of "a"
  // share one key.
  const auto results = t.run(m->BatchTestServerSpeed({"a", "b", "a", "ghost"}, 10, "fake:30"));
  EXPECT_EQ(probe.calls.load(), 3) << "a twice and b once";
  {
    std::lock_guard lock(probe.mu);
    EXPECT_EQ(probe.proxies.size(), 3u) << "each test has its own port";
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results.at("a").success);
  EXPECT_TRUE(results.at("b").success);
  const speedy::SpeedyResult& ghost = results.at("ghost");
  EXPECT_EQ(ghost.id, "ghost");
  EXPECT_EQ(ghost.server_addr, "");
  EXPECT_FALSE(ghost.success);
  EXPECT_EQ(ghost.error_message, "测速失败: 服务器配置不存在: ghost");
  // No measurement took place, so the time keeps its default.
  EXPECT_EQ(ghost.test_time, 0);

  const auto thrown = t.run(m->BatchTestServerSpeed({"t"}, 10, "fake:throw"));
  EXPECT_EQ(thrown.at("t").error_message, "测速失败: boom");
  // Unlike "ghost", this id has a configuration, so its address is filled in although the test
  // failed.
  EXPECT_EQ(thrown.at("t").server_addr, "127.0.0.1:7003");

  const auto stored = m->GetAllSpeedResults();
  EXPECT_EQ(stored.size(), 2u) << "only measured results are stored";
  EXPECT_FALSE(stored.count("ghost"));
  EXPECT_FALSE(stored.count("t"));
}

TEST(SpeedyManager, FastestAmongStoredSuccesses) {
  IoThreads t;
  FakeProbe probe;
  auto m = makeManager(t, probe);
  for (const char* id : {"slow", "fast", "mid"}) m->AddServerConfig(id, server(id, std::string(id) + ":1"));
  t.run(m->TestServerSpeed("slow", 10, "fake:fail"));
  // A failed result carries delay 0, which would beat 80 and 95 if success were not checked.
  EXPECT_EQ(m->GetFastestServer().first, "") << "a failed result never counts";
  t.run(m->TestServerSpeed("fast", 10, "fake:80"));
  t.run(m->TestServerSpeed("mid", 10, "fake:95"));
  const auto [id, best] = m->GetFastestServer();
  EXPECT_EQ(id, "fast");
  EXPECT_EQ(best.delay, 80);
  // A later failure of the fastest replaces its result, and the next one wins.
  t.run(m->TestServerSpeed("fast", 10, "fake:fail"));
  EXPECT_EQ(m->GetFastestServer().first, "mid");
}

}  // namespace
