#include "internal/client/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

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

  // An accepted connection is served (for now: closed), and the loop keeps accepting.
  for (int i = 0; i < 3; ++i) {
    tcp::socket s(loop.io);
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    char buf[1];
    boost::system::error_code ec;
    asio::read(s, asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);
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

TEST(Client, FreeLocalPortIsBindable) {
  client::Error err;
  auto port = client::FreeLocalPort(err);
  ASSERT_TRUE(port.has_value()) << err;
  EXPECT_GT(*port, 0);
  EXPECT_FALSE(client::ProbeLocalPort(*port));
}

}  // namespace
