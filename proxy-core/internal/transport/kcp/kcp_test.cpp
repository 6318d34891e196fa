// The transport on real UDP sockets against the Go KCP library (testing/go/kcppeer): its sink
// and source, its lossy relay, and silent servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/transport/kcp/kcp.h"
#include "digest.h"
#include "peer_process.h"
#include "tests/loopback.h"

namespace kcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using transport::Clock;
using Bytes = std::vector<std::uint8_t>;

Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 r(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(r());
  return b;
}

// One mode of the Go peer; its first line names its UDP port.
struct GoPeer {
  explicit GoPeer(std::vector<std::string> args)
      : proc([&] {
          args.insert(args.begin(), KCPPEER);
          return args;
        }()) {
    if (auto line = proc.ReadLine()) port = json::parse(*line).at("port").get<int>();
  }
  // The next event of that name, waiting up to 20 s.
  json Next(const std::string& name) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      auto line = proc.ReadLine(std::chrono::seconds(1));
      if (!line) continue;
      auto e = json::parse(*line);
      if (e["event"] == name) return e;
    }
    return nullptr;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  testpeer::PeerProcess proc;
  int port = 0;
};

// A relay in front of the sink; args are its loss settings.
std::unique_ptr<GoPeer> Relay(const GoPeer& to, std::vector<std::string> args) {
  args.insert(args.begin(), {"relay", "--target", to.Addr()});
  return std::make_unique<GoPeer>(args);
}

// Runs body on a single-threaded io_context, at most 120 s, and rethrows what it threw.
template <class F>
void RunBody(F body) {
  asio::io_context io;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run_for(std::chrono::seconds(120));
  ASSERT_TRUE(done) << "the test body did not finish";
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<transport::Connection>> Dial(const std::string& addr, transport::Context ctx = {}) {
  auto r = co_await KCPTransport().Dial(ctx, addr);
  EXPECT_FALSE(r.err) << r.err;
  co_return r.conn;
}

Bytes Request(char op, std::uint64_t n) {
  Bytes r{static_cast<std::uint8_t>(op)};
  for (int i = 0; i < 8; ++i) r.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return r;
}

// The upload request and data in 32 KiB writes; closes right after the last one.
asio::awaitable<void> Upload(const std::string& addr, const Bytes& data) {
  auto c = co_await Dial(addr);
  if (!c) co_return;
  auto w = co_await c->Write(Request('U', data.size()));
  EXPECT_FALSE(w.err) << w.err;
  for (std::size_t at = 0; at < data.size(); at += 32768) {
    const std::size_t n = std::min<std::size_t>(32768, data.size() - at);
    w = co_await c->Write({data.data() + at, n});
    EXPECT_FALSE(w.err) << w.err;
    EXPECT_EQ(w.n, n);
  }
  EXPECT_FALSE(c->Close());
}

asio::awaitable<Bytes> Download(const std::string& addr, std::size_t n) {
  auto c = co_await Dial(addr);
  Bytes got;
  if (!c) co_return got;
  auto w = co_await c->Write(Request('D', n));
  EXPECT_FALSE(w.err) << w.err;
  Bytes buf(65536);
  while (got.size() < n) {
    auto r = co_await c->Read(buf);
    if (r.err) {
      ADD_FAILURE() << r.err;
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  c->Close();
  co_return got;
}

// The sink's reports of its next n sessions by their "op", which end in either order (each once
// its client has been quiet for a while); an empty report for one that did not come.
std::map<std::string, json> SinkReports(GoPeer& sink, int n) {
  std::map<std::string, json> out;
  for (int i = 0; i < n; ++i) {
    auto e = sink.Next("sink");
    if (e.is_null()) break;
    out[e["op"]] = e;
  }
  out.try_emplace("upload", json::object());
  out.try_emplace("download", json::object());
  return out;
}

// Sessions end in the background: waits (bounded) until none is left.
asio::awaitable<bool> AllReleased() {
  for (int i = 0; i < 100 && LiveSessions() > 0; ++i) co_await Sleep(std::chrono::milliseconds(50));
  co_return LiveSessions() == 0;
}

TEST(KCPTransport, EveryByteArrivesDirectAndThroughALossyRelay) {
  GoPeer sink({"sink", "--idle", "3s"});
  ASSERT_GT(sink.port, 0);
  struct Case {
    std::string name;
    std::vector<std::string> relay;  // empty: direct
  } cases[] = {
      {"direct", {}},
      {"1% drop, reorder and duplicate each way",
       {"--seed", "18", "--drop-up", "0.01", "--drop-down", "0.01", "--reorder-up", "0.01", "--reorder-down", "0.01",
        "--dup-up", "0.01", "--dup-down", "0.01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = c.relay.empty() ? nullptr : Relay(sink, c.relay);
    const std::string addr = relay ? relay->Addr() : sink.Addr();
    // Up: closed right after the last write, and still all of it arrives. Down: the source
    // names the digest of what it sent.
    const Bytes up = Random(5 << 20, 1);
    Bytes down;
    RunBody([&]() -> asio::awaitable<void> {
      co_await Upload(addr, up);
      down = co_await Download(addr, 5 << 20);
    });
    const auto byOp = SinkReports(sink, 2);
    EXPECT_EQ(byOp.at("upload")["bytes"], up.size());
    EXPECT_EQ(byOp.at("upload")["sha256"], testpeer::Sha256Hex(up));
    EXPECT_EQ(down.size(), std::size_t{5} << 20);
    EXPECT_EQ(byOp.at("download")["sha256"], testpeer::Sha256Hex(down));
  }
}

TEST(KCPTransport, ErrorCorrectionRestoresADroppedDataShardBothWays) {
  GoPeer sink({"sink", "--idle", "2s"});
  auto relay = Relay(sink, {"--drop-shard-up", "4", "--drop-shard-down", "7"});
  const auto before = SessionTotals();
  const Bytes up = Random(2 << 20, 2);
  Bytes down;
  RunBody([&]() -> asio::awaitable<void> {
    co_await Upload(relay->Addr(), up);
    down = co_await Download(relay->Addr(), 2 << 20);
    EXPECT_TRUE(co_await AllReleased());
  });
  const auto byOp = SinkReports(sink, 2);
  EXPECT_EQ(byOp.at("upload")["sha256"], testpeer::Sha256Hex(up));
  EXPECT_EQ(byOp.at("download")["sha256"], testpeer::Sha256Hex(down));
  EXPECT_GT(byOp.at("upload")["fec_recovered"].get<std::uint64_t>(), 100u) << "the peer restored shards from our parity";
  EXPECT_GT(SessionTotals().fecRecovered - before.fecRecovered, 100u) << "we restored shards from its parity";
}

// A UDP socket bound on loopback that nothing reads: datagrams vanish without an answer.
struct SilentPort {
  SilentPort() : fd(loopback::BindLoopback(port, SOCK_DGRAM)) {}
  ~SilentPort() { ::close(fd); }
  std::uint16_t port = 0;
  int fd;
};

TEST(KCPTransport, AServerThatNeverAnswersFailsTheFirstReadAtTheDialDeadline) {
  SilentPort silent;
  // A port nobody holds answers with ICMP port unreachable: lost datagrams, not a failure.
  for (int port : {int{silent.port}, int{loopback::ClosedPort(SOCK_DGRAM)}}) {
    SCOPED_TRACE(port);
    RunBody([&]() -> asio::awaitable<void> {
      transport::Context ctx;
      ctx.deadline = Clock::now() + std::chrono::milliseconds(700);
      auto c = co_await Dial("127.0.0.1:" + std::to_string(port), ctx);
      if (!c) co_return;
      for (int i = 0; i < 3; ++i) {
        auto w = co_await c->Write(Bytes(100, 1));
        EXPECT_FALSE(w.err) << w.err;
        co_await Sleep(std::chrono::milliseconds(50));
      }
      Bytes buf(100);
      auto r = co_await c->Read(buf);
      EXPECT_TRUE(errs::IsTimeout(r.err)) << r.err;
      EXPECT_GT(Clock::now(), ctx.deadline);
      c->Close();
    });
  }
}

TEST(KCPTransport, CloseFailsAWaitingReadAndLaterCalls) {
  GoPeer sink({"sink"});
  // A Read, and a WaitReadable (which waits like it while nothing is held), each made to wait
  // on a session that has received nothing.
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "WaitReadable" : "Read");
    RunBody([&]() -> asio::awaitable<void> {
      auto c = co_await Dial(sink.Addr());
      if (!c) co_return;
      std::thread closer([c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        c->Close();
      });
      Bytes buf(10);
      // Not a conditional expression with co_await in its branches: g++ 12 destroys the
      // result's temporary twice there.
      errs::Error err;
      if (wait) {
        err = co_await c->WaitReadable();
      } else {
        err = (co_await c->Read(buf)).err;
      }
      closer.join();
      EXPECT_TRUE(errs::IsClosed(err)) << err;
      EXPECT_TRUE(errs::IsClosed((co_await c->Write(Bytes(3, 1))).err));
      EXPECT_TRUE(errs::IsClosed(c->Close()));
    });
  }
  // Once bytes are held, WaitReadable returns and the Read that follows takes them.
  RunBody([&]() -> asio::awaitable<void> {
    auto c = co_await Dial(sink.Addr());
    if (!c) co_return;
    co_await c->Write(Request('D', 3));
    EXPECT_FALSE(co_await c->WaitReadable());
    Bytes buf(10);
    auto r = co_await c->Read(buf);
    EXPECT_FALSE(r.err) << r.err;
    EXPECT_GE(r.n, 1u);
    c->Close();
  });
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(KCPTransport, ClosedSessionsGiveBackTheirDescriptors) {
  GoPeer sink({"sink", "--idle", "1s"});
  const std::size_t before = OpenDescriptors();
  RunBody([&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<transport::Connection>> conns;
    for (int i = 0; i < 8; ++i) {
      auto c = co_await Dial(sink.Addr());
      if (!c) co_return;
      co_await c->Write(Request('U', 1 << 20));
      co_await c->Write(Random(200000, 3));
      conns.push_back(c);
    }
    EXPECT_GE(OpenDescriptors(), before + 8);
    for (auto& c : conns) c->Close();
    conns.clear();
    EXPECT_TRUE(co_await AllReleased());
  });
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace kcp
