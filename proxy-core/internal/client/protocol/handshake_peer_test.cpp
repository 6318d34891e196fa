// The handshake, target record and enciphered stream against the independent test tunnel
// server (testing/tunnel_server.py), over the real TCP transport on loopback.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <peer_process.h>

#include "internal/client/protocol/handshake.h"
#include "internal/crypto/cipher_conn.h"
#include "internal/transport/tcp/tcp.h"
#include "internal/transport/testutil/testutil.h"

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using transport::testutil::Bytes;

// Takes the port from the next line the server prints, for example 40123 from a line containing
// "port": 40123. Returns 0 when there is no line or no match, which the caller's ASSERT_GT
// reports.
int ListeningPort(testpeer::PeerProcess& peer) {
  const auto line = peer.ReadLine();
  std::smatch m;
  // The match results point into *line, so line has to outlive the use of m[1] below.
  if (!line || !std::regex_search(*line, m, std::regex("\"port\": (\\d+)"))) return 0;
  return std::stoi(m[1]);
}

// Echoes every byte of one accepted connection until its end.
asio::awaitable<void> Echo(Tcp::acceptor& acc) {
  auto sock = co_await acc.async_accept(asio::use_awaitable);
  std::uint8_t buf[8192];
  for (;;) {
    boost::system::error_code ec;
    // redirect_error puts the end of the stream into ec instead of throwing, which makes it the
    // normal way out of the loop.
    auto n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(sock, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Each case starts its own server process, performs a real handshake and, if accepted, sends data
// from client to server to Echo and back through the cipher.
TEST(HandshakeWithTestServer, VerdictsAndEncipheredStream) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string err;
  };
  const Case cases[] = {
      {"accepted", {}, ""},
      {"accepted, extra members, verdict in single bytes", {"--verdict-extra", "--trickle"}, ""},
      {"wrong token", {"--token", "other"}, "认证失败: invalid token"},
      {"refused", {"--refuse", "节点维护中"}, "认证失败: 节点维护中"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/python3", testpeer::Script("tunnel_server.py"), "--token", "tok-123"};
    // Case flags follow the default token, so "--token other" takes over from tok-123 while the
    // client still presents tok-123.
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    testpeer::PeerProcess server(argv);
    const int port = ListeningPort(server);
    ASSERT_GT(port, 0) << c.name;

    transport::testutil::RunCoroutine([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Port 0 lets the system pick a free port; the request below reads it back through
      // local_endpoint().
      Tcp::acceptor target(ex, {asio::ip::make_address("127.0.0.1"), 0});
      // Echo holds target by reference, so the acceptor must stay alive while the accept is
      // pending.
      asio::co_spawn(ex, Echo(target), asio::detached);

      auto dial = co_await tcp::TCPTransport().Dial({}, "127.0.0.1:" + std::to_string(port));
      EXPECT_FALSE(dial.err) << dial.err;
      // ASSERT macros contain a plain return, which a coroutine cannot have; hence EXPECT followed
      // by an explicit co_return.
      if (!dial.conn) co_return;
      auto hs = co_await protocol::performHandshake(*dial.conn, "tok-123");
      EXPECT_EQ(hs.err.Text(), c.err) << c.name;
      if (!hs.cipher) {
        dial.conn->Close();
        // After a refusal nobody connects to Echo; closing the acceptor cancels its pending accept
        // so that it can end.
        target.close();
        co_return;
      }
      socks5::Request req{5, socks5::kCmdConnect, socks5::kAtypIPv4, "127.0.0.1",
                          target.local_endpoint().port()};
      // Must come before any stream byte, since the server needs the target to know where to
      // connect.
      EXPECT_FALSE(co_await protocol::sendTargetInfo(*dial.conn, req, *hs.cipher));

      auto conn = crypto::NewCipherConnWithThrottle(dial.conn, *hs.cipher, nullptr, nullptr);
      std::mt19937 rng(7);
      // 300,000 bytes exceed both the 8192-byte echo buffer and the 32768-byte read buffer, so the
      // stream crosses many reads and a slip in cipher position would show as a mismatch. The
      // fixed seed repeats the same bytes each run.
      Bytes sent(300000);
      for (auto& b : sent) b = static_cast<std::uint8_t>(rng());
      auto w = co_await conn->Write(sent);
      EXPECT_FALSE(w.err) << w.err;
      Bytes got;
      std::uint8_t buf[32768];
      while (got.size() < sent.size()) {
        auto r = co_await conn->Read(buf);
        // Appended before r.err is looked at, because a read may deliver its last bytes together
        // with an error.
        got.insert(got.end(), buf, buf + r.n);
        if (r.err) {
          ADD_FAILURE() << c.name << ": " << r.err;
          break;
        }
      }
      EXPECT_TRUE(got == sent) << c.name;
      conn->Close();
      target.close();
    });
  }
}

}  // namespace
