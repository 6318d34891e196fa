// Peers of the SOCKS5 connection benchmark (bench/proxy_bench.py), on loopback only:
//   echo PORT_FILE THREADS [once] writes back what every connection sends until it ends, or
//                                 with "once" the first 1 KiB and then closes (the far end of a
//                                 cycle: the server's end of the stream ends the relay, whatever
//                                 the proxy does with the client's); event driven, no thread per
//                                 connection, so that the far end costs little
//   cycles SOCKS_PORT PORT CONC SECONDS
//                                 CONC clients in a loop for SECONDS: connect to the SOCKS5
//                                 server, greeting, CONNECT 127.0.0.1:PORT (each step after the
//                                 server's answer), 1 KiB each way, close; prints
//                                 {"cycles": N, "seconds": S, "errors": E}
//   idle SOCKS_PORT PORT N BYTES  opens N connections through the SOCKS5 server and prints
//                                 "open"; after a line on standard input moves BYTES each way on
//                                 every connection and prints "moved"; after another line closes
//                                 them all and ends
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCycleBytes = 1024;

Tcp::endpoint loopbackAt(int port) { return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}; }

asio::awaitable<void> echoSession(Tcp::socket s, bool once) {
  std::vector<std::uint8_t> buf(64 * 1024);
  if (once) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf.data(), kCycleBytes), tuple);
    if (!ec) co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple);
    co_return;
  }
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple);
    if (wec) break;
  }
}

asio::awaitable<void> echoAccept(Tcp::acceptor& acc, bool once) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(tuple);
    if (ec) continue;
    s.set_option(Tcp::no_delay(true));
    asio::co_spawn(acc.get_executor(), echoSession(std::move(s), once), asio::detached);
  }
}

int echo(const char* portFile, int threads, bool once) {
  // One acceptor per thread over one listening socket: each thread serves what it accepts.
  asio::io_context first(1);
  Tcp::acceptor lead(first, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  lead.listen(4096);
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::vector<std::unique_ptr<Tcp::acceptor>> accs;
  for (int i = 1; i < threads; ++i) {
    ctxs.push_back(std::make_unique<asio::io_context>(1));
    accs.push_back(std::make_unique<Tcp::acceptor>(*ctxs.back(), Tcp::v4(), ::dup(lead.native_handle())));
  }
  std::ofstream(portFile) << lead.local_endpoint().port() << "\n";
  asio::co_spawn(first, echoAccept(lead, once), asio::detached);
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < ctxs.size(); ++i) {
    asio::co_spawn(*ctxs[i], echoAccept(*accs[i], once), asio::detached);
    ts.emplace_back([c = ctxs[i].get()] { c->run(); });
  }
  first.run();
  return 0;
}

// Greeting and CONNECT, each after the server's answer; false when refused or cut.
asio::awaitable<bool> socksConnect(Tcp::socket& s, int port) {
  const std::uint8_t greet[] = {5, 1, 0};
  const std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(port >> 8), std::uint8_t(port)};
  std::uint8_t sel[2], reply[10];
  if (std::get<0>(co_await asio::async_write(s, asio::buffer(greet), tuple))) co_return false;
  if (std::get<0>(co_await asio::async_read(s, asio::buffer(sel), tuple)) || sel[1] != 0) co_return false;
  if (std::get<0>(co_await asio::async_write(s, asio::buffer(req), tuple))) co_return false;
  if (std::get<0>(co_await asio::async_read(s, asio::buffer(reply), tuple)) || reply[1] != 0) co_return false;
  co_return true;
}

struct Counts {
  std::atomic<std::uint64_t> cycles{0}, errors{0};
};

asio::awaitable<void> cycleClient(int socksPort, int port, std::chrono::steady_clock::time_point end, Counts& n) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> out(kCycleBytes, 0x5a), in(kCycleBytes);
  asio::steady_timer guard(ex);
  while (std::chrono::steady_clock::now() < end) {
    Tcp::socket s(ex);
    // A cycle that stalls (a lost connection, a server that never answers) counts as an error
    // instead of holding the run open.
    guard.expires_after(std::chrono::seconds(5));
    guard.async_wait([&s](const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      if (!ec) s.close(ignored);
    });
    bool ok = !std::get<0>(co_await s.async_connect(loopbackAt(socksPort), tuple));
    if (ok) {
      s.set_option(Tcp::no_delay(true));
      ok = co_await socksConnect(s, port);
    }
    if (ok) ok = !std::get<0>(co_await asio::async_write(s, asio::buffer(out), tuple));
    if (ok) ok = !std::get<0>(co_await asio::async_read(s, asio::buffer(in), tuple)) && in == out;
    guard.cancel();
    (ok ? n.cycles : n.errors).fetch_add(1, std::memory_order_relaxed);
    boost::system::error_code ignored;
    s.close(ignored);
    if (!ok) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(10));
      co_await pause.async_wait(tuple);
    }
  }
}

int cycles(int socksPort, int port, int conc, double seconds) {
  constexpr int kThreads = 2;
  Counts n;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  for (int t = 0; t < kThreads; ++t) ctxs.push_back(std::make_unique<asio::io_context>(1));
  for (int i = 0; i < conc; ++i) {
    asio::co_spawn(*ctxs[i % kThreads], cycleClient(socksPort, port, end, n), asio::detached);
  }
  std::vector<std::thread> ts;
  for (auto& c : ctxs) ts.emplace_back([c = c.get()] { c->run(); });
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"cycles\": %llu, \"seconds\": %.6f, \"errors\": %llu}\n",
              static_cast<unsigned long long>(n.cycles.load()), secs,
              static_cast<unsigned long long>(n.errors.load()));
  return 0;
}

int idle(int socksPort, int port, int count, std::size_t bytes) {
  asio::io_context io(1);
  std::vector<Tcp::socket> conns;
  int failed = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          Tcp::socket s(io);
          if (std::get<0>(co_await s.async_connect(loopbackAt(socksPort), tuple)) || !co_await socksConnect(s, port)) {
            ++failed;
            continue;
          }
          conns.push_back(std::move(s));
        }
      },
      asio::detached);
  io.run();
  std::printf("open %zu %d\n", conns.size(), failed);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  io.restart();
  std::size_t moved = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> out(bytes, 0x33), in(bytes);
        for (auto& s : conns) {
          auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), tuple);
          auto [rec, rn] = co_await asio::async_read(s, asio::buffer(in), tuple);
          if (!wec && !rec) ++moved;
        }
      },
      asio::detached);
  io.run();
  std::printf("moved %zu\n", moved);
  std::fflush(stdout);
  std::getline(std::cin, line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && (argc == 4 || argc == 5)) {
    return echo(argv[2], std::stoi(argv[3]), argc == 5 && std::string(argv[4]) == "once");
  }
  if (mode == "cycles" && argc == 6) {
    return cycles(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]), std::stod(argv[5]));
  }
  if (mode == "idle" && argc == 6) return idle(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]), std::stoul(argv[5]));
  std::fprintf(stderr, "usage: cycle_load echo PORT_FILE THREADS [once] | cycles SOCKS_PORT PORT CONC SECONDS | "
                       "idle SOCKS_PORT PORT N BYTES\n");
  return 2;
}
