/*
 * Drives connectToServer with a scripted transport, a canned resolver and a pause that returns at
 * once, so the retry schedule is checked without sockets or real waiting. run() builds a
 * ServerDialer from one case, runs the coroutine to its end on an io_context of its own and
 * returns what was seen: the error text, the addresses dialled, the pauses asked for and the names
 * resolved. The table test compares these four with the expected values. Everything runs on the
 * test's own thread, so the recording vectors need no lock.
 */
#include "internal/client/connect_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

namespace client {
namespace {

namespace asio = boost::asio;

// A transport whose dials follow a script: per address, the attempts that succeed ("ok") or
// fail (any other text, returned as the error). A dial under a server name other than the
// address's host is recorded as "address as name".
class ScriptedTransport final : public transport::Transport {
 public:
  explicit ScriptedTransport(std::string name) : name_(std::move(name)) {}
  // Steps still to come for an address. Dial takes them from the front, so the map is used up as
  // attempts are made.
  std::map<std::string, std::vector<std::string>> script;
  std::vector<std::string> dialled;
  // The time left at the moment of a dial, not the deadline itself, so that run() can compare it
  // with the dial time-out.
  std::vector<transport::Clock::duration> deadlines;

  asio::awaitable<transport::DialResult> Dial(const transport::Context& ctx, std::string address) override {
    // A server name that differs from the dialled host is recorded beside the address.
    std::string host, port;
    // The result is not looked at: the dial must be recorded whether or not the address splits
    // into host and port.
    transport::SplitHostPort(address, host, port);
    dialled.push_back(ctx.serverName.empty() || ctx.serverName == host ? address : address + " as " + std::string(ctx.serverName));
    deadlines.push_back(ctx.deadline - transport::Clock::now());
    // An address the script does not mention gets an empty list here and is answered with
    // "refused". The reference matters: erasing the step below must change the script itself.
    auto& steps = script[address];
    std::string step = steps.empty() ? "refused" : steps.front();
    if (!steps.empty()) steps.erase(steps.begin());
    // Success is told by the empty error alone; the connection is null, and run() never looks at
    // it.
    if (step == "ok") co_return transport::DialResult{std::shared_ptr<transport::Connection>(), {}};
    co_return transport::DialResult{nullptr, errs::New(step)};
  }
  transport::Protocol Protocol() const override { return name_; }

 private:
  std::string name_;
};

// What one run is compared on. The table fills these fields by position, so their order must match
// its rows.
struct Outcome {
  std::string err;  // "" on success
  std::vector<std::string> dialled;
  std::vector<long> pausesMs;
  std::vector<std::string> resolved;  // names handed to the resolver
};

Outcome run(std::string protocol, std::string serverAddr, std::string wsIp,
            std::map<std::string, std::vector<std::string>> script, ResolveResult resolveTo, bool withResolver = true) {
  // For "xyz" the transport is registered as tcp, so the factory holds nothing under the name that
  // is asked for.
  auto t = std::make_shared<ScriptedTransport>(protocol == "xyz" ? "tcp" : protocol);
  t->script = std::move(script);
  auto f = std::make_shared<transport::Factory>();
  f->Register(t);
  Outcome out;
  ServerDialer d;
  d.factory = f;
  d.protocol = std::move(protocol);
  d.serverAddr = std::move(serverAddr);
  d.wsIp = std::move(wsIp);
  // A level above ERROR, a fixed clock and a sink that drops its text keep log output out of the
  // tests.
  d.logger = std::make_shared<logger::Logger>(logger::ERROR + 1, [] { return std::chrono::system_clock::time_point{}; },
                                              [](std::string_view) {}, true);
  if (withResolver) {
    d.resolve = [&](std::string name) -> asio::awaitable<ResolveResult> {
      out.resolved.push_back(name);
      co_return resolveTo;
    };
  }
  // Notes the wait and returns at once, so the 2000 and 3000 ms of a failing address cost no time.
  d.pause = [&](std::chrono::milliseconds ms) -> asio::awaitable<void> {
    out.pausesMs.push_back(ms.count());
    co_return;
  };
  asio::io_context io;
  // connectToServer takes d by reference and the lambdas refer to locals; io.run() must finish
  // before any of them goes out of scope.
  auto fut = asio::co_spawn(io, connectToServer(d), asio::use_future);
  io.run();
  // The future is ready once io.run() has returned; an exception thrown in the coroutine would
  // come out here.
  auto r = fut.get();
  out.err = r.err.Text();
  out.dialled = t->dialled;
  for (auto dl : t->deadlines) {
    // A little under the full 30 seconds is accepted, since some time passes between setting the
    // deadline and the dial.
    EXPECT_GT(dl, std::chrono::seconds(29));
    EXPECT_LE(dl, std::chrono::seconds(30));
  }
  return out;
}

using V = std::vector<std::string>;
using P = std::vector<long>;

TEST(ConnectToServer, AttemptsPausesAndErrors) {
  // Cases that must not resolve carry this answer too, so an unwanted lookup would show in the
  // resolved names and the dialled addresses.
  const ResolveResult two{{"192.0.2.1:443", "192.0.2.2:443"}, {}};
  const ResolveResult dohDown{{}, errs::New("doh down")};
  // Pauses fall only between attempts on one address. Three failures give 2000 and 3000; two
  // failing addresses give 2000, 3000, 2000, 3000, with none at the change of address.
  struct Case {
    const char* name;
    std::string protocol, serverAddr, wsIp;
    std::map<std::string, std::vector<std::string>> script;
    ResolveResult resolveTo;
    Outcome want;
  } cases[] = {
      {"unknown protocol", "xyz", "127.0.0.1:9", "", {}, two, {"不支持的传输协议: xyz", {}, {}, {}}},
      {"missing port", "tcp", "127.0.0.1", "", {}, two, {"address 127.0.0.1: missing port in address", {}, {}, {}}},
      {"ip literal, three failures, last error unchanged", "tcp", "127.0.0.1:9", "",
       {{"127.0.0.1:9", {"e1", "e2", "e3"}}}, two, {"e3", V(3, "127.0.0.1:9"), P{2000, 3000}, {}}},
      {"ipv6 literal is not resolved", "tcp", "[::1]:9", "", {{"[::1]:9", {"ok"}}}, two, {"", V{"[::1]:9"}, {}, {}}},
      {"second attempt succeeds", "tcp", "127.0.0.1:9", "", {{"127.0.0.1:9", {"e1", "ok"}}}, two,
       {"", V(2, "127.0.0.1:9"), P{2000}, {}}},
      {"first address refuses, second answers", "tcp", "srv.test:443", "",
       {{"192.0.2.1:443", {"a1", "a2", "a3"}}, {"192.0.2.2:443", {"ok"}}}, two,
       {"", V{"192.0.2.1:443 as srv.test", "192.0.2.1:443 as srv.test", "192.0.2.1:443 as srv.test",
              "192.0.2.2:443 as srv.test"},
        P{2000, 3000}, V{"srv.test:443"}}},
      {"both addresses fail", "tcp", "srv.test:443", "",
       {{"192.0.2.1:443", {"a1", "a2", "a3"}}, {"192.0.2.2:443", {"b1", "b2", "b3"}}}, two,
       {"连接到所有地址都失败了 (尝试了2个): b3",
        V{"192.0.2.1:443 as srv.test", "192.0.2.1:443 as srv.test", "192.0.2.1:443 as srv.test",
          "192.0.2.2:443 as srv.test", "192.0.2.2:443 as srv.test", "192.0.2.2:443 as srv.test"},
        P{2000, 3000, 2000, 3000}, V{"srv.test:443"}}},
      {"resolver fails: the name itself, error unwrapped", "tcp", "srv.test:443", "",
       {{"srv.test:443", {"n1", "n2", "n3"}}}, dohDown, {"n3", V(3, "srv.test:443"), P{2000, 3000}, V{"srv.test:443"}}},
      {"ws with ws_ip skips resolution", "ws", "srv.test:443", "192.0.2.9", {{"srv.test:443", {"ok"}}}, two,
       {"", V{"srv.test:443"}, {}, {}}},
      {"tcp with ws_ip still resolves", "tcp", "srv.test:443", "192.0.2.9", {{"192.0.2.1:443", {"ok"}}}, two,
       {"", V{"192.0.2.1:443 as srv.test"}, {}, V{"srv.test:443"}}},
      {"ws resolved by name keeps the name for TLS", "ws", "srv.test:443", "", {{"192.0.2.1:443", {"ok"}}},
       ResolveResult{{"192.0.2.1:443"}, {}}, {"", V{"192.0.2.1:443 as srv.test"}, {}, V{"srv.test:443"}}},
      {"wss:// address is dialled as given", "ws", "wss://srv.test:8443", "", {{"wss://srv.test:8443", {"ok"}}}, two,
       {"", V{"wss://srv.test:8443"}, {}, {}}},
      {"ws:// address with ws_ip is dialled as given", "ws", "ws://srv.test", "192.0.2.9", {{"ws://srv.test", {"ok"}}},
       two, {"", V{"ws://srv.test"}, {}, {}}},
      {"other protocols refuse a ws:// address", "tcp", "ws://127.0.0.1:9", "", {}, two,
       {"address ws://127.0.0.1:9: too many colons in address", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.protocol, c.serverAddr, c.wsIp, c.script, c.resolveTo);
    EXPECT_EQ(got.err, c.want.err);
    EXPECT_EQ(got.dialled, c.want.dialled);
    EXPECT_EQ(got.pausesMs, c.want.pausesMs);
    EXPECT_EQ(got.resolved, c.want.resolved);
  }
}

// Without a resolver a server name is dialled as given.
TEST(ConnectToServer, NoResolverDialsTheName) {
  auto got = run("tcp", "srv.test:443", "", {{"srv.test:443", {"ok"}}}, {}, false);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.dialled, V{"srv.test:443"});
}

}  // namespace
}  // namespace client
