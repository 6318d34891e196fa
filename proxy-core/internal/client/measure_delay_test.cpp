/*
 * Runs the latency probe against small loopback servers and checks the bytes it sends and the
 * error texts it returns. measure() gives each probe a fresh io_context and blocks until the
 * result is there. The servers work meanwhile, so what their handlers record is shared with the
 * test under a mutex. The name probe.test is used only together with a proxy URL, so no test
 * depends on a name lookup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <mutex>

#include "internal/client/client.h"
#include "tests/loopback.h"

namespace {

using ::testing::HasSubstr;
using loopback::Bytes;

// io.run() returns once the probe has ended and its timer wait is gone, so the future is ready by
// then.
client::Delay measure(std::int64_t timeout, std::string url, std::string proxy) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, client::MeasureDelay(timeout, std::move(url), std::move(proxy)),
                                 boost::asio::use_future);
  io.run();
  return f.get();
}

// Reads one request head and answers with `status` and no body; remembers the head.
struct HttpPeer {
  // Reads byte by byte to stop exactly at the blank line. The answer promises 12 bytes of body and
  // sends none, as HEAD allows; a probe that waited for them would not finish normally.
  explicit HttpPeer(std::string status)
      : server([this, status](int fd) {
          std::string head;
          char ch;
          while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head += ch;
          {
            std::lock_guard lk(mu);
            heads.push_back(head);
          }
          loopback::SendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: 12\r\n\r\n");
        }) {}
  // Returns a copy, so the caller can use it after the lock is released.
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu);
    return heads;
  }
  std::mutex mu;
  std::vector<std::string> heads;
  // Declared last, so it is built after the mutex and the list its handler uses, and destroyed
  // before them.
  loopback::PeerServer server;
};

TEST(MeasureDelay, AnyAnswerIsADelay) {
  // Error statuses count as well: any answer shows that the address was reached. The request must
  // keep the query and drop the fragment.
  for (const char* status : {"204 No Content", "404 Not Found", "500 Internal Server Error"}) {
    HttpPeer peer(status);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.server.port()) + "/generate_204?x=1#frag";
    auto d = measure(5, url, "");
    EXPECT_FALSE(d.error) << d.error;
    EXPECT_GE(d.ms, 0);
    ASSERT_EQ(peer.Heads().size(), 1u);
    EXPECT_THAT(peer.Heads()[0], ::testing::StartsWith("HEAD /generate_204?x=1 HTTP/1.1\r\n"));
    EXPECT_THAT(peer.Heads()[0], HasSubstr("Host: 127.0.0.1:" + std::to_string(peer.server.port()) + "\r\n"));
  }
}

// Time-outs far beyond the clock's range wait, rather than expire at once.
TEST(MeasureDelay, HugeTimeoutsStillWait) {
  // Even the smallest, ten thousand million seconds, is about 317 years, while 64 bits of
  // nanoseconds hold about 292.
  for (std::int64_t timeout : {INT64_MAX, INT64_MAX / 1000, std::int64_t{10'000'000'000}}) {
    HttpPeer peer("204 No Content");
    auto d = measure(timeout, "http://127.0.0.1:" + std::to_string(peer.server.port()) + "/", "");
    EXPECT_FALSE(d.error) << timeout << ": " << d.error;
  }
}

// Only web addresses are fetched; nothing is dialled for anything else.
TEST(MeasureDelay, RefusesWhatIsNotAWebAddress) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ftp://127.0.0.1/x", "Head \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "Head \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"gopher://127.0.0.1:70/", "Head \"gopher://127.0.0.1:70/\": unsupported protocol scheme \"gopher\""},
      {"127.0.0.1/generate_204", "Head \"127.0.0.1/generate_204\": unsupported protocol scheme \"\""},
      {"http:///x", "Head \"http:///x\": no Host in request URL"},
      {"http://127.0.0.1:99999/", "Head \"http://127.0.0.1:99999/\": invalid port \":99999\" after host"},
      {"http://127.0.0.1:8x/", "Head \"http://127.0.0.1:8x/\": invalid port \":8x\" after host"},
  };
  // The whole text is compared, since refusals made before any connection contain nothing that
  // varies by run.
  for (const auto& c : cases) {
    auto d = measure(5, c.url, "");
    EXPECT_EQ(d.error.Text(), c.want);
  }
}

TEST(MeasureDelay, FailuresAreErrors) {
  // Reads what the probe sends and never answers, so only the time-out can end that case.
  loopback::PeerServer mute([](int fd) { loopback::ReadToEnd(fd); });
  const std::string closed = std::to_string(loopback::ClosedPort());
  // Only part of the text is compared, because some messages contain a port chosen at run time.
  struct Case {
    std::string url, proxy, wantSub;
  } cases[] = {
      {"http://127.0.0.1:" + closed + "/", "", "connect: Connection refused"},
      {"http://127.0.0.1:" + std::to_string(mute.port()) + "/", "",
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"http://probe.test/", "socks5://127.0.0.1:" + closed, "Head \"http://probe.test/\": dial tcp 127.0.0.1:"},
      {"http://probe.test/", "http://127.0.0.1:1", "unsupported proxy scheme \"http\""},
  };
  for (const auto& c : cases) {
    // One second keeps the silent server's case short.
    auto d = measure(1, c.url, c.proxy);
    EXPECT_THAT(d.error.Text(), HasSubstr(c.wantSub)) << c.url;
  }
}

// Through a SOCKS5 proxy the host name goes to the proxy unresolved. The fake proxy here
// answers the HTTP request itself once the CONNECT is accepted, or refuses it with REP 1.
TEST(MeasureDelay, ThroughSocks5) {
  // REP 0 accepts the CONNECT and lets the HTTP request follow; REP 1 must end the probe with an
  // error.
  for (std::uint8_t rep : {0, 1}) {
    std::mutex mu;
    Bytes request;
    loopback::PeerServer proxy([&](int fd) {
      Bytes greet = loopback::ReadN(fd, 3);
      loopback::SendAll(fd, Bytes{5, 0});
      // The four fixed bytes and the length of the name, which tells how much is left: for
      // probe.test 10 letters and 2 port bytes.
      Bytes head = loopback::ReadN(fd, 5);
      // After a short read there is no length byte to use, so nothing more is read.
      Bytes rest = loopback::ReadN(fd, head.size() == 5 ? head[4] + 2 : 0);
      {
        std::lock_guard lk(mu);
        request = greet;
        request.insert(request.end(), head.begin(), head.end());
        request.insert(request.end(), rest.begin(), rest.end());
      }
      loopback::SendAll(fd, Bytes{5, rep, 0, 1, 0, 0, 0, 0, 0, 0});
      if (rep != 0) return;
      std::string h;
      char ch;
      while (h.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) h += ch;
      loopback::SendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    });
    auto d = measure(5, "http://probe.test:8080/generate_204", "socks5://127.0.0.1:" + std::to_string(proxy.port()));
    std::lock_guard lk(mu);
    // Greeting and request in one: address type 3 with the name's length 10 shows the name went
    // unresolved, and 0x1F 0x90 is 31 * 256 + 144 = 8080.
    EXPECT_EQ(request, (Bytes{5, 1, 0, 5, 1, 0, 3, 10, 'p', 'r', 'o', 'b', 'e', '.', 't', 'e', 's', 't', 0x1F, 0x90}));
    if (rep == 0) {
      EXPECT_FALSE(d.error) << d.error;
    } else {
      EXPECT_EQ(d.error.Text(), "Head \"http://probe.test:8080/generate_204\": socks connect tcp 127.0.0.1:" +
                                    std::to_string(proxy.port()) +
                                    "->probe.test:8080: unknown error general SOCKS server failure");
    }
  }
}

}  // namespace
