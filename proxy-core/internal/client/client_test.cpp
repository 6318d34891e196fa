#include "internal/client/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/loopback.h"

#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    t.join();
  }
};

config::Config onPort(std::int64_t port) {
  config::Config c;
  c.log_level = "error";
  c.client.socks5_port = port;
  c.client.server_addr = "127.0.0.1:9";
  c.client.protocol = "tcp";
  return c;
}

TEST(Client, ListensOnLoopbackUntilStopped) {
  IoThread loop;
  auto c = client::New(onPort(0), loop.io);
  EXPECT_EQ(c->ListenPort(), 0);
  ASSERT_FALSE(c->Start());
  const int port = c->ListenPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(c->GetConfig().client.socks5_port, 0);

  // The listener is taken: a probe and a second client on the same port are refused.
  EXPECT_TRUE(client::ProbeLocalPort(port));
  auto second = client::New(onPort(port), loop.io);
  const client::Error err = second->Start();
  EXPECT_EQ(err.Text(), "启动 SOCKS5 服务器失败: listen 127.0.0.1:" + std::to_string(port) +
                            ": " + std::generic_category().message(EADDRINUSE));
  EXPECT_TRUE(err.Is(std::errc::address_in_use)) << "the system's error stays in the chain";

  // Each accepted connection is served by the SOCKS5 handler, and the loop keeps accepting.
  for (int i = 0; i < 3; ++i) {
    tcp::socket s(loop.io);
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    const std::uint8_t greeting[] = {5, 1, 0};
    asio::write(s, asio::buffer(greeting));
    std::uint8_t buf[2];
    asio::read(s, asio::buffer(buf));
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(buf[1], 0);
  }

  c->Stop();
  EXPECT_EQ(c->ListenPort(), 0);
  EXPECT_FALSE(client::ProbeLocalPort(port)) << "the port is free once Stop returns";
  c->Stop();  // a second stop is harmless

  // A new client takes the same port at once.
  auto again = client::New(onPort(port), loop.io);
  EXPECT_FALSE(again->Start());
  EXPECT_EQ(again->ListenPort(), port);
}

// Every accept loop (one per connection context) ends with Stop: the port is free as Stop
// returns, a client connecting then is refused, and each stop logs its lines once, not once per
// loop.
TEST(Client, StopEndsEveryAcceptLoopAndLogsOnce) {
  IoThread loop;
  constexpr int kRounds = 10;
  auto cfg = onPort(0);
  cfg.log_level = "info";
  testing::internal::CaptureStdout();
  for (int i = 0; i < kRounds; ++i) {
    auto c = client::New(cfg, loop.io);
    ASSERT_FALSE(c->Start());
    const int port = c->ListenPort();
    int fd = loopback::ConnectTo(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(loopback::SendAll(fd, loopback::Bytes{5, 1, 0}));
    EXPECT_EQ(loopback::ReadN(fd, 2), (loopback::Bytes{5, 0}));
    ::close(fd);
    c->Stop();
    EXPECT_FALSE(client::ProbeLocalPort(port));
    EXPECT_LT(loopback::Dial(static_cast<std::uint16_t>(port)), 0);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  auto count = [&](const std::string& line) {
    int n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("SOCKS5 服务器已停止"), kRounds);
  EXPECT_LE(count("SOCKS5 接受连接循环已停止"), kRounds);
}

TEST(Client, RefusesPortsOutsideTheRange) {
  IoThread loop;
  for (std::int64_t port : {-1LL, 65536LL}) {
    auto c = client::New(onPort(port), loop.io);
    EXPECT_EQ(c->Start().Text(),
              "启动 SOCKS5 服务器失败: listen 127.0.0.1:" + std::to_string(port) + ": invalid port");
    EXPECT_EQ(client::ProbeLocalPort(port).Text(),
              "listen 127.0.0.1:" + std::to_string(port) + ": invalid port");
  }
}

// A full descriptor table makes accepting fail for a while; the loop waits it out and goes on
// serving instead of ending.
TEST(Client, AcceptLoopSurvivesAFullDescriptorTable) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build also checks vptrs, and that check needs a free descriptor of its own.
  GTEST_SKIP() << "vptr checks cannot run with a full descriptor table";
#endif
  IoThread loop;
  auto c = client::New(onPort(0), loop.io);
  ASSERT_FALSE(c->Start());
  const int port = c->ListenPort();

  // The client socket exists before the table fills: connecting needs no new descriptor, but
  // the listener's accept does.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur > 1024) {  // keeps the filling short; this process alone runs the test
    lim.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<int> filler;
  for (int i = 0; i < 1 << 20; ++i) {
    int d = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (d < 0) break;
    filler.push_back(d);
  }
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let accepts fail a few times
  for (int d : filler) ::close(d);

  loopback::boundReads(fd);
  ASSERT_TRUE(loopback::SendAll(fd, loopback::Bytes{5, 1, 0}));
  EXPECT_EQ(loopback::ReadN(fd, 2), (loopback::Bytes{5, 0}));
  ::close(fd);
  c->Stop();
}

TEST(Client, FreeLocalPortIsBindable) {
  client::Error err;
  auto port = client::FreeLocalPort(err);
  ASSERT_TRUE(port.has_value()) << err;
  EXPECT_GT(*port, 0);
  EXPECT_FALSE(client::ProbeLocalPort(*port));
}

}  // namespace
