// The real binary end to end on loopback for fake-address DNS, routing, UDP associations and
// the speed limit: dig against the DNS server on 127.0.0.1:5356, curl and hand-written SOCKS5
// through the local port, the independent test tunnel server behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e_support.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using loopback::Bytes;

const std::string kDig = "/usr/bin/dig";
const std::string kToken = "dns-routing-token-42";

// A UDP echo server on 127.0.0.1: every datagram goes back to its sender, prefixed "echo:".
struct UdpEcho {
  UdpEcho() {
    fd = loopback::BindLoopback(port, SOCK_DGRAM);
    thread = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // After shutdown a UDP recvfrom returns 0 rather than failing.
        if (n < 0 || stopping.load()) return;
        std::string out = "echo:" + std::string(buf, static_cast<std::size_t>(n));
        ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    // Close only after the thread is gone, so it never reads a closed (or reused) descriptor.
    stopping = true;
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
  std::atomic<bool> stopping{false};
  int fd;
  std::uint16_t port;
  std::thread thread;
};

class DnsRoutingE2E : public e2e::CoreTest {
 protected:
  void SetUp() override {
    ASSERT_GT(target.port, 0);
    ASSERT_GT(tunnel.port, 0);
    StartCore(ORV_CORE_BINARY);
  }

  void StartClient(json client) {
    client["socks5_port"] = socksPort;
    client["server_addr"] = "127.0.0.1:" + std::to_string(tunnel.port);
    client["token"] = kToken;
    client["protocol"] = "tcp";
    auto r = Api("POST", "client/start", json{{"config", {{"log_level", "debug"}, {"client", client}}}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    ASSERT_EQ(r.body["success"], true) << r.body.dump();
  }

  // dig's answer section for one query, "+short" form.
  std::string Dig(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kDig, "@127.0.0.1", "-p", "5356", "+tries=1", "+time=3", "+short"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = e2e::Run(argv, std::chrono::seconds(20));
    return r.out;
  }
  std::string DigStatus(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kDig, "@127.0.0.1", "-p", "5356", "+tries=1", "+time=3"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = e2e::Run(argv, std::chrono::seconds(20)).out;
    auto p = out.find("status: ");
    return p == std::string::npos ? out : out.substr(p + 8, out.find(',', p) - p - 8);
  }

  e2e::RunResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {e2e::kCurl, "-s", "-S", "-m", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::Run(argv, std::chrono::seconds(90));
  }
  std::string Socks() const { return "127.0.0.1:" + std::to_string(socksPort); }

  // A CONNECT by hand to a name; the 10-byte reply (or less when the connection ends first).
  Bytes RawConnectName(const std::string& name, std::uint16_t port) {
    int fd = loopback::ConnectTo(static_cast<std::uint16_t>(socksPort));
    if (fd < 0) return {};
    Bytes req = {5, 1, 0, 5, 1, 0, 3, static_cast<std::uint8_t>(name.size())};
    req.insert(req.end(), name.begin(), name.end());
    req.push_back(static_cast<std::uint8_t>(port >> 8));
    req.push_back(static_cast<std::uint8_t>(port));
    loopback::SendAll(fd, req);
    Bytes method = loopback::ReadN(fd, 2);
    Bytes reply = loopback::ReadN(fd, 10);
    ::close(fd);
    return reply;
  }

  e2e::Peer target{{testpeer::Script("http_target.py")}};
  e2e::Peer tunnel{{testpeer::Script("tunnel_server.py"), "--token", kToken, "--host", "app.test=127.0.0.1",
                       "--host", "localhost=127.0.0.1"}};
};

TEST_F(DnsRoutingE2E, FakeAddressesReachTheTunnelAsNames) {
  StartClient({{"fakedns", true}});
  const std::string a = Dig({"app.test", "A"});
  EXPECT_THAT(a, HasSubstr("198.18."));
  const std::string ip = a.substr(0, a.find('\n'));
  EXPECT_EQ(Dig({"app.test.", "A"}), a) << "same address with or without the final dot";
  EXPECT_THAT(Dig({"app.test", "AAAA"}), HasSubstr("fc00::"));
  EXPECT_EQ(Dig({"-x", ip}), "app.test.\n");
  EXPECT_EQ(DigStatus({"-x", "198.18.250.250"}), "NXDOMAIN");
  EXPECT_EQ(DigStatus({"app.test", "MX"}), "NXDOMAIN");

  // curl --socks5 sends the fake address itself; the tunnel gets the name back.
  auto r = Curl({"--socks5", Socks(), "-o", "/dev/null", "-w", "%{http_code}",
                 "http://" + ip + ":" + std::to_string(target.port) + "/bytes/1000"});
  EXPECT_EQ(r.out, "200");
  bool sawName = false;
  for (const auto& e : tunnel.Events()) {
    EXPECT_NE(e["event"], "violation") << e.dump();
    if (e["event"] == "target") {
      EXPECT_EQ(e["address"], "app.test");
      sawName = true;
    }
  }
  EXPECT_TRUE(sawName);
}

TEST_F(DnsRoutingE2E, RulesSendDirectOrBlock) {
  StartClient({{"fakedns", false},
               {"routing",
                {{"builtin_mode", false},
                 {"rules", json::array({{{"type", "domain"}, {"match", "*.blocked.test"}, {"action", "block"}},
                                        {{"type", "ip"}, {"match", "127.0.0.0/8"}, {"action", "direct"}},
                                        // a name is decided on the lookup pool; localhost is
                                        // answered from the hosts file, no query leaves
                                        {{"type", "geoip"}, {"match", "cn"}, {"action", "block"}}})}}}});
  // Direct: the local server is reached without any tunnel session.
  auto r = Curl({"--socks5", Socks(), "-o", "/dev/null", "-w", "%{http_code}",
                 "http://127.0.0.1:" + std::to_string(target.port) + "/generate_204"});
  EXPECT_EQ(r.out, "204");
  // Block: REP 1 with the requested port, no tunnel session either.
  EXPECT_EQ(RawConnectName("www.blocked.test", 8080), (Bytes{5, 1, 0, 1, 0, 0, 0, 0, 0x1f, 0x90}));
  // Anything else goes through the tunnel (the default action).
  EXPECT_EQ(RawConnectName("localhost", static_cast<std::uint16_t>(target.port)),
            (Bytes{5, 0, 0, 1, 0, 0, 0, 0, std::uint8_t(target.port >> 8), std::uint8_t(target.port)}));
  std::vector<std::string> targets;
  for (const auto& e : tunnel.Events()) {
    if (e["event"] == "target") targets.push_back(e["address"]);
  }
  EXPECT_EQ(targets, std::vector<std::string>{"localhost"});
}

TEST_F(DnsRoutingE2E, UdpAssociationThroughTheTunnel) {
  UdpEcho echo;
  StartClient({{"enable_udp", true}});  // fake DNS with the defaults
  int control = loopback::ConnectTo(static_cast<std::uint16_t>(socksPort));
  ASSERT_GE(control, 0);
  loopback::SendAll(control, Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(loopback::ReadN(control, 2), (Bytes{5, 0}));
  Bytes reply = loopback::ReadN(control, 10);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
  const std::uint16_t relayPort = static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);

  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  loopback::boundReads(udp);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relayPort);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const Bytes& b) {
    ::sendto(udp, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  };
  auto recv = [&] {
    Bytes b(4096);
    ssize_t n = ::recv(udp, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  };
  // To the echo server through the tunnel: the answer's header names the echo server.
  Bytes head = {0, 0, 0, 1, 127, 0, 0, 1, std::uint8_t(echo.port >> 8), std::uint8_t(echo.port)};
  Bytes dgram = head;
  for (char c : std::string("ping")) dgram.push_back(static_cast<std::uint8_t>(c));
  send(dgram);
  Bytes back = recv();
  Bytes want = head;
  for (char c : std::string("echo:ping")) want.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(back, want);

  // A DNS query to port 53 of any server is answered here, never in the tunnel.
  Bytes dns = {0, 0, 0, 1, 192, 0, 2, 53, 0, 53,
               0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'u', 'd', 'p', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  send(dns);
  Bytes answer = recv();
  ASSERT_GE(answer.size(), 10u + 12u + 14u + 16u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 10), (Bytes{0, 0, 0, 1, 192, 0, 2, 53, 0, 53}));
  EXPECT_EQ(answer[10], 0x12);
  EXPECT_EQ(answer[13] & 0x0f, 0);  // RCODE 0
  // The A record's address, at the end: 198.18.x.y.
  EXPECT_EQ(answer[answer.size() - 4], 198);
  EXPECT_EQ(answer[answer.size() - 3], 18);

  ::close(udp);
  ::close(control);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int ups = 0, closed = 0;
  for (const auto& e : tunnel.Events()) {
    EXPECT_NE(e["event"], "violation") << e.dump();
    if (e["event"] == "udp_up") {
      ++ups;
      EXPECT_EQ(e["port"], echo.port) << "the DNS query never entered the tunnel";
    }
    if (e["event"] == "closed" && e.value("udp", false)) ++closed;
  }
  EXPECT_EQ(ups, 1);
  EXPECT_EQ(closed, 1) << "closing the control connection ends the association";
}

// 8 Mbit/s is 1,048,576 B/s with a 512 KiB burst: 4 MiB take about 3.5 s. The bounds are wide:
// this checks that the limit holds, not how fast the machine is.
TEST_F(DnsRoutingE2E, SpeedLimitHoldsADownload) {
  StartClient({{"speed_limit", 8}, {"fakedns", false}});
  const auto start = std::chrono::steady_clock::now();
  auto r = Curl({"--socks5-hostname", Socks(), "-o", "/dev/null", "-w", "%{size_download}",
                 "http://app.test:" + std::to_string(target.port) + "/bytes/4194304"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.out, "4194304");
  std::cout << "4 MiB at 8 Mbit/s took " << seconds << " s\n";
  // A floor only: a loaded machine can make the download slower, never faster than the limit
  // allows (4.2 s at 8 Mbit/s; the limiter's first burst may run ahead of it).
  EXPECT_GT(seconds, 2.5);
}

TEST_F(DnsRoutingE2E, FakeDnsKeepsAnsweringDuringSpeedTests) {
  StartClient({});
  ASSERT_THAT(Dig({"before.test"}), HasSubstr("198.18."));
  std::thread batch([&] {
    json servers = json::array();
    for (int i = 0; i < 3; ++i) {
      servers.push_back({{"id", "s" + std::to_string(i)},
                         {"server_addr", "127.0.0.1:" + std::to_string(tunnel.port)},
                         {"token", kToken},
                         {"protocol", "tcp"}});
    }
    Api("POST", "speed/batch",
        json{{"servers", servers},
             {"test_url", "http://app.test:" + std::to_string(target.port) + "/generate_204"},
             {"timeout", 5}});
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(Dig({"during" + std::to_string(i) + ".test"}), HasSubstr("198.18.")) << i;
  }
  batch.join();
  EXPECT_THAT(Dig({"after.test"}), HasSubstr("198.18."));
}

}  // namespace
