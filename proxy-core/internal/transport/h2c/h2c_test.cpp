// The HTTP-upgrade transport against a raw upgrade server (testing/upgrade_peer.py) on loopback.
#include "internal/transport/h2c/h2c.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "internal/transport/testutil/testutil.h"
#include "tests/e2e_support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::StartsWith;
using transport::Clock;
using transport::testutil::B;
using transport::testutil::RunCoroutine;

// Each pair of digits makes one byte, so "4745" gives "GE"; an odd digit at the end is dropped.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The request heads the peer received.
std::vector<std::string> requests(e2e::Peer& p) {
  // Other kinds of event are skipped, so the result can be compared whole: an extra request shows
  // as an extra element.
  std::vector<std::string> out;
  for (const auto& e : p.Events()) {
    if (e["event"] == "request") out.push_back(unhex(e["hex"]));
  }
  return out;
}

// One row leaves the path to the constructor's default, the other sets it and uses an IPv6
// address, whose brackets must appear in Host.
TEST(H2CTransport, RequestBytesAndTheStreamAfterTheUpgrade) {
  struct Case {
    std::string listenHost, path, wantHost;
  } cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},
      {"::1", "/custom/p?x=1", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listenHost);
    e2e::Peer peer({testpeer::Script("upgrade_peer.py"), "--answer", "101+bytes", "--listen-host", c.listenHost});
    const std::string path = c.path.empty() ? "/api/v1/rpc/message" : c.path;
    RunCoroutine([&]() -> asio::awaitable<void> {
      auto t = c.path.empty() ? h2c::H2CTransport() : h2c::H2CTransport(c.path);
      // A short dial budget: the upgraded stream must outlive it.
      auto d = co_await t.Dial({Clock::now() + 500ms, ""}, transport::JoinHostPort(c.listenHost, std::to_string(peer.port)));
      EXPECT_FALSE(d.err) << d.err;
      // The failure is already recorded above; returning keeps the null connection from being
      // used. A plain co_return is needed, as gtest's ASSERT macros use return, which a coroutine
      // can't contain.
      if (!d.conn) co_return;
      // 800 ms runs past the 500 ms dial budget, so a deadline left on the connection would show
      // as an error in the write or read below.
      asio::steady_timer wait(co_await asio::this_coro::executor, 800ms);
      co_await wait.async_wait(asio::use_awaitable);
      auto w = co_await d.conn->Write(B("ping"));
      EXPECT_FALSE(w.err) << w.err;
      // The peer's "EXTRA" after the head is not delivered; the echo is.
      std::uint8_t buf[16];
      auto r = co_await d.conn->Read(buf);
      EXPECT_FALSE(r.err) << r.err;
      EXPECT_EQ(std::string(buf, buf + r.n), "ping");
      d.conn->Close();
    });
    // Compares every byte, including the blank HTTP2-Settings value and the closing empty line.
    EXPECT_EQ(requests(peer), std::vector<std::string>{"GET " + path + " HTTP/1.1\r\nHost: " + c.wantHost +
                                                       "\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                                                       "HTTP2-Settings: \r\n\r\n"});
  }
}

// Each row sets the peer's answer and the start of the error wanted. A row with a refused path
// still gets a peer that would answer 101, so only the path check can make it fail.
TEST(H2CTransport, FailuresCloseAndSayWhy) {
  struct Case {
    std::string answer, path;
    std::chrono::milliseconds budget;
    std::string want;  // prefix of the error
    bool timeout = false;
    // False for the refused paths, which Dial rejects before it opens a socket, and for the
    // "close" answer, where the peer reports no request.
    bool peerSawRequest = true;
  } cases[] = {
      {"200", "", 5s, "upgrade failed, status: 200 200 OK"},
      {"close", "", 5s, "failed to read upgrade response: ", false, false},
      {"garbage", "", 5s, "failed to read upgrade response: malformed HTTP response \"hello there\""},
      {"silent", "", 300ms, "failed to read upgrade response: i/o timeout", true},
      {"101", "/a b", 5s, "invalid request path \"/a b\"", false, false},
      {"101", "/a\r\nX: 1", 5s, "invalid request path \"/a\\r\\nX: 1\"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + " " + c.path);
    e2e::Peer peer({testpeer::Script("upgrade_peer.py"), "--answer", c.answer});
    RunCoroutine([&]() -> asio::awaitable<void> {
      auto t = c.path.empty() ? h2c::H2CTransport() : h2c::H2CTransport(c.path);
      auto d = co_await t.Dial({Clock::now() + c.budget, ""}, "127.0.0.1:" + std::to_string(peer.port));
      EXPECT_EQ(d.conn, nullptr);
      EXPECT_THAT(d.err.Text(), StartsWith(c.want));
      // The time-out must still be recognisable after Dial has wrapped it in its prefix, and other
      // failures must not pass for one.
      EXPECT_EQ(errs::IsTimeout(d.err), c.timeout) << d.err;
    });
    if (!c.peerSawRequest) {
      EXPECT_TRUE(requests(peer).empty());
    }
  }
  // Nothing listens here, so the failure comes from the connect step and carries that step's
  // prefix, not one of the upgrade's.
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto d = co_await h2c::H2CTransport().Dial({}, "127.0.0.1:" + std::to_string(loopback::ClosedPort()));
    EXPECT_THAT(d.err.Text(), StartsWith("failed to dial TCP: "));
  });
}

}  // namespace
