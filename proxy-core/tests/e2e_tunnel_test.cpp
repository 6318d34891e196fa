// The real proxy-core binary end to end on loopback: control API, SOCKS5 through the tunnel to
// the independent test tunnel server, and on to a local HTTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "digest.h"
#include "tests/e2e_support.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;

const std::string kToken = "e2e-token-0123456789";

// One transport as the end-to-end tests run it: the tunnel server's front end and the client's
// configuration for it. A transport joins the suite with a row of kTransports.
struct TransportCase {
  std::string name;      // test name suffix
  std::string frontEnd;  // tunnel_server.py --transport
  std::string protocol;  // the configuration's protocol
  bool wsTls = false;
  std::string wsIp;
  std::string serverHost = "127.0.0.1";  // host of server_addr
  // What the front end must report of the opening: "event", and "host"/"sni" (with {port})
  // where the transport has them; null for none.
  json opening = nullptr;
  // How the tunnel server sends its frames: one byte per write (--trickle), length and payload
  // apart (--split-frames, two WebSocket messages), or whole (none: one message).
  std::vector<std::string> frames = {"--trickle"};
  // Run the test build of the core that pins the test certificate (the quic transport).
  bool pinnedCore = false;
};

void PrintTo(const TransportCase& t, std::ostream* os) { *os << t.name; }

const TransportCase kTcp{"tcp", "tcp", "tcp"};
// Dialled by IP literal: the fixed name goes out as SNI, and no application protocol is offered.
const TransportCase kQuic{"quic", "quic", "quic", false, "", "127.0.0.1",
                          {{"event", "client_hello"}, {"sni", ORV_PIN_NAME}, {"alpn", json::array()}},
                          {"--trickle"}, true};

// The tunnel server's arguments for a front end (the quic one runs the Go peer with the pinned key).
std::vector<std::string> tunnelArgs(const std::string& frontEnd, std::vector<std::string> more) {
  std::vector<std::string> args{testpeer::Script("tunnel_server.py"), "--token", kToken, "--transport", frontEnd,
                                "--quic-peer", ORV_QUIC_PEER, "--quic-cert", std::string(ORV_PIN_DIR) + "/pinned.pem",
                                "--quic-key", std::string(ORV_PIN_DIR) + "/pinned.key", "--kcp-peer", ORV_KCPPEER};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

const TransportCase kTransports[] = {
    kTcp,
    {"ws", "ws", "ws", false, "", "127.0.0.1", {{"event", "ws_connect"}, {"host", "127.0.0.1:{port}"}, {"sni", nullptr}},
     {"--split-frames"}},
    {"wss", "wss", "ws", true, "", "127.0.0.1", {{"event", "ws_connect"}, {"host", "127.0.0.1:{port}"}, {"sni", nullptr}},
     {}},
    // A name that no resolver knows: only the fixed address is ever dialled.
    {"wss_ws_ip", "wss", "ws", true, "127.0.0.1", "srv.test",
     {{"event", "ws_connect"}, {"host", "srv.test:{port}"}, {"sni", "srv.test"}}},
    {"h2c", "h2c", "h2c", false, "", "127.0.0.1", {{"event", "h2c_upgrade"}, {"host", "127.0.0.1"}}},
    {"kcp", "kcp", "kcp", false, "", "127.0.0.1", {{"event", "kcp_session"}}},
    kQuic,
};

class TunnelFixture : public e2e::CoreTest {
 protected:
  explicit TunnelFixture(TransportCase t)
      : transportCase(std::move(t)),
        tunnel([&] {
          std::vector<std::string> more{"--host", "peer.test=127.0.0.1", "--verdict-extra", "--certdir",
                                        dir.File("tunnel-ca"), "--cert-dns", "srv.test"};
          more.insert(more.end(), transportCase.frames.begin(), transportCase.frames.end());
          return tunnelArgs(transportCase.frontEnd, more);
        }()) {}

  void SetUp() override {
    ASSERT_GT(target.port, 0);
    ASSERT_GT(tunnel.port, 0);
    // The binary trusts the test CA through OpenSSL's default paths, as it trusts system roots.
    StartCore(transportCase.pinnedCore ? ORV_PINNED_CORE_BINARY : ORV_CORE_BINARY,
              {"SSL_CERT_FILE=" + dir.File("tunnel-ca/ca.pem")});
  }

  json Config(const std::string& serverAddr, const std::string& protocol) {
    return {{"config",
             {{"log_level", "debug"},
              {"client",
               {{"socks5_port", socksPort},
                {"server_addr", serverAddr},
                {"token", kToken},
                {"protocol", protocol},
                {"ws_tls", transportCase.wsTls},
                {"ws_ip", transportCase.wsIp},
                {"enable_udp", false},
                {"speed_limit", 0}}}}}};
  }

  void StartClient(const std::string& serverAddr, const std::string& protocol) {
    auto r = Api("POST", "client/start", Config(serverAddr, protocol));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    ASSERT_EQ(r.body["success"], true) << r.body.dump();
  }
  void StartClient() { StartClient(TunnelAddr(), transportCase.protocol); }

  // The binary's log once it holds `text`, or as it is after 10 s: the handler logs its error
  // just after closing the connection.
  std::string LogOnceItHas(const std::string& text) {
    std::string log;
    for (int i = 0; i < 100; ++i) {
      log = Log();
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return log;
  }

  std::string TunnelAddr() const { return transportCase.serverHost + ":" + std::to_string(tunnel.port); }
  std::string TargetUrl(const std::string& path) const {
    return "http://peer.test:" + std::to_string(target.port) + path;
  }

  // curl through the SOCKS5 port, host names resolved by the far end.
  e2e::RunResult CurlThrough(std::vector<std::string> args) {
    std::vector<std::string> argv = {e2e::kCurl, "-s", "-S", "-m", "60", "--socks5-hostname",
                                     "127.0.0.1:" + std::to_string(socksPort)};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::Run(argv, std::chrono::seconds(90));
  }

  // Opens a SOCKS5 connection and sends a CONNECT for peer.test:port; -1 when it cannot connect.
  int SendConnect(std::uint16_t port) {
    int fd = loopback::ConnectTo(static_cast<std::uint16_t>(socksPort));
    if (fd < 0) return -1;
    timeval tv{30, 0};  // an unreachable server costs three attempts and two pauses first
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    loopback::Bytes req = {5, 1, 0, 5, 1, 0, 3, 9, 'p', 'e', 'e', 'r', '.', 't', 'e', 's', 't',
                           std::uint8_t(port >> 8), std::uint8_t(port)};
    loopback::SendAll(fd, req);
    return fd;
  }

  // Sends a CONNECT for peer.test:port by hand and returns the reply bytes.
  loopback::Bytes RawConnect(std::uint16_t port) {
    int fd = SendConnect(port);
    if (fd < 0) return {};
    auto out = loopback::ReadToEnd(fd);
    ::close(fd);
    return out;
  }

  const TransportCase transportCase;
  e2e::Peer target{{testpeer::Script("http_target.py")}};
  e2e::Peer tunnel;
};

// Tests of the tunnel client as such, over the tcp transport.
class TunnelE2E : public TunnelFixture {
 protected:
  TunnelE2E() : TunnelFixture(kTcp) {}
};

// The tunnel's traffic over each transport.
class TunnelPerTransport : public TunnelFixture, public ::testing::WithParamInterface<TransportCase> {
 protected:
  TunnelPerTransport() : TunnelFixture(GetParam()) {}
};

TEST_P(TunnelPerTransport, PayloadsArriveIntactBothWays) {
  StartClient();
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    // Download: the server names the digest of what it sent.
    const std::string body = dir.File("down.bin"), head = dir.File("down.head");
    auto r = CurlThrough({"-o", body, "-D", head, TargetUrl("/bytes/" + std::to_string(size))});
    ASSERT_EQ(r.exitCode, 0);
    const std::string got = e2e::ReadFile(body);
    EXPECT_EQ(got.size(), size);
    EXPECT_THAT(e2e::ReadFile(head), HasSubstr("X-Content-Sha256: " + testpeer::Sha256Hex(got)));

    // Upload: the server answers the length and digest of what it received.
    std::string payload(size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(payload.data()), static_cast<int>(size));
    const std::string up = dir.File("up.bin");
    std::ofstream(up, std::ios::binary) << payload;
    r = CurlThrough({"--data-binary", "@" + up, "-H", "Content-Type: application/octet-stream", TargetUrl("/sha256")});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::to_string(size) + " " + testpeer::Sha256Hex(payload));
  }
  // The tunnel server saw well-formed records only, with the name unresolved, and each opening
  // named the server as the transport should.
  auto events = tunnel.Events();
  int targets = 0, openings = 0;
  const auto& want = transportCase.opening;
  auto withPort = [&](json v) {
    if (!v.is_string()) return v;
    std::string s = v;
    if (auto i = s.find("{port}"); i != std::string::npos) s.replace(i, 6, std::to_string(tunnel.port));
    return json(s);
  };
  for (const auto& e : events) {
    EXPECT_NE(e["event"], "violation") << e.dump();
    EXPECT_NE(e["event"], "ws_refused") << e.dump();
    if (e["event"] == "target") {
      ++targets;
      EXPECT_EQ(e["address"], "peer.test");
      EXPECT_EQ(e["port"], target.port);
      EXPECT_EQ(e["command"], 1);
    }
    if (!want.is_null() && e["event"] == want["event"]) {
      ++openings;
      for (const auto& [key, value] : want.items()) EXPECT_EQ(e[key], withPort(value)) << key;
    }
  }
  EXPECT_GT(targets, 0);
  if (!want.is_null()) {
    EXPECT_EQ(openings, targets);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelPerTransport, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return info.param.name; });

TEST_F(TunnelE2E, RefusalAndUnreachableServerGiveTheFailureReply) {
  e2e::Peer refusing{tunnelArgs("tcp", {"--refuse", "account suspended"})};
  const loopback::Bytes failure = {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, std::uint8_t(target.port >> 8),
                                   std::uint8_t(target.port)};
  const std::string closed = "127.0.0.1:" + std::to_string(loopback::ClosedPort());
  struct Case {
    std::string server, protocol, logged;  // logged: the error chain of the failed connection
  } cases[] = {
      {"127.0.0.1:" + std::to_string(refusing.port), "tcp",
       "[ERROR] 处理连接失败: 连接目标失败: 握手认证失败: 认证失败: account suspended"},
      {closed, "tcp", "[ERROR] 处理连接失败: 连接目标失败: 连接服务器失败: "},
      {TunnelAddr(), "xyz", "[ERROR] 处理连接失败: 连接目标失败: 连接服务器失败: 不支持的传输协议: xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.protocol);
    StartClient(c.server, c.protocol);
    EXPECT_EQ(RawConnect(static_cast<std::uint16_t>(target.port)), failure);
    ASSERT_EQ(Api("POST", "client/stop").body["success"], true);
    EXPECT_THAT(LogOnceItHas(c.logged), HasSubstr(c.logged));
  }
  // The refusal was the server's verdict, not a rejected handshake.
  auto events = refusing.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "handshake");
  EXPECT_EQ(events.front()["token_ok"], true);
}

TEST_F(TunnelE2E, StopAndRestart) {
  auto fetch = [&] {
    auto r = CurlThrough({"-o", "/dev/null", "-w", "%{http_code}", TargetUrl("/bytes/1000")});
    return r.exitCode == 0 ? r.out : "curl exit " + std::to_string(r.exitCode);
  };
  StartClient();
  EXPECT_EQ(fetch(), "200");
  ASSERT_EQ(Api("POST", "client/stop").body["success"], true);
  EXPECT_EQ(loopback::ConnectTo(static_cast<std::uint16_t>(socksPort)), -1) << "the SOCKS5 port is closed";
  StartClient();
  EXPECT_EQ(fetch(), "200");
  auto r = Api("POST", "client/restart");
  ASSERT_EQ(r.body["success"], true) << r.body.dump();
  EXPECT_EQ(fetch(), "200");
}

TEST_F(TunnelE2E, PingThroughTheRunningClient) {
  EXPECT_EQ(Api("POST", "client/ping", json{{"test_url", TargetUrl("/generate_204")}}).body["message"],
            "No Tavro client is running");
  StartClient();
  auto r = Api("POST", "client/ping", json{{"test_url", TargetUrl("/generate_204")}, {"timeout", 5}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["message"], "Ping completed");
  EXPECT_GE(r.body["data"]["delay_ms"].get<int>(), 0);
  EXPECT_EQ(r.body["data"]["socks5_port"], socksPort);
  EXPECT_EQ(r.body["data"]["server_addr"], TunnelAddr());

  struct Case {
    std::string url, wantSub;
  } failures[] = {
      {"ftp://peer.test/", "Ping failed: Head \"ftp://peer.test/\": unsupported protocol scheme \"ftp\""},
      {"http://peer.test:" + std::to_string(loopback::ClosedPort()) + "/", "Ping failed: Head \"http://peer.test:"},
  };
  for (const auto& c : failures) {
    r = Api("POST", "client/ping", json{{"test_url", c.url}, {"timeout", 5}});
    EXPECT_EQ(r.status, 500) << c.url;
    EXPECT_THAT(r.body["message"].get<std::string>(), HasSubstr(c.wantSub));
  }
}

// The quic transport through the test build of the core.
class QuicE2E : public TunnelFixture {
 protected:
  QuicE2E() : TunnelFixture(kQuic) {}
};

TEST_F(QuicE2E, RefusalGivesTheFailureReply) {
  e2e::Peer refusing{tunnelArgs("quic", {"--refuse", "account suspended"})};
  ASSERT_GT(refusing.port, 0);
  StartClient("127.0.0.1:" + std::to_string(refusing.port), "quic");
  const loopback::Bytes failure = {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, std::uint8_t(target.port >> 8),
                                   std::uint8_t(target.port)};
  EXPECT_EQ(RawConnect(static_cast<std::uint16_t>(target.port)), failure);
  const std::string logged = "[ERROR] 处理连接失败: 连接目标失败: 握手认证失败: 认证失败: account suspended";
  EXPECT_THAT(LogOnceItHas(logged), HasSubstr(logged));
}

// An upload whose local client closes right after its last write reaches a target that ended its
// own side at once, every byte of it: closing the tunnel connection must not cut off what is still
// unsent or unacknowledged.
TEST_F(QuicE2E, UploadClosedRightAfterItsLastWriteArrivesWhole) {
  e2e::Peer sink{{testpeer::Script("sink_target.py")}};
  ASSERT_GT(sink.port, 0);
  StartClient();
  std::string payload(std::size_t{5} << 20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(payload.data()), static_cast<int>(payload.size()));

  int fd = SendConnect(static_cast<std::uint16_t>(sink.port));
  ASSERT_GE(fd, 0);
  // The method reply and the CONNECT reply, read whole: unread bytes would make the close a reset.
  const auto reply = loopback::ReadN(fd, 12);
  ASSERT_EQ(reply.size(), 12u);
  ASSERT_EQ(reply[3], 0) << "CONNECT refused";
  ASSERT_TRUE(loopback::SendAll(fd, payload));
  ::close(fd);

  nlohmann::json received;
  for (int i = 0; i < 100 && received.is_null(); ++i) {
    for (auto& e : sink.Events()) {
      if (e["event"] == "received") received = e;
    }
  }
  ASSERT_FALSE(received.is_null()) << "the sink saw no end of the upload";
  EXPECT_EQ(received["bytes"], payload.size());
  EXPECT_EQ(received["sha256"], testpeer::Sha256Hex(payload));
}

}  // namespace
