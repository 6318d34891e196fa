// The WebSocket transport against an independent scripted WebSocket server (testing/ws_peer.py)
// on loopback, plain and over TLS with certificates of the test CA.
#include "internal/transport/ws/ws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "internal/resolve/fake_lookup.h"
#include "internal/resolve/resolve.h"
#include "internal/transport/testutil/testutil.h"
#include "tests/e2e_support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using transport::testutil::Bytes;
using transport::testutil::RunCoroutine;

// A scripted peer and the events it reported so far.
struct WSPeer {
  // tlsDir empty: plain; else the certificate of that directory's CA (made with dns/ips).
  WSPeer(const json& script, const std::string& tlsDir = "", std::vector<std::string> extra = {})
      : peer([&] {
          std::vector<std::string> args{testpeer::Script("ws_peer.py"), "--script", script.dump()};
          if (!tlsDir.empty()) args.insert(args.end(), {"--tls", tlsDir});
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {}

  // The n-th event of this name (reading on for up to 10 s each line), or null.
  json WaitFor(const std::string& name, int n = 1) {
    for (;;) {
      int k = 0;
      for (const auto& e : seen) {
        if (e["event"] == name && ++k == n) return e;
      }
      auto line = peer.proc.ReadLine(10s);
      if (!line) return nullptr;
      seen.push_back(json::parse(*line));
    }
  }
  std::vector<json> All() {
    auto more = peer.Events();
    seen.insert(seen.end(), more.begin(), more.end());
    return seen;
  }

  e2e::Peer peer;
  std::vector<json> seen;
};

struct Mode {
  bool tls;
  const char* name;
};
const Mode kModes[] = {{false, "plain"}, {true, "tls"}};

class WSTransportTest : public ::testing::Test {
 protected:
  // The peer's certificate directory for a mode: names srv.test, localhost, 127.0.0.1 and ::1.
  std::string certDir(const std::string& name = "ca") { return dir.File(name); }
  std::vector<std::string> certArgs() {
    return {"--dns", "srv.test", "--dns", "localhost", "--ip", "127.0.0.1", "--ip", "::1"};
  }
  WSPeer startPeer(const json& script, bool tls, std::vector<std::string> extra = {}) {
    auto args = tls ? certArgs() : std::vector<std::string>{};
    args.insert(args.end(), extra.begin(), extra.end());
    return WSPeer(script, tls ? certDir() : "", args);
  }
  ws::Options options(bool tls) {
    ws::Options o;
    o.tls = tls;
    o.caFile = certDir() + "/ca.pem";
    return o;
  }
  static std::string addr(const WSPeer& p) { return "127.0.0.1:" + std::to_string(p.peer.port); }

  testpeer::TempDir dir;
};

Bytes pattern(std::size_t n, std::size_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((from + i) % 251);
  return b;
}

TEST_F(WSTransportTest, MessagesReadAsAStream) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto peer = startPeer(json::array({json::array({{{"send", 40000}}, {{"send", 0}}, {{"text", "hi"}},
                                                    {{"fragments", {3, 4}}}, {{"send", 524288}},
                                                    {{"send", 524289}}})}),
                          mode.tls);
    RunCoroutine([&]() -> asio::awaitable<void> {
      ws::WSTransport t(options(mode.tls));
      auto d = co_await t.Dial({}, addr(peer));
      EXPECT_FALSE(d.err) << d.err;
      if (!d.conn) co_return;
      auto& c = *d.conn;
      // Waiting for readability takes the first message in; the reads then get its bytes.
      EXPECT_FALSE(co_await c.WaitReadable());
      // The rest of a message comes before the next one.
      std::vector<std::uint8_t> buf(32768);
      auto r = co_await c.Read(buf);
      EXPECT_EQ(r.n, 32768u);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 32768), pattern(32768));
      r = co_await c.Read(buf);
      EXPECT_EQ(r.n, 7232u);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 7232), pattern(7232, 32768));
      // The empty message is skipped: a read never returns 0 bytes without an error, and the
      // wait before it does not end on it either.
      EXPECT_FALSE(co_await c.WaitReadable());
      r = co_await c.Read(buf);
      EXPECT_FALSE(r.err) << r.err;
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "hi");
      r = co_await c.Read(buf);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r.n), pattern(7));
      // The largest message allowed, then one byte more.
      std::vector<std::uint8_t> big(ws::kReadLimit);
      r = co_await c.Read(big);
      EXPECT_EQ(r.n, ws::kReadLimit);
      EXPECT_EQ(big, pattern(ws::kReadLimit));
      // A failure met by the wait is the following read's to report.
      EXPECT_FALSE(co_await c.WaitReadable());
      r = co_await c.Read(big);
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.err);
      EXPECT_THAT(r.err.Text(), Not(HasSubstr("WebSocket读取异常")));
      c.Close();
    });
  }
}

TEST_F(WSTransportTest, EachWriteIsOneBinaryMessage) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto peer = startPeer(json::array({json::array({{{"recv", 3}}})}), mode.tls);
    const Bytes big = pattern(300000);
    RunCoroutine([&]() -> asio::awaitable<void> {
      auto d = co_await ws::WSTransport(options(mode.tls)).Dial({}, addr(peer));
      if (!d.conn) co_return;
      // A frame's 4-byte length and its payload, as the tunnel writes them, then a large write.
      for (const Bytes& b : {Bytes{0, 0, 0, 3}, transport::testutil::B("abc"), big}) {
        auto w = co_await d.conn->Write(b);
        EXPECT_EQ(w.n, b.size());
        EXPECT_FALSE(w.err) << w.err;
      }
      peer.WaitFor("message", 3);
      d.conn->Close();
    });
    std::vector<json> messages;
    for (const auto& e : peer.All()) {
      if (e["event"] == "message") messages.push_back(e);
    }
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["hex"], "00000003");
    EXPECT_EQ(messages[1]["hex"], "616263");
    EXPECT_EQ(messages[2]["size"], big.size());
    for (const auto& m : messages) EXPECT_EQ(m["text"], false);
  }
}

TEST_F(WSTransportTest, ServerCloseAndDroppedConnection) {
  struct Case {
    json step;
    std::string want;  // the read's error text
  } cases[] = {
      {{{"close", 1000}}, "WebSocket读取异常: websocket: close 1000 (normal)"},
      {{{"close", 4000}}, "WebSocket读取异常: websocket: close 4000"},
      {{{"close_empty", true}}, "WebSocket读取异常: websocket: close 1005 (no status)"},
      {{{"close", 1001}}, "websocket: close 1001 (going away)"},
      {{{"drop", true}}, "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& mode : kModes) {
    json script = json::array();
    for (const auto& c : cases) script.push_back(json::array({c.step}));
    auto peer = startPeer(script, mode.tls);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + " " + c.step.dump());
      RunCoroutine([&]() -> asio::awaitable<void> {
        auto d = co_await ws::WSTransport(options(mode.tls)).Dial({}, addr(peer));
        if (!d.conn) co_return;
        std::uint8_t buf[16];
        auto r = co_await d.conn->Read(buf);
        EXPECT_EQ(r.n, 0u);
        EXPECT_EQ(r.err.Text(), c.want);
        EXPECT_FALSE(errs::IsEOF(r.err));
        d.conn->Close();
      });
    }
  }
}

TEST_F(WSTransportTest, PingsPongsAndHeartbeat) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    // Connection 0: a ping is answered with its payload while a read waits; connection 1: the
    // heartbeat's empty pings arrive before the peer says anything; connection 2: pongs keep a
    // read alive past its read time-out.
    json pongs = json::array();
    for (int i = 0; i < 8; ++i) pongs.insert(pongs.end(), {{{"pong", "x"}}, {{"sleep", 0.25}}});
    pongs.push_back({{"send", 1}});
    auto peer = startPeer(json::array({json::array({{{"ping", "abc"}}, {{"send", 1}}}),
                                       json::array({{{"await_pings", 3}}, {{"send", 1}}}), pongs}),
                          mode.tls, {"--frames"});
    auto plain = options(mode.tls);
    plain.timeouts.heartbeat = 300s;
    auto heartbeat = plain;
    heartbeat.timeouts.heartbeat = 20ms;
    auto keepAlive = plain;
    keepAlive.timeouts.read = 1s;
    RunCoroutine([&]() -> asio::awaitable<void> {
      for (const auto& opt : {plain, heartbeat, keepAlive}) {
        std::uint8_t buf[16];
        auto d = co_await ws::WSTransport(opt).Dial({}, addr(peer));
        if (!d.conn) co_return;
        auto r = co_await d.conn->Read(buf);
        EXPECT_EQ(r.n, 1u) << r.err;
        d.conn->Close();
      }
    });
    auto pong = peer.WaitFor("pong");
    EXPECT_EQ(pong["data"], "abc");
    for (const auto& e : peer.All()) {
      if (e["event"] == "frame" && e["opcode"] == 9) {
        EXPECT_EQ(e["size"], 0) << "heartbeat pings are empty";
      }
    }
  }
}

TEST_F(WSTransportTest, SilenceTimesOutAndTheNextReadDoesNotWait) {
  auto peer = startPeer(json::array({json::array({{{"sleep", 30}}}), json::array({{{"sleep", 30}}})}), false);
  auto opt = options(false);
  opt.timeouts.read = 200ms;
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto d = co_await ws::WSTransport(opt).Dial({}, addr(peer));
    if (!d.conn) co_return;
    std::uint8_t buf[16];
    auto r = co_await d.conn->Read(buf);
    EXPECT_TRUE(errs::IsTimeout(r.err)) << r.err;
    // The stream is unusable after a time-out: the next read fails at once, not with another
    // time-out that a caller reading on would loop over.
    r = co_await d.conn->Read(buf);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(errs::IsTimeout(r.err)) << r.err;
    d.conn->Close();

    // Waiting for readability runs under the read's deadline too.
    auto idle = co_await ws::WSTransport(opt).Dial({}, addr(peer));
    if (!idle.conn) co_return;
    const auto waited = co_await idle.conn->WaitReadable();
    EXPECT_TRUE(errs::IsTimeout(waited)) << waited;
    idle.conn->Close();
  });
}

TEST_F(WSTransportTest, CloseSendsNoCloseFrame) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto peer = startPeer(json::array({json::array({{{"recv", 1}}})}), mode.tls);
    RunCoroutine([&]() -> asio::awaitable<void> {
      auto d = co_await ws::WSTransport(options(mode.tls)).Dial({}, addr(peer));
      if (!d.conn) co_return;
      co_await d.conn->Write(transport::testutil::B("x"));
      EXPECT_FALSE(d.conn->Close());
      std::uint8_t buf[4];
      auto r = co_await d.conn->Read(buf);
      EXPECT_TRUE(errs::IsClosed(r.err)) << r.err;
      EXPECT_TRUE(errs::IsClosed(d.conn->Close()));
    });
    auto closed = peer.WaitFor("closed");
    EXPECT_EQ(closed["close_frame"], false) << closed.dump();
  }
}

TEST_F(WSTransportTest, DialAddressesNamesAndCertificates) {
  // Certificates: "ca" names srv.test, localhost, 127.0.0.1 and ::1; "iponly" only 127.0.0.1;
  // "other" only other.test; "srvonly" only srv.test; "foreign" is another CA's.
  struct Case {
    const char* name;
    std::vector<std::string> peerArgs;  // --tls DIR and SANs, --listen-host
    std::string caDir;                  // the client's trusted CA
    bool tls;
    std::string wsIp, path;
    std::string address;  // "{port}" stands for the peer's port
    std::string serverName;
    std::string wantErr;  // substring of the dial error; empty: success
    json wantHost, wantSni;
  } cases[] = {
      {"ws_ip with a name that does not resolve", {"--tls", "ca"}, "ca", true, "127.0.0.1", "", "srv.test:{port}", "",
       "", "srv.test:{port}", "srv.test"},
      {"ipv6 ws_ip", {"--tls", "ca", "--listen-host", "::1"}, "ca", true, "::1", "", "srv.test:{port}", "", "",
       "srv.test:{port}", "srv.test"},
      {"ip literal checked against the IP SAN, no SNI", {"--tls", "iponly", "--ip", "127.0.0.1"}, "iponly", true, "",
       "", "127.0.0.1:{port}", "", "", "127.0.0.1:{port}", nullptr},
      {"resolved address keeps the server name", {"--tls", "srvonly", "--dns", "srv.test"}, "srvonly", true, "", "",
       "127.0.0.1:{port}", "srv.test", "", "srv.test:{port}", "srv.test"},
      {"wss:// address is not given a second scheme", {"--tls", "ca"}, "ca", false, "127.0.0.1", "",
       "wss://srv.test:{port}", "", "", "srv.test:{port}", "srv.test"},
      {"plain ws keeps the dialled address", {}, "ca", false, "", "", "127.0.0.1:{port}", "srv.test", "",
       "127.0.0.1:{port}", nullptr},
      {"wrong name", {"--tls", "other", "--dns", "other.test"}, "other", true, "127.0.0.1", "", "srv.test:{port}", "",
       "WebSocket连接失败: certificate verify failed", nullptr, nullptr},
      {"foreign CA", {"--tls", "ca"}, "foreign", true, "127.0.0.1", "", "srv.test:{port}", "",
       "WebSocket连接失败: certificate verify failed", nullptr, nullptr},
      {"injected path", {}, "ca", false, "", "/a\r\nX: 1", "127.0.0.1:{port}", "",
       "WebSocket连接失败: invalid request path \"/a\\r\\nX: 1\"", nullptr, nullptr},
      {"injected host", {}, "ca", false, "127.0.0.1", "", "ws://a\r\nb:{port}", "",
       "WebSocket连接失败: invalid host \"a\\r\\nb\"", nullptr, nullptr},
  };
  // A second CA that signed none of the peers' certificates.
  ASSERT_EQ(e2e::Run({"/usr/bin/python3", testpeer::Script("testca.py"), dir.File("foreign")}).exitCode, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Certificate directories live in the test's temporary directory; "--tls DIR" alone gets
    // the usual names.
    std::vector<std::string> args = c.peerArgs;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--tls") args[i + 1] = dir.File(args[i + 1]);
    }
    if (args.size() == 2 || (args.size() == 4 && args[2] == "--listen-host")) {
      auto sans = certArgs();
      args.insert(args.end(), sans.begin(), sans.end());
    }
    WSPeer peer(json::array({json::array({{{"send", 1}}})}), "", args);
    auto fill = [&](std::string s) {
      if (auto i = s.find("{port}"); i != std::string::npos) s.replace(i, 6, std::to_string(peer.peer.port));
      return s;
    };
    ws::Options opt;
    opt.tls = c.tls;
    opt.wsIp = c.wsIp;
    if (!c.path.empty()) opt.path = c.path;
    opt.caFile = dir.File(c.caDir) + "/ca.pem";
    RunCoroutine([&]() -> asio::awaitable<void> {
      transport::Context ctx;
      ctx.serverName = c.serverName;
      auto d = co_await ws::WSTransport(opt).Dial(ctx, fill(c.address));
      if (!c.wantErr.empty()) {
        EXPECT_THAT(d.err.Text(), StartsWith(c.wantErr));
        EXPECT_EQ(d.conn, nullptr);
        co_return;
      }
      EXPECT_FALSE(d.err) << d.err;
      if (!d.conn) co_return;
      std::uint8_t buf[4];
      auto r = co_await d.conn->Read(buf);
      EXPECT_EQ(r.n, 1u) << r.err;
      d.conn->Close();
    });
    json connect;
    for (const auto& e : peer.All()) {
      if (e["event"] == "connect") connect = e;
    }
    if (!c.wantErr.empty()) {
      if (c.wantErr.find("invalid") != std::string::npos) {
        EXPECT_EQ(connect, nullptr) << "nothing reached the peer";
      }
      continue;
    }
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect["path"], c.path.empty() ? "/api/v1/rpc/message" : c.path);
    EXPECT_EQ(connect["host"], fill(c.wantHost.get<std::string>()));
    EXPECT_EQ(connect["sni"], c.wantSni);
  }
}

// Without ws_ip a name is looked up by the process's resolver (here one that answers loopback),
// and the connection to its address still carries the name.
TEST_F(WSTransportTest, ANameIsLookedUpByTheProcessResolver) {
  std::mutex mu;
  std::vector<std::string> asked;
  resolve::Default().SetLookup([&](const std::string& host) {
    std::lock_guard lock(mu);
    asked.push_back(host);
    return resolve::Loopback(host);
  });
  auto peer = startPeer(json::array({json::array({{{"send", 1}}})}), true);
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto d = co_await ws::WSTransport(options(true)).Dial({}, "srv.test:" + std::to_string(peer.peer.port));
    EXPECT_FALSE(d.err) << d.err;
    if (!d.conn) co_return;
    std::uint8_t buf[4];
    auto r = co_await d.conn->Read(buf);
    EXPECT_EQ(r.n, 1u) << r.err;
    d.conn->Close();
  });
  resolve::Default().SetLookup({});
  EXPECT_EQ(asked, std::vector<std::string>{"srv.test"});
  auto connect = peer.WaitFor("connect");
  EXPECT_EQ(connect["host"], "srv.test:" + std::to_string(peer.peer.port));
  EXPECT_EQ(connect["sni"], "srv.test");
}

TEST_F(WSTransportTest, DeclinedHandshakeNamesTheStatus) {
  e2e::Peer plain({testpeer::Script("upgrade_peer.py"), "--answer", "200"});
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto d = co_await ws::WSTransport(options(false)).Dial({}, "127.0.0.1:" + std::to_string(plain.port));
    EXPECT_EQ(d.err.Text(), "WebSocket连接失败: bad handshake: server answered 200 OK");
  });
}

}  // namespace
