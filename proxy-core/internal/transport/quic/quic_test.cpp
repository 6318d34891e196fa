// The QUIC transport against the Go QUIC test peer (testing/go/quicpeer) in its echo mode, with
// certificates made at test time by the test CA script.
#include "internal/transport/quic/quic.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/transport/testutil/testutil.h"
#include "digest.h"
#include "peer_process.h"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using transport::testutil::B;
using transport::testutil::Bytes;
using transport::testutil::RunCoroutine;

const std::string kName = "pin.test";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pinned set of the test CA, made once for the suite.
class Certificates {
 public:
  Certificates() {
    testpeer::PeerProcess ca({"/usr/bin/python3", testpeer::Script("testca.py"), dir.Path(), "--pinned", kName});
    made = ca.ReadLine(std::chrono::seconds(60)).has_value();
  }
  std::string File(const std::string& name) const { return dir.File(name); }
  std::string Text(const std::string& name) const { return readFile(dir.File(name)); }
  testpeer::TempDir dir;
  bool made = false;
};

const Certificates& certificates() {
  static const Certificates* c = new Certificates();
  return *c;
}

// The Go peer serving one certificate; its events are the JSON lines after the first.
struct GoPeer {
  // backend: a TCP port to bridge each stream to; 0 echoes the stream.
  explicit GoPeer(const std::string& cert, const std::string& key, int backend = 0,
                  std::vector<std::string> more = {})
      : proc([&] {
          std::vector<std::string> argv{ORV_QUIC_PEER, "-cert", certificates().File(cert), "-key",
                                        certificates().File(key)};
          if (backend) argv.insert(argv.end(), {"-backend", "127.0.0.1:" + std::to_string(backend)});
          argv.insert(argv.end(), more.begin(), more.end());
          return argv;
        }()) {
    if (auto line = proc.ReadLine(std::chrono::seconds(20))) port = json::parse(*line).at("port").get<int>();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::vector<json> Events() {
    std::vector<json> out;
    while (auto line = proc.ReadLine(std::chrono::milliseconds(300))) out.push_back(json::parse(*line));
    return out;
  }
  testpeer::PeerProcess proc;
  int port = 0;
};

quic::QUICTransport transportPinning(std::string pem, std::string name = kName) {
  return quic::QUICTransport([pem = std::move(pem), name = std::move(name)](certs::TLSConfig& out) {
    return certs::NewTLSConfig(pem, name, out);
  });
}

transport::DialResult dial(quic::QUICTransport& t, const std::string& addr, transport::Context ctx = {}) {
  transport::DialResult r;
  RunCoroutine([&]() -> asio::awaitable<void> { r = co_await t.Dial(ctx, addr); });
  return r;
}

class QUICTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certificates().made); }
};

TEST_F(QUICTransportTest, PinnedCertificateAcceptedByItselfOrAsIssuer) {
  for (const std::string served : {"pinned", "leaf"}) {
    SCOPED_TRACE(served);
    GoPeer peer(served + ".pem", served + ".key");
    ASSERT_GT(peer.port, 0);
    auto t = transportPinning(certificates().Text("pinned.pem"));
    Bytes echoed;
    transport::Addr local, remote;
    RunCoroutine([&]() -> asio::awaitable<void> {
      auto r = co_await t.Dial({}, peer.Addr());
      EXPECT_FALSE(r.err) << r.err.Text();
      if (r.err) co_return;
      local = r.conn->LocalAddr();
      remote = r.conn->RemoteAddr();
      const Bytes msg = B("ping over quic");
      auto w = co_await r.conn->Write(msg);
      EXPECT_EQ(w.n, msg.size());
      EXPECT_FALSE(w.err);
      std::uint8_t buf[64];
      while (echoed.size() < msg.size()) {
        auto rd = co_await r.conn->Read(buf);
        if (rd.err) break;
        echoed.insert(echoed.end(), buf, buf + rd.n);
      }
      EXPECT_FALSE(r.conn->Close());
      EXPECT_EQ(r.conn->Close().Text(), "use of closed network connection");
      auto after = co_await r.conn->Read(buf);
      EXPECT_EQ(after.err.Text(), "use of closed network connection");
    });
    EXPECT_EQ(echoed, B("ping over quic"));
    EXPECT_EQ(remote.network, "udp");
    EXPECT_EQ(remote.address, peer.Addr());
    EXPECT_EQ(local.network, "udp");
    EXPECT_EQ(local.address.rfind("127.0.0.1:", 0), 0u) << local.address;

    // Dialled by IP literal, the fixed name went out as SNI and no application protocol was offered.
    auto events = peer.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["event"], "client_hello");
    EXPECT_EQ(events.front()["sni"], kName);
    EXPECT_EQ(events.front()["alpn"], json::array());
  }
}

TEST_F(QUICTransportTest, OtherCertificatesAreRefusedWithTheReason) {
  const std::string pinned = certificates().Text("pinned.pem");
  struct Case {
    std::string name, served, pem, serverName, want;
  } cases[] = {
      {"another key, same name", "impostor", pinned, kName,
       "failed to dial QUIC: The certificate is NOT trusted. The signature in the certificate is invalid."},
      {"pinned, other fixed name", "pinned", pinned, "other.test",
       "failed to dial QUIC: The certificate is NOT trusted. The name in the certificate does not match the "
       "expected."},
      // Only the first certificate of the text is trusted.
      {"pinned second in the text", "pinned", certificates().Text("impostor.pem") + pinned, kName,
       "failed to dial QUIC: The certificate is NOT trusted. The signature in the certificate is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoPeer peer(c.served + ".pem", c.served + ".key");
    ASSERT_GT(peer.port, 0);
    auto t = transportPinning(c.pem, c.serverName);
    auto r = dial(t, peer.Addr());
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_EQ(r.err.Text(), c.want);
  }
}

TEST_F(QUICTransportTest, TLSSettingsFailureComesFirst) {
  auto t = transportPinning("");
  auto r = dial(t, "127.0.0.1:9");
  EXPECT_EQ(r.err.Text(), "failed to get TLS config: failed to decode server certificate");
}

TEST_F(QUICTransportTest, SilentPortTimesOutAtTheContextDeadline) {
  // A bound socket that reads and drops every datagram.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::atomic<int> received{0};
  std::thread drain([&] {
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, 0) > 0) ++received;
  });

  auto t = transportPinning(certificates().Text("pinned.pem"));
  transport::Context ctx;
  ctx.deadline = transport::Clock::now() + std::chrono::milliseconds(300);
  auto r = dial(t, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), ctx);
  EXPECT_EQ(r.err.Text(), "failed to dial QUIC: i/o timeout");
  EXPECT_TRUE(r.err.Is(std::make_error_code(std::errc::timed_out)));
  EXPECT_GT(received.load(), 0);
  ::shutdown(fd, SHUT_RDWR);
  drain.join();
  ::close(fd);
}

// A server that allows no stream: the opening waits for one until the context ends, then closes
// the connection with code 0 and its reason.
TEST_F(QUICTransportTest, OpeningWaitsForAStreamWithinTheContext) {
  GoPeer peer("pinned.pem", "pinned.key", 0, {"-no-streams"});
  ASSERT_GT(peer.port, 0);
  auto t = transportPinning(certificates().Text("pinned.pem"));
  transport::Context ctx;
  ctx.deadline = transport::Clock::now() + std::chrono::seconds(2);
  auto r = dial(t, peer.Addr(), ctx);
  EXPECT_EQ(r.conn, nullptr);
  EXPECT_EQ(r.err.Text(), "failed to open stream: i/o timeout");
  json closed;
  for (int i = 0; i < 20 && closed.is_null(); ++i) {
    for (auto& e : peer.Events()) {
      if (e["event"] == "client_closed") closed = e;
    }
  }
  EXPECT_EQ(closed["code"], 0);
  EXPECT_EQ(closed["reason"], "failed to open stream");
}

TEST_F(QUICTransportTest, ReadDeadlinesAndCloseFromAnotherThread) {
  GoPeer peer("pinned.pem", "pinned.key");
  ASSERT_GT(peer.port, 0);
  auto t = transportPinning(certificates().Text("pinned.pem"));
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto r = co_await t.Dial({}, peer.Addr());
    EXPECT_FALSE(r.err) << r.err.Text();
    if (r.err) co_return;
    auto conn = r.conn;
    std::uint8_t buf[16];

    // A deadline already passed before Read is replaced by Read's own.
    conn->SetReadDeadline(transport::Clock::now() - std::chrono::seconds(1));
    co_await conn->Write(B("x"));
    auto first = co_await conn->Read(buf);
    EXPECT_FALSE(first.err) << first.err.Text();
    EXPECT_EQ(first.n, 1u);

    // With no data, a deadline moved while the read waits ends it with a time-out.
    asio::steady_timer later(co_await asio::this_coro::executor);
    later.expires_after(std::chrono::milliseconds(100));
    later.async_wait([conn](const boost::system::error_code&) {
      conn->SetReadDeadline(transport::Clock::now() + std::chrono::milliseconds(50));
    });
    auto waited = co_await conn->Read(buf);
    EXPECT_EQ(waited.n, 0u);
    EXPECT_EQ(waited.err.Text(), "i/o timeout");

    // Close from another thread fails the read that waits.
    std::thread closer([conn] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      conn->Close();
    });
    auto closed = co_await conn->Read(buf);
    closer.join();
    EXPECT_EQ(closed.err.Text(), "use of closed network connection");
  });
}

// Close right after the last write: the server still receives every byte, though its target
// ended its own side at once (the end of the stream and the connection's close must not cut off
// what is unsent, unacknowledged or not yet read by the server's application).
TEST_F(QUICTransportTest, CloseAfterTheLastWriteLosesNothing) {
  testpeer::PeerProcess sink({"/usr/bin/python3", testpeer::Script("sink_target.py")});
  const auto first = sink.ReadLine();
  ASSERT_TRUE(first.has_value());
  GoPeer peer("pinned.pem", "pinned.key", json::parse(*first).at("port").get<int>());
  ASSERT_GT(peer.port, 0);
  auto t = transportPinning(certificates().Text("pinned.pem"));

  Bytes payload(std::size_t{5} << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto r = co_await t.Dial({}, peer.Addr());
    EXPECT_FALSE(r.err) << r.err.Text();
    if (r.err) co_return;
    auto w = co_await r.conn->Write(payload);
    EXPECT_EQ(w.n, payload.size());
    EXPECT_FALSE(w.err) << w.err.Text();
    EXPECT_FALSE(r.conn->Close());
  });

  std::optional<json> received;
  while (!received) {
    auto line = sink.ReadLine(std::chrono::seconds(30));
    if (!line) break;
    auto e = json::parse(*line);
    if (e["event"] == "received") received = e;
  }
  ASSERT_TRUE(received.has_value()) << "the sink saw no end of the upload";
  EXPECT_EQ((*received)["bytes"], payload.size());
  EXPECT_EQ((*received)["sha256"], testpeer::Sha256Hex(payload));
}

}  // namespace
