// The benchmark's client on internal/transport/kcp: one upload or download of the given size
// against the KCP peer's sink (testing/go/kcppeer sink), as the Go library's client of that peer
// does it (256 KiB writes and reads). Prints {"event":"done","bytes":N,"seconds":S}.
//
//   kcp_client --server 127.0.0.1:PORT (--upload N | --download N)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/transport/kcp/kcp.h"

namespace asio = boost::asio;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kcp_client: %s\n", what.c_str());
  std::exit(2);
}

asio::awaitable<void> run(std::string server, bool upload, std::uint64_t n) {
  auto d = co_await kcp::KCPTransport().Dial({}, server);
  if (d.err) fail("dial: " + d.err.Text());
  auto& c = *d.conn;
  std::vector<std::uint8_t> req{static_cast<std::uint8_t>(upload ? 'U' : 'D')};
  for (int i = 0; i < 8; ++i) req.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  const auto start = std::chrono::steady_clock::now();
  if (auto w = co_await c.Write(req); w.err) fail("write: " + w.err.Text());
  std::vector<std::uint8_t> buf(256 << 10, 0x5a);
  if (upload) {
    for (std::uint64_t sent = 0; sent < n;) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - sent));
      if (auto w = co_await c.Write({buf.data(), k}); w.err) fail("write: " + w.err.Text());
      sent += k;
    }
    auto r = co_await c.Read({buf.data(), 1});
    if (r.err || buf[0] != 'K') fail("no acknowledgement: " + r.err.Text());
  } else {
    for (std::uint64_t got = 0; got < n;) {
      auto r = co_await c.Read(buf);
      if (r.err) fail("read: " + r.err.Text());
      got += r.n;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.Close();
  std::printf("{\"event\":\"done\",\"bytes\":%llu,\"seconds\":%.6f}\n", static_cast<unsigned long long>(n), secs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  std::uint64_t up = 0, down = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--server") server = argv[i + 1];
    else if (k == "--upload") up = std::strtoull(argv[i + 1], nullptr, 10);
    else if (k == "--download") down = std::strtoull(argv[i + 1], nullptr, 10);
    else fail("unknown flag " + k);
  }
  if (server.empty() || (up == 0) == (down == 0)) fail("usage: kcp_client --server ADDR (--upload N | --download N)");
  asio::io_context io;
  asio::co_spawn(io, run(server, up > 0, up > 0 ? up : down), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();  // returns once the closed session has lingered and gone
  return 0;
}
