// The handler against a real loopback client: reply bytes for a table of request kinds, what
// reaches the tunnel callback, and how the relay ends.
#include "internal/client/socks5/handler.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/resolve/fake_lookup.h"
#include "internal/transport/tcp/socket.h"
#include "digest.h"
#include "peer_process.h"
#include "tests/loopback.h"

namespace socks5 {
namespace {

using Tcp = boost::asio::ip::tcp;

using loopback::Bytes;
using loopback::PeerServer;
int connectTo(std::uint16_t port) { return loopback::ConnectTo(port); }
void sendAll(int fd, const Bytes& b) { ASSERT_TRUE(loopback::SendAll(fd, b)); }
Bytes readToEnd(int fd) { return loopback::ReadToEnd(fd); }
Bytes readN(int fd, std::size_t n) { return loopback::ReadN(fd, n); }

// The tunnel stand-in: a plain TCP connection to a loopback peer.
boost::asio::awaitable<transport::DialResult> dialPlain(std::uint16_t port) {
  Tcp::socket s(co_await boost::asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({boost::asio::ip::address_v4::loopback(), port},
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return transport::DialResult{nullptr, errs::FromCode(ec)};
  co_return transport::DialResult{tcp::NewConnection(std::move(s), {}), {}};
}

// ---- the handler under test, served on loopback --------------------------------------------

class Socks5Server {
 public:
  explicit Socks5Server(Handler h) : handler_(std::move(h)), acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Socks5Server() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The error text Handle returned for the next connection ("" for none); "(pending)" when
  // the handler did not finish within 10 s.
  std::string NextResult() {
    auto f = results_.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "(pending)";
    return f.get();
  }

 private:
  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(boost::asio::make_strand(io_), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto ex = s.get_executor();
      boost::asio::co_spawn(ex, serve(tcp::NewStreamConnection(std::move(s), {})), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> serve(std::shared_ptr<LocalConn> c) {
    auto err = co_await handler_.Handle(std::move(c));
    if (!resultSet_.exchange(true)) results_.set_value(err.Text());  // the first connection's
  }

  Handler handler_;
  boost::asio::io_context io_;
  Tcp::acceptor acceptor_;
  std::promise<std::string> results_;
  std::atomic<bool> resultSet_{false};
  std::thread thread_;
};

class FakeProvider final : public FakeDNSProvider {
 public:
  std::optional<IP> Allocate(const std::string&) override { return std::nullopt; }
  std::optional<IP> AllocateV6(const std::string&) override { return std::nullopt; }
  std::optional<std::string> GetDomain(const IP& ip) override {
    if (ip == IP{198, 18, 0, 5}) return "fake.test";
    return std::nullopt;  // 198.18.0.6: evicted
  }
  bool IsFakeIP(const IP& ip) override { return ip.size() == 4 && ip[0] == 198 && ip[1] == 18; }
  bool SupportsIPv6() override { return false; }
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kGreet = {5, 1, 0};
Bytes connectV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return {5, 1, 0, 1, a, b, c, d, std::uint8_t(port >> 8), std::uint8_t(port)};
}
Bytes connectName(const std::string& name, std::uint16_t port, std::uint8_t cmd = 1) {
  Bytes r = {5, cmd, 0, 3, std::uint8_t(name.size())};
  r.insert(r.end(), name.begin(), name.end());
  r.push_back(port >> 8);
  r.push_back(port & 0xff);
  return r;
}
Bytes connectV6(const char* text, std::uint16_t port, std::uint8_t cmd = 1) {
  Bytes r = {5, cmd, 0, 4};
  std::uint8_t a[16];
  inet_pton(AF_INET6, text, a);
  r.insert(r.end(), a, a + 16);
  r.push_back(port >> 8);
  r.push_back(port & 0xff);
  return r;
}

TEST(Socks5Handler, RepliesForRequestKinds) {
  struct Case {
    const char* name;
    const char* route;  // what the router answers; nullptr: no router
    Bytes sent;
    bool hangUp;           // the client ends its side after sending
    Bytes wantReply;       // everything the client reads until the handler closes
    std::string wantErr;   // what Handle returns
    std::string wantSeen;  // "atyp address port" handed to the tunnel callback, "" when not called
  };
  const Bytes ok = {5, 0};
  const Case cases[] = {
      {"ipv4", nullptr, concat({kGreet, connectV4(192, 0, 2, 1, 443)}), false,
       concat({ok, {5, 0, 0, 1, 0xC0, 0, 2, 1, 1, 0xBB}}), "", "1 192.0.2.1 443"},
      {"domain", nullptr, concat({kGreet, connectName("example.com", 443)}), false,
       concat({ok, {5, 0, 0, 1, 0, 0, 0, 0, 1, 0xBB}}), "", "3 example.com 443"},
      {"empty domain", nullptr, concat({kGreet, connectName("", 80)}), false,
       concat({ok, {5, 0, 0, 1, 0, 0, 0, 0, 0, 80}}), "", "3  80"},
      {"ipv6", nullptr, concat({kGreet, connectV6("2001:db8::1", 8080)}), false,
       concat({ok, {5, 0, 0, 1, 0, 0, 0, 0, 0x1F, 0x90}}), "", "4 2001:db8::1 8080"},
      {"ipv4-mapped ipv6", nullptr, concat({kGreet, connectV6("::ffff:192.0.2.7", 22)}), false,
       concat({ok, {5, 0, 0, 1, 0xC0, 0, 2, 7, 0, 22}}), "", "4 192.0.2.7 22"},
      {"fake address reversed", nullptr, concat({kGreet, connectV4(198, 18, 0, 5, 443)}), false,
       concat({ok, {5, 0, 0, 1, 0, 0, 0, 0, 1, 0xBB}}), "", "3 fake.test 443"},
      {"fake address evicted", nullptr, concat({kGreet, connectV4(198, 18, 0, 6, 443)}), false,
       concat({ok, {5, 0, 0, 1, 198, 18, 0, 6, 1, 0xBB}}), "", "1 198.18.0.6 443"},
      {"fake address as a name stays", nullptr, concat({kGreet, connectName("198.18.0.5", 443)}), false,
       concat({ok, {5, 0, 0, 1, 198, 18, 0, 5, 1, 0xBB}}), "", "3 198.18.0.5 443"},
      {"only method 2 offered, then served", nullptr, concat({{5, 1, 2}, connectV4(192, 0, 2, 1, 443)}), false,
       concat({{5, 0xFF}, {5, 0, 0, 1, 0xC0, 0, 2, 1, 1, 0xBB}}), "", "1 192.0.2.1 443"},
      {"rule action proxy", "proxy", concat({kGreet, connectV4(192, 0, 2, 1, 443)}), false,
       concat({ok, {5, 0, 0, 1, 0xC0, 0, 2, 1, 1, 0xBB}}), "", "1 192.0.2.1 443"},
      {"unknown rule action goes through the tunnel", "reject", concat({kGreet, connectName("x.test", 443)}), false,
       concat({ok, {5, 0, 0, 1, 0, 0, 0, 0, 1, 0xBB}}), "", "3 x.test 443"},
      {"tunnel refused", nullptr, concat({kGreet, connectName("refuse.test", 443)}), false,
       concat({ok, {5, 1, 0, 1, 0, 0, 0, 0, 1, 0xBB}}), "连接目标失败: no way", "3 refuse.test 443"},
      {"blocked", "block", concat({kGreet, connectV4(192, 0, 2, 1, 80)}), false,
       concat({ok, {5, 1, 0, 1, 0xC0, 0, 2, 1, 0, 80}}), "连接被阻断: 192.0.2.1", ""},
      {"udp disabled", "block", concat({kGreet, connectV6("2001:db8::2", 53, 3)}), false,
       concat({ok, {5, 1, 0, 1, 0, 0, 0, 0, 0, 53}}), "UDP 功能未启用", ""},
      {"bind", nullptr, concat({kGreet, {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}}), false, ok,
       "请求处理失败: 不支持的命令: 2", ""},
      {"reserved byte", nullptr, concat({kGreet, {5, 1, 1, 1, 1, 2, 3, 4, 0, 80}}), false, ok,
       "请求处理失败: 保留字段不为 0", ""},
      {"address type 2", nullptr, concat({kGreet, {5, 1, 0, 2}}), false, ok, "请求处理失败: 不支持的地址类型: 2", ""},
      {"greeting version 4", nullptr, {4, 1, 0}, false, {}, "认证失败: 不支持的 SOCKS 版本: 4", ""},
      {"request version 4", nullptr, concat({kGreet, {4, 1, 0, 1}}), false, ok,
       "请求处理失败: 不支持的 SOCKS 版本: 4", ""},
      {"hang-up after 05 FF", nullptr, {5, 1, 2}, true, {5, 0xFF}, "请求处理失败: EOF", ""},
      {"cut inside the greeting", nullptr, {5, 3, 0}, true, {}, "认证失败: unexpected EOF", ""},
      {"cut inside the address", nullptr, concat({kGreet, {5, 1, 0, 1, 1, 2}}), true, ok,
       "请求处理失败: unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string seen;
    PeerServer peer([](int) {});  // closes at once, so a relay ends by itself
    const std::uint16_t peerPort = peer.port();
    RouteFunc route;
    if (c.route) {
      route = [r = std::string(c.route)](const std::string&) -> asio::awaitable<std::string> { co_return r; };
    }
    Socks5Server server(Handler(
        [&](const std::shared_ptr<LocalConn>&, const Request& r) -> boost::asio::awaitable<transport::DialResult> {
          {
            std::lock_guard lk(mu);
            seen = std::to_string(r.AddressType) + " " + r.Address + " " + std::to_string(r.Port);
          }
          if (r.Address == "refuse.test") co_return transport::DialResult{nullptr, errs::New("no way")};
          co_return co_await dialPlain(peerPort);
        },
        route, nullptr, std::make_shared<FakeProvider>()));
    int fd = connectTo(server.port());
    sendAll(fd, c.sent);
    if (c.hangUp) ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToEnd(fd), c.wantReply);
    ::close(fd);
    EXPECT_EQ(server.NextResult(), c.wantErr);
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, c.wantSeen);
  }
}

// The remote side ends while the client keeps its own side open: the client must see the end.
TEST(Socks5Handler, RemoteEndReachesTheClient) {
  PeerServer peer([](int fd) { ::send(fd, "hello", 5, MSG_NOSIGNAL); });
  const std::uint16_t peerPort = peer.port();
  Socks5Server server(Handler(
      [&](const std::shared_ptr<LocalConn>&, const Request&) { return dialPlain(peerPort); }, nullptr, nullptr, nullptr));
  int fd = connectTo(server.port());
  sendAll(fd, concat({kGreet, connectName("peer.test", 1)}));
  EXPECT_EQ(readN(fd, 12).size(), 12u);
  EXPECT_EQ(readToEnd(fd), (Bytes{'h', 'e', 'l', 'l', 'o'}));  // then the end, not a time-out
  ::close(fd);
  EXPECT_EQ(server.NextResult(), "");
}

// The client ends its side after sending: the other direction goes on until the remote ends.
TEST(Socks5Handler, ClientEndLeavesTheOtherDirection) {
  PeerServer peer([](int fd) {
    Bytes got = readN(fd, 4);
    if (got == Bytes{'p', 'i', 'n', 'g'}) ::send(fd, "pong", 4, MSG_NOSIGNAL);
  });
  const std::uint16_t peerPort = peer.port();
  Socks5Server server(Handler(
      [&](const std::shared_ptr<LocalConn>&, const Request&) { return dialPlain(peerPort); }, nullptr, nullptr, nullptr));
  int fd = connectTo(server.port());
  sendAll(fd, concat({kGreet, connectName("peer.test", 1), {'p', 'i', 'n', 'g'}}));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readN(fd, 12).size(), 12u);
  EXPECT_EQ(readToEnd(fd), (Bytes{'p', 'o', 'n', 'g'}));
  ::close(fd);
  EXPECT_EQ(server.NextResult(), "");
}

// A direct route dials the destination itself and relays both ways; a failed dial is REP 1.
TEST(Socks5Handler, DirectRoute) {
  auto noTunnel = [](const std::shared_ptr<LocalConn>&, const Request&) -> boost::asio::awaitable<transport::DialResult> {
    co_return transport::DialResult{nullptr, errs::New("must not be called")};
  };
  auto direct = [](const std::string&) -> boost::asio::awaitable<std::string> { co_return "direct"; };
  {
    PeerServer peer([](int fd) {
      Bytes got = readN(fd, 3);
      got.insert(got.begin(), '>');
      ::send(fd, got.data(), got.size(), MSG_NOSIGNAL);
    });
    Socks5Server server(Handler(noTunnel, direct, nullptr, nullptr));
    int fd = connectTo(server.port());
    sendAll(fd, concat({kGreet, connectV4(127, 0, 0, 1, peer.port()), {'a', 'b', 'c'}}));
    const Bytes reply = {5, 0, 0, 1, 127, 0, 0, 1, std::uint8_t(peer.port() >> 8), std::uint8_t(peer.port())};
    EXPECT_EQ(readToEnd(fd), concat({{5, 0}, reply, {'>', 'a', 'b', 'c'}}));
    ::close(fd);
    EXPECT_EQ(server.NextResult(), "");
  }
  {
    const std::uint16_t closedPort = loopback::ClosedPort();
    Socks5Server server(Handler(noTunnel, direct, nullptr, nullptr));
    int fd = connectTo(server.port());
    sendAll(fd, concat({kGreet, connectV4(127, 0, 0, 1, closedPort)}));
    const Bytes reply = {5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(closedPort >> 8), std::uint8_t(closedPort)};
    EXPECT_EQ(readToEnd(fd), concat({{5, 0}, reply}));
    ::close(fd);
    EXPECT_THAT(server.NextResult(), ::testing::StartsWith("直连目标失败: dial tcp 127.0.0.1:"));
  }
}

// Greeting and request must be complete within the bound from the accept: a silent client is
// cut off without a reply; a relay after a complete request is not bound by it.
TEST(Socks5Handler, GreetingAndRequestAreBounded) {
  using namespace std::chrono_literals;
  auto noTunnel = [](const std::shared_ptr<LocalConn>&, const Request&) -> boost::asio::awaitable<transport::DialResult> {
    co_return transport::DialResult{nullptr, errs::New("must not be called")};
  };
  auto direct = [](const std::string&) -> boost::asio::awaitable<std::string> { co_return "direct"; };
  struct Row {
    Bytes sent;
    Bytes reply;
    const char* result;
  };
  const Row rows[] = {
      {{}, {}, "认证失败: i/o timeout"},
      {{5, 1}, {}, "认证失败: i/o timeout"},
      {kGreet, {5, 0}, "请求处理失败: i/o timeout"},
      {concat({kGreet, {5, 1, 0, 1, 127}}), {5, 0}, "请求处理失败: i/o timeout"},
  };
  for (const Row& r : rows) {
    Socks5Server server(Handler(noTunnel, direct, nullptr, nullptr, 200ms));
    int fd = connectTo(server.port());
    if (!r.sent.empty()) sendAll(fd, r.sent);
    EXPECT_EQ(readToEnd(fd), r.reply);
    ::close(fd);
    EXPECT_EQ(server.NextResult(), r.result);
  }
  // The peer answers only after twice the bound: the relay goes on past it.
  PeerServer slow([](int fd) {
    std::this_thread::sleep_for(400ms);
    ::send(fd, "late", 4, MSG_NOSIGNAL);
  });
  Socks5Server server(Handler(noTunnel, direct, nullptr, nullptr, 200ms));
  int fd = connectTo(server.port());
  sendAll(fd, concat({kGreet, connectV4(127, 0, 0, 1, slow.port())}));
  const Bytes got = readToEnd(fd);
  ::close(fd);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(Bytes(got.begin() + 12, got.end()), (Bytes{'l', 'a', 't', 'e'}));
  EXPECT_EQ(server.NextResult(), "");
}

// An idle tunnel connection still ends at its read deadline (300 s in the TCP transport, 200 ms
// here), although the relay waits for data without a read in progress: the wait runs under the
// deadline of the read it precedes. The client sees the end, not the test's own time-out.
TEST(Socks5Handler, IdleTunnelEndsAtItsReadDeadline) {
  using namespace std::chrono_literals;
  PeerServer idle([](int fd) { readN(fd, 1); });  // holds the connection and sends nothing
  const std::uint16_t idlePort = idle.port();
  Socks5Server server(Handler(
      [&](const std::shared_ptr<LocalConn>&, const Request&) -> boost::asio::awaitable<transport::DialResult> {
        Tcp::socket s(co_await boost::asio::this_coro::executor);
        auto [ec] = co_await s.async_connect({boost::asio::ip::address_v4::loopback(), idlePort},
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return transport::DialResult{nullptr, errs::FromCode(ec)};
        co_return transport::DialResult{tcp::NewConnection(std::move(s), {200ms, 0ns}), {}};
      },
      nullptr, nullptr, nullptr));
  int fd = connectTo(server.port());
  sendAll(fd, concat({kGreet, connectName("idle.test", 1)}));
  EXPECT_EQ(readN(fd, 12).size(), 12u);
  EXPECT_EQ(readToEnd(fd), Bytes{});
  ::close(fd);
  EXPECT_EQ(server.NextResult(), "");
}

// ---- direct relays, spliced and copied -------------------------------------------------------

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What stream_peer.py sends for "source N" and "die N".
Bytes peerPattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
  return out;
}

// A peer script of testing/ and the port its first line names.
struct ScriptPeer {
  explicit ScriptPeer(const std::string& script) : proc({testpeer::Script(script)}) {
    const std::string line = proc.ReadLine().value_or("");
    const auto at = line.find("\"port\": ");
    if (at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 8)));
  }
  testpeer::PeerProcess proc;
  std::uint16_t port = 0;
};

// The direct route relays with splice, or with the copy loop when splicing is switched off; both
// must carry the same bytes and keep the same rules for the ends of the two directions.
class DirectRelay : public ::testing::TestWithParam<bool> {
 protected:
  // As the entry does: a splice into a socket whose peer is gone raises SIGPIPE.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override { SetSpliceEnabled(GetParam()); }
  void TearDown() override { SetSpliceEnabled(true); }

  // A connection through the handler to 127.0.0.1:port whose reply has been read; `early` goes
  // right behind the request, in the same write.
  int open(std::uint16_t port, const Bytes& early = {}) {
    int fd = connectTo(server.port());
    sendAll(fd, concat({kGreet, connectV4(127, 0, 0, 1, port), early}));
    EXPECT_EQ(readN(fd, 12), (Bytes{5, 0, 5, 0, 0, 1, 127, 0, 0, 1, std::uint8_t(port >> 8), std::uint8_t(port)}));
    return fd;
  }

  static boost::asio::awaitable<transport::DialResult> noTunnel(const std::shared_ptr<LocalConn>&, const Request&) {
    co_return transport::DialResult{nullptr, errs::New("must not be called")};
  }
  static boost::asio::awaitable<std::string> direct(const std::string&) { co_return "direct"; }
  Socks5Server server{Handler(noTunnel, direct, nullptr, nullptr)};
};

// The tunnel suite's payload table over a direct route: downloads and uploads of every size
// arrive whole, each request sent in the same write as the SOCKS5 request.
TEST_P(DirectRelay, PayloadsArriveIntactBothWays) {
  ScriptPeer target("http_target.py");
  ASSERT_GT(target.port, 0);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    int fd = open(target.port, bytes("GET /bytes/" + std::to_string(size) + " HTTP/1.0\r\n\r\n"));
    const std::string got = text(readToEnd(fd));
    ::close(fd);
    const auto split = got.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const Bytes body = bytes(got.substr(split + 4));
    EXPECT_EQ(body.size(), size);
    EXPECT_THAT(got.substr(0, split), ::testing::HasSubstr("X-Content-Sha256: " + testpeer::Sha256Hex(body)));

    Bytes payload(size);
    RAND_bytes(payload.data(), static_cast<int>(size));
    fd = open(target.port, bytes("POST /sha256 HTTP/1.0\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
    sendAll(fd, payload);
    const std::string answer = text(readToEnd(fd));
    ::close(fd);
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n" + std::to_string(size) + " " + testpeer::Sha256Hex(payload)));
  }
}

// The client ends its side: the remote still answers (the outbound's side stays open). The remote ends its side: the client sees
// the end and can still send. The remote is killed mid-stream: the client gets what was sent
// before, then the end.
TEST_P(DirectRelay, HalfClosesAndAKilledPeer) {
  ScriptPeer peer("stream_peer.py");
  ASSERT_GT(peer.port, 0);
  {
    SCOPED_TRACE("client ends its side");
    Bytes payload(300000);
    RAND_bytes(payload.data(), static_cast<int>(payload.size()));
    int fd = open(peer.port, bytes("sink 300000\n"));
    sendAll(fd, payload);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(text(readToEnd(fd)), "300000 " + testpeer::Sha256Hex(payload));
    ::close(fd);
  }
  {
    SCOPED_TRACE("remote ends its side");
    int fd = open(peer.port, bytes("source 200000\n"));
    EXPECT_EQ(readToEnd(fd), peerPattern(200000));
    sendAll(fd, bytes("tail"));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(peer.proc.ReadLine().value_or(""), R"({"event": "received", "length": 4, "head": "tail"})");
    ::close(fd);
  }
  {
    SCOPED_TRACE("remote killed");
    int fd = open(peer.port, bytes("die 200000\n"));
    EXPECT_EQ(readToEnd(fd), peerPattern(200000));
    ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(SpliceOnAndOff, DirectRelay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "spliced" : "copied"; });

// Direct dials to names never wait for each other's lookups: no name is answered before all 100
// lookups have started, and every dial then goes through.
TEST(Socks5Handler, DirectDialsToNamesDoNotQueue) {
  constexpr int kClients = 100;
  resolve::GatedLookup gate(resolve::Loopback, kClients);
  resolve::Default().SetLookup(gate.Func());
  {
    auto noTunnel = [](const std::shared_ptr<LocalConn>&, const Request&) -> boost::asio::awaitable<transport::DialResult> {
      co_return transport::DialResult{nullptr, errs::New("must not be called")};
    };
    auto direct = [](const std::string&) -> boost::asio::awaitable<std::string> { co_return "direct"; };
    // The destination only has to take connections: its queue holds them all.
    std::uint16_t port = 0;
    int target = loopback::BindLoopback(port);
    ::listen(target, kClients * 2);
    Socks5Server server(Handler(noTunnel, direct, nullptr, nullptr));
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(connectTo(server.port()));
      sendAll(clients.back(), concat({kGreet, connectName("n" + std::to_string(i) + ".test", port)}));
    }
    int succeeded = 0;
    for (int fd : clients) {
      const Bytes got = readN(fd, 12);
      succeeded += got.size() == 12 && got[3] == 0;
      ::close(fd);
    }
    EXPECT_EQ(succeeded, kClients);
    ::close(target);
  }
  resolve::Default().SetLookup(nullptr);
}

}  // namespace
}  // namespace socks5
