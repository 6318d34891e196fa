/*
 * Checks the packet formats and the DNS answer on plain byte strings, then the relay and the whole
 * association over real loopback sockets. The fixture runs an io_context on its own thread, while
 * the test thread plays the server and the local clients with blocking descriptors. Start is
 * posted to the io_context thread, and results come back through futures or an atomic flag.
 * Receive time-outs and bounded waits turn missing data into a failed check instead of a hang.
 */
#include "internal/client/socks5/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "internal/fakedns/dns_test_util.h"
#include "internal/transport/tcp/socket.h"

namespace socks5 {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Takes ints so that numbers and character literals can stand in one list; each is narrowed to a
// byte.
Bytes B(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Accepted inputs cover the three address types, rejected ones a bad header or a cut at different
// places. Port bytes 1, 0 must read as 256, which proves the big-endian order, and an IPv4-mapped
// IPv6 address must come out as plain 1.2.3.4.
TEST(UDPPacketTest, ParseClientDatagrams) {
  struct Case {
    const char* what;
    Bytes in;
    bool ok;
    std::string address;
    int port;
    std::string data;
  } cases[] = {
      {"ipv4", cat(B({0, 0, 0, 1, 192, 0, 2, 1, 0, 53}), text("q")), true, "192.0.2.1", 53, "q"},
      {"name", cat(B({0, 0, 0, 3, 4, 'a', '.', 'b', 'c', 1, 0}), text("xy")), true, "a.bc", 256, "xy"},
      {"ipv6", cat(cat(B({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8}), Bytes(11, 0)), B({1, 0, 80})),
       true, "2001:db8::1", 80, ""},
      {"mapped", cat(cat(B({0, 0, 0, 4}), Bytes(10, 0)), B({255, 255, 1, 2, 3, 4, 0, 9})), true,
       "1.2.3.4", 9, ""},
      {"frag 1", B({0, 0, 1, 1, 192, 0, 2, 1, 0, 53}), false, "", 0, ""},
      {"rsv", B({0, 1, 0, 1, 192, 0, 2, 1, 0, 53}), false, "", 0, ""},
      {"short", B({0, 0, 0, 1, 192}), false, "", 0, ""},
      {"no port", B({0, 0, 0, 1, 192, 0, 2, 1, 0}), false, "", 0, ""},
      {"name cut", B({0, 0, 0, 3, 9, 'a', 'b'}), false, "", 0, ""},
      {"atyp 2", B({0, 0, 0, 2, 1, 2, 3, 4, 0, 1}), false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto p = ParseSOCKS5UDPRequest(c.in);
    ASSERT_EQ(p.has_value(), c.ok) << c.what;
    if (!p) continue;
    EXPECT_EQ(p->Address, c.address) << c.what;
    EXPECT_EQ(p->Port, c.port) << c.what;
    EXPECT_EQ(std::string(p->Data.begin(), p->Data.end()), c.data) << c.what;
    EXPECT_EQ(p->Fragment, 0) << c.what;
  }
}

TEST(UDPPacketTest, TunnelPackets) {
  // The documented example: 12 payload bytes for 192.0.2.1 port 53.
  UDPPacket p;
  p.AddressType = kAtypIPv4;
  p.Address = "192.0.2.1";
  p.Port = 53;
  // Held in a variable because Data is only a view; it must live until the encoder has copied it.
  Bytes payload = text("twelve bytes");
  p.Data = payload;
  auto enc = EncodeUDPOverTCPPacket(p);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, cat(B({1, 0, 1, 0xC0, 0, 2, 1, 0, 0x35}), payload));
  // Type and fragment 2, address type 1, address 4, port 2 and payload 12 make 21 bytes, 0x15.
  EXPECT_EQ(enc->size(), 0x15u);

  struct Case {
    const char* what;
    Bytes in;
    bool ok;
    int frag;
  } cases[] = {
      {"frag kept", cat(B({1, 3, 1, 10, 0, 0, 1, 0, 7}), text("hi")), true, 3},
      {"type 2", B({2, 0, 1, 10, 0, 0, 1, 0, 7}), false, 0},
      {"short", B({1, 0, 1}), false, 0},
      {"no port", B({1, 0, 1, 10, 0, 0, 1, 0}), false, 0},
      {"name", B({1, 0, 3, 1, 'x', 0, 7}), true, 0},
  };
  for (const auto& c : cases) {
    auto q = ParseUDPOverTCPPacket(c.in);
    ASSERT_EQ(q.has_value(), c.ok) << c.what;
    if (q) {
      EXPECT_EQ(q->Fragment, c.frag) << c.what;
    }
  }
  // Kept in a variable too, since the parsed packet points into it. The datagram loses the type
  // byte, gains two zero bytes and keeps fragment 3.
  Bytes raw = cat(B({1, 3, 1, 10, 0, 0, 1, 0, 7}), text("hi"));
  auto q = ParseUDPOverTCPPacket(raw);
  EXPECT_EQ(*EncodeSOCKS5UDPResponse(*q), cat(B({0, 0, 3, 1, 10, 0, 0, 1, 0, 7}), text("hi")));

  UDPPacket bad;
  bad.AddressType = kAtypIPv4;
  bad.Address = "not-an-ip";
  EXPECT_FALSE(EncodeUDPOverTCPPacket(bad));
  bad.AddressType = kAtypDomain;
  // One byte more than a one-byte length field can express, so the encoder must refuse it.
  bad.Address = std::string(256, 'a');
  EXPECT_FALSE(EncodeUDPOverTCPPacket(bad));
}

// A provider with fixed answers, so these tests do not depend on the real service.
struct FixedDNS : fakedns::FakeDNSProvider {
  bool v6 = true;
  std::optional<fakedns::IP> Allocate(const std::string& d) override {
    // Recorded so that a test can see which form of the name reaches the provider.
    names.push_back(d);
    return fakedns::IP{198, 18, 0, 9};
  }
  std::optional<fakedns::IP> AllocateV6(const std::string&) override {
    return fakedns::ParseIP("fc00::9");
  }
  std::optional<std::string> GetDomain(const fakedns::IP&) override { return std::nullopt; }
  bool IsFakeIP(const fakedns::IP&) override { return false; }
  bool SupportsIPv6() override { return v6; }
  std::vector<std::string> names;
};

// Each expected answer is written as name:type:address. The names read back end in a dot even
// where the question was given without one. An MX question, or AAAA without IPv6, must give an
// empty answer list with response code 0, not a missing reply.
TEST(LocalDNSTest, AnswersWithFixedRules) {
  namespace tu = fakedns::testutil;
  struct Case {
    const char* what;
    bool v6;
    std::vector<tu::Q> qs;
    std::vector<std::string> answers;
  } cases[] = {
      {"a", true, {{"x.test.", 1}}, {"x.test.:1:198.18.0.9"}},
      {"aaaa", true, {{"x.test", 28}}, {"x.test.:28:fc00::9"}},
      {"aaaa without v6", false, {{"x.test", 28}}, {}},
      {"mx", true, {{"x.test", 15}}, {}},
      {"two", true, {{"a.test", 1}, {"b.test", 28}}, {"a.test.:1:198.18.0.9", "b.test.:28:fc00::9"}},
  };
  for (const auto& c : cases) {
    FixedDNS dns;
    dns.v6 = c.v6;
    auto out = LocalDNSAnswer(dns, tu::query(0x1234, 0x0100, c.qs));
    ASSERT_TRUE(out) << c.what;
    auto r = tu::readReply(*out);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->rcode, 0u) << c.what;
    // In a DNS header 0x8580 means response, authoritative, recursion desired and recursion
    // available.
    EXPECT_EQ(r->flags, 0x8580u) << c.what;
    std::vector<std::string> got;
    for (const auto& a : r->answers) {
      EXPECT_EQ(a.ttl, 3600u);
      got.push_back(a.name + ":" + std::to_string(a.type) + ":" + fakedns::IPString(a.rdata));
    }
    EXPECT_EQ(got, c.answers) << c.what;
  }
  FixedDNS dns;
  LocalDNSAnswer(dns, tu::query(1, 0x0100, {{"dot.test.", 1}}));
  EXPECT_EQ(dns.names, std::vector<std::string>{"dot.test"});
  // Three bytes are shorter than the 12-byte DNS header, so there is no message to answer.
  EXPECT_FALSE(LocalDNSAnswer(dns, Bytes{1, 2, 3}));
}

// Opens a client socket on a port chosen by the system, so each call is a distinct sender to the
// relay. A receive gives up after five seconds. The caller closes the descriptor.
int udpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The relay on a real loopback TCP connection whose far end (the "server") the test drives
// with raw bytes, and local UDP clients as plain sockets.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread can start before there is anything to do, because work_ keeps run() from
    // returning.
    thread_ = std::thread([this] { io_.run(); });
    auto [conn, peer] = tcpPair();
    tunnel_ = conn;
    peer_ = peer;
    relay_ = std::make_shared<UDPRelay>(io_.get_executor(), tunnel_, dns_);
    std::promise<errs::Error> started;
    // Start runs on the io_context thread, like the loops it spawns. Waiting for the future below
    // keeps the captured local promise alive and makes ip_ and port_ ready for the tests.
    asio::post(io_, [&] {
      started.set_value(relay_->Start("127.0.0.1:0", [this] { ended_ = true; }, ip_, port_));
    });
    ASSERT_FALSE(started.get_future().get());
  }
  void TearDown() override {
    // Closing the relay lets its loops finish, and releasing work_ then lets run() return. The
    // join must come last, before the members the thread uses are destroyed.
    relay_->Close();
    relay_.reset();
    tunnel_.reset();
    ::close(peer_);
    work_.reset();
    thread_.join();
  }

  // A connected pair: a Connection on io_ and the raw descriptor of its peer.
  std::pair<std::shared_ptr<transport::Connection>, int> tcpPair(
      tcp::ConnectionTimeouts timeouts = {}) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose; getsockname below tells which port to connect to.
    sockaddr_in a = loopback(0);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    asio::ip::tcp::socket s(io_);
    // A blocking connect completes through the listen backlog before accept is called, so one
    // thread can make both ends.
    s.connect({asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port)});
    int peer = ::accept(lfd, nullptr, nullptr);
    ::close(lfd);
    timeval tv{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return {tcp::NewConnection(std::move(s), timeouts), peer};
  }

  // Loops because TCP may deliver the bytes in pieces. A closed connection or a time-out gives a
  // short result, which then fails the comparison with the expected bytes.
  Bytes readPeer(std::size_t n) {
    Bytes b(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(peer_, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    b.resize(got);
    return b;
  }
  void writePeer(const Bytes& b) { ::send(peer_, b.data(), b.size(), MSG_NOSIGNAL); }
  void sendTo(int fd, const Bytes& b) {
    auto a = loopback(port_);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  Bytes recvFrom(int fd) {
    // Larger than any UDP payload, so a datagram is not cut. A time-out gives an empty result.
    Bytes b(70000);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
  bool waitEnded() {
    // Waits at most 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended_;
  }

  asio::io_context io_;
  // Built from io_, so it must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<FixedDNS> dns_ = std::make_shared<FixedDNS>();
  std::shared_ptr<transport::Connection> tunnel_;
  int peer_ = -1;
  std::shared_ptr<UDPRelay> relay_;
  std::string ip_;
  std::uint16_t port_ = 0;
  // Atomic because the callback sets it on the io_context thread while the test thread polls it.
  std::atomic<bool> ended_{false};
};

TEST_F(RelayTest, CarriesDatagramsBothWays) {
  EXPECT_EQ(ip_, "127.0.0.1");
  int a = udpSocket(), b = udpSocket();
  sendTo(a, cat(B({0, 0, 0, 1, 192, 0, 2, 1, 0, 7}), text("hello")));
  // The prefix counts 2 + 1 + 4 + 2 header bytes and 5 of "hello", 14 in all. Seeing the frame
  // also proves that the relay has recorded this sender, which the later check of both clients
  // relies on.
  EXPECT_EQ(readPeer(4 + 14), cat(B({0, 0, 0, 14, 1, 0, 1, 192, 0, 2, 1, 0, 7}), text("hello")));
  sendTo(b, cat(B({0, 0, 0, 3, 1, 'h', 0, 9}), text("x")));
  EXPECT_EQ(readPeer(4 + 8), cat(B({0, 0, 0, 8, 1, 0, 3, 1, 'h', 0, 9}), text("x")));
  // Dropped on the way in: a fragment, and a DNS query (answered locally instead).
  sendTo(a, B({0, 0, 1, 1, 192, 0, 2, 1, 0, 7, 'f'}));
  namespace tu = fakedns::testutil;
  sendTo(a, cat(B({0, 0, 0, 1, 192, 0, 2, 53, 0, 53}), tu::query(9, 0x0100, {{"q.test", 1}})));
  Bytes dnsReply = recvFrom(a);
  ASSERT_GT(dnsReply.size(), 10u);
  // The header is 3 + 1 + 4 + 2 = 10 bytes and names the queried server, although the answer was
  // made locally.
  EXPECT_EQ(Bytes(dnsReply.begin(), dnsReply.begin() + 10), B({0, 0, 0, 1, 192, 0, 2, 53, 0, 53}));
  auto r = tu::readReply(Bytes(dnsReply.begin() + 10, dnsReply.end()));
  ASSERT_TRUE(r);
  EXPECT_EQ(fakedns::IPString(r->answers.at(0).rdata), "198.18.0.9");
  sendTo(a, cat(B({0, 0, 0, 1, 192, 0, 2, 1, 0, 7}), text("next")));
  // The next bytes the server sees are those of "next", so neither the fragment nor the DNS query
  // went into the tunnel.
  EXPECT_EQ(readPeer(4 + 13), cat(B({0, 0, 0, 13, 1, 0, 1, 192, 0, 2, 1, 0, 7}), text("next")));

  // From the tunnel, split across writes, to every local sender; type 2 dropped.
  writePeer(B({0, 0, 0, 9, 2, 0, 1, 10, 0, 0, 1, 0, 7}));
  Bytes back = cat(B({0, 0, 0, 13, 1, 3, 1, 10, 0, 0, 1, 0, 7}), text("pong"));
  // Six bytes are the prefix and the first two bytes of the packet, so the relay has to wait in
  // the middle of a packet. The pause makes it likely that the halves arrive separately.
  writePeer(Bytes(back.begin(), back.begin() + 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writePeer(Bytes(back.begin() + 6, back.end()));
  Bytes want = cat(B({0, 0, 3, 1, 10, 0, 0, 1, 0, 7}), text("pong"));
  // The first datagram to arrive is already "pong", so the type 2 packet was skipped without
  // ending the relay. Both senders get the same bytes, with fragment 3 kept.
  EXPECT_EQ(recvFrom(a), want);
  EXPECT_EQ(recvFrom(b), want);
  EXPECT_FALSE(ended_);
  ::close(a);
  ::close(b);
}

TEST_F(RelayTest, OversizedLengthEndsAssociation) {
  // One more than the largest accepted length, 65,535.
  writePeer(B({0, 1, 0, 0}));  // 65,536
  EXPECT_TRUE(waitEnded());
  EXPECT_TRUE(readPeer(1).empty());  // the relay closed the tunnel
}

TEST_F(RelayTest, TunnelEndEndsAssociation) {
  // The prefix promises 20 bytes but two follow. The shutdown ends only the sending side, so the
  // descriptor stays open for TearDown.
  writePeer(B({0, 0, 0, 20, 1, 0}));  // end of stream in the middle of a packet
  ::shutdown(peer_, SHUT_WR);
  EXPECT_TRUE(waitEnded());
}

// A tunnel with a read time-out: quiet between packets is fine, a stall inside one is not.
TEST_F(RelayTest, ReadTimeoutOnlyEndsInsideAPacket) {
  // A second tunnel with a 50 ms read time-out; the fixture's own relay keeps running beside it.
  auto [tunnel, peer] = tcpPair({.read = std::chrono::milliseconds(50)});
  std::atomic<bool> ended{false};
  auto relay = std::make_shared<UDPRelay>(io_.get_executor(), tunnel, dns_);
  std::string ip;
  std::uint16_t port = 0;
  std::promise<errs::Error> started;
  asio::post(io_, [&] { started.set_value(relay->Start("127.0.0.1:0", [&] { ended = true; }, ip, port)); });
  ASSERT_FALSE(started.get_future().get());
  // Long enough for several 50 ms time-outs, each with no byte of a prefix read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ended);
  ::send(peer, "\0\0", 2, MSG_NOSIGNAL);  // half a length prefix, then nothing
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
  relay->Close();
  ::close(peer);
}

// The association as the SOCKS5 handler runs it, on a control connection.
class AssociateTest : public RelayTest {};

TEST_F(AssociateTest, RepliesAndEndsWithEitherSide) {
  // The first pass ends the association from the client's side, the second from the tunnel's, each
  // with new connections.
  for (bool tunnelEnds : {false, true}) {
    auto [control, clientFd] = tcpPair();
    auto [tunnel, serverFd] = tcpPair();
    Request req{kVersion, kCmdUdpAssociate, kAtypIPv4, "0.0.0.0", 0};
    auto done = asio::co_spawn(
        io_,
        HandleUDPAssociate(
            control, req,
            [tunnel](const Request& r) -> asio::awaitable<transport::DialResult> {
              EXPECT_EQ(r.Command, kCmdUdpAssociate);
              co_return transport::DialResult{tunnel, {}};
            },
            dns_),
        asio::use_future);
    Bytes reply(10);
    // An IPv4 reply has 4 header bytes, 4 of address and 2 of port; MSG_WAITALL collects all ten.
    ASSERT_EQ(::recv(clientFd, reply.data(), 10, MSG_WAITALL), 10);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), B({5, 0, 0, 1, 127, 0, 0, 1}));
    std::uint16_t udpPort = static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);
    EXPECT_NE(udpPort, 0);
    // Silence on the control connection for over a second does not end it.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    if (tunnelEnds) {
      ::close(serverFd);
      char c;
      // Zero from recv means end of stream; a receive time-out would give -1 and fail the check.
      EXPECT_EQ(::recv(clientFd, &c, 1, 0), 0);  // the control connection was closed for us
    } else {
      ::shutdown(clientFd, SHUT_WR);
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Either way of ending counts as normal, so the result carries no error.
    EXPECT_FALSE(done.get());
    if (!tunnelEnds) {
      char c;
      EXPECT_EQ(::recv(serverFd, &c, 1, 0), 0);  // the tunnel was closed
      ::close(serverFd);
    }
    // HandleUDPAssociate leaves the control connection open when the client ends it, so the test
    // closes it.
    control->Close();
    ::close(clientFd);
  }
}

TEST_F(AssociateTest, FailedTunnelGetsRepOne) {
  auto [control, clientFd] = tcpPair();
  Request req{kVersion, kCmdUdpAssociate, kAtypIPv4, "192.0.2.1", 80};
  auto err = asio::co_spawn(
                 io_,
                 HandleUDPAssociate(
                     control, req,
                     [](const Request&) -> asio::awaitable<transport::DialResult> {
                       // The connection is null, so the handler must answer from the error alone,
                       // before it builds a relay.
                       co_return transport::DialResult{nullptr, errs::New("boom")};
                     },
                     dns_),
                 asio::use_future)
                 .get();
  EXPECT_EQ(err.Text(), "连接服务器失败: boom");
  Bytes reply(10);
  ASSERT_EQ(::recv(clientFd, reply.data(), 10, MSG_WAITALL), 10);
  // Reply code 1 is general failure, followed by the address and port of the request. The reply
  // was written before the future became ready, so it can be read afterwards.
  EXPECT_EQ(reply, B({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}));
  control->Close();
  ::close(clientFd);
}

}  // namespace
}  // namespace socks5
