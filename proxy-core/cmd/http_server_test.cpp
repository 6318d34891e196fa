#include "cmd/http_server.h"
#include "pkg/threads/threads.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <new>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The control API with short server time-outs, on a free loopback port.
struct Server {
  asio::io_context io;
  int port = 0;
  cmd::Api api;
  cmd::HttpServer http;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  static int freePort() {
    errs::Error err;
    auto p = client::FreeLocalPort(err);
    return p.value_or(0);
  }

  explicit Server(cmd::ServerTimeouts t)
      : port(freePort()), api(io, cmd::ApiSettings{port, "http://127.0.0.1:1/generate_204"}), http(io, api, t) {
    EXPECT_FALSE(http.Listen(port));
    http.Serve();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Server() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Sends raw bytes and returns everything the server sends until it closes the connection.
  std::string exchange(const std::string& request) {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    struct timeval tv{15, 0};  // a bound for the test itself, far above the server's time-outs
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(s, asio::buffer(request));
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    return got;
  }

  std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  }
};

TEST(HttpServer, ReadTimeoutClosesIdleAndSlowRequests) {
  Server s({300ms, 30s});
  EXPECT_EQ(s.exchange(""), "");  // nothing sent: closed, nothing answered
  EXPECT_EQ(s.exchange("GET /api/v1/health HTTP/1.1\r\n"), "");  // head never completed
  // A body shorter than announced is never handled.
  EXPECT_EQ(s.exchange("POST /api/v1/client/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                       "\r\nContent-Length: 10\r\n\r\n{}"),
            "");
}

TEST(HttpServer, ReplyDueAfterTheWriteTimeoutIsNeverSent) {
  Server s({30s, 500ms});
  // A start answers only after its 2 s wait, past the write time-out: the connection closes. (No
  // fake DNS: its fixed port belongs to the tests that lock it.)
  EXPECT_EQ(s.exchange(s.post("/api/v1/client/start", R"({"config":{"client":{"socks5_port":0,"fakedns":false}}})")), "");
  // The handler itself runs to its end: the client is running. (A status asked while the start
  // still holds the lock is itself answered too late, so ask until one is answered.)
  std::string status;
  for (int i = 0; i < 20 && status.empty(); ++i) status = s.exchange(s.get("/api/v1/client/status"));
  EXPECT_NE(status.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find(R"({"success":true,"message":"Status retrieved successfully","data":{"running":true}})"),
            std::string::npos)
      << status;
}

bool udpPortFree(int port) {
  asio::io_context io;
  asio::ip::udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  sock.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

int freeUdpPort() {
  asio::io_context io;
  asio::ip::udp::socket sock(io, {asio::ip::address_v4::loopback(), 0});
  return sock.local_endpoint().port();
}

// A thread that cannot be made inside a start: the fake DNS goes without, and anything else
// that escapes the start fails it, with nothing left running.
TEST(ControlApi, ThreadStartFailures) {
  Server s({1s, 30s});  // a kept-alive connection is closed soon after its answer
  struct Row {
    std::function<std::thread(std::function<void()>)> starter;
    const char* want;
  };
  const Row rows[] = {
      {[](std::function<void()>) -> std::thread {
         throw std::system_error(EAGAIN, std::generic_category(), "thread");
       },
       R"({"success":true,"message":"Tavro client started successfully")"},
      {[](std::function<void()>) -> std::thread { throw std::bad_alloc(); },
       R"({"success":false,"message":"Failed to start Tavro client: std::bad_alloc"})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    const int dnsPort = freeUdpPort();
    const int socksPort = Server::freePort();
    const std::string doc = R"({"config":{"client":{"socks5_port":)" + std::to_string(socksPort) +
                            R"(,"fakedns":{"enabled":true,"listen_port":)" + std::to_string(dnsPort) + "}}}}";
    threads::SetStarterForTesting(r.starter);
    const std::string got = s.exchange(s.post("/api/v1/client/start", doc));
    threads::SetStarterForTesting(nullptr);
    EXPECT_NE(got.find(r.want), std::string::npos) << got;
    EXPECT_TRUE(udpPortFree(dnsPort));
    const bool started = std::string_view(r.want).find("true") != std::string_view::npos;
    const std::string status = s.exchange(s.get("/api/v1/client/status"));
    EXPECT_NE(status.find(started ? R"("running":true)" : R"("running":false)"), std::string::npos) << status;
    if (!started) EXPECT_FALSE(client::ProbeLocalPort(socksPort));
    // Nothing stays marked as running: a stop (or a fresh start) goes through.
    const std::string stop = s.exchange(s.post("/api/v1/client/stop", ""));
    EXPECT_NE(stop.find(started ? "stopped successfully" : "No Tavro client is running"), std::string::npos) << stop;
  }
}

TEST(HttpServer, MalformedRequestGetsBadRequest) {
  Server s({30s, 30s});
  const std::string got = s.exchange("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
}

}  // namespace
