#include "internal/transport/tcp/tcp.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/resolve/fake_lookup.h"
#include "internal/transport/testutil/testutil.h"

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using transport::Clock;

// Suspends only the calling coroutine, so pending reads, writes and accepts go on during the
// pause.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The listeners bind to port 0, which makes the system pick a free port; the dial address
// therefore has to be read back from the acceptor.
std::string Addr(const Tcp::acceptor& a) { return "127.0.0.1:" + std::to_string(a.local_endpoint().port()); }

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TCPTransport, StreamAndReadDeadlines) {
  transport::testutil::RunCoroutine([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    Tcp::socket peer(ex);
    Tcp::socket* peerPtr = &peer;
    // With use_awaitable the accept starts only when it is awaited below. The dial can still
    // finish first, because the kernel completes the handshake for a listening socket and queues
    // the connection.
    auto accepted = acc.async_accept(peer, asio::use_awaitable);

    tcp::TCPTransport t;
    EXPECT_EQ(t.Protocol(), "tcp");
    auto dial = co_await t.Dial({}, Addr(acc));
    auto conn = dial.conn;
    auto err = dial.err;
    co_await std::move(accepted);
    EXPECT_FALSE(err) << err;
    if (!conn) co_return;
    EXPECT_EQ(conn->RemoteAddr().String(), Addr(acc));
    // Our local address must be what the peer sees as its remote one.
    EXPECT_EQ(conn->LocalAddr().String(), "127.0.0.1:" + std::to_string(peer.remote_endpoint().port()));

    auto w = co_await conn->Write(Bytes("hello"));
    EXPECT_EQ(w.n, 5u);
    EXPECT_FALSE(w.err);
    char got[5];
    co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(std::string_view(got, 5), "hello");

    // A deadline set before Read is replaced by Read's own: this read waits for the late bytes.
    conn->SetReadDeadline(Clock::now() - 1s);
    asio::co_spawn(ex, [peerPtr]() -> asio::awaitable<void> {
      co_await Sleep(50ms);
      co_await asio::async_write(*peerPtr, asio::buffer("late", 4), asio::use_awaitable);
    }, asio::detached);
    std::uint8_t buf[16];
    auto r = co_await conn->Read(buf);
    EXPECT_FALSE(r.err) << r.err;
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), r.n), "late");

    // A deadline set while Read waits applies to that read and reports a time-out.
    asio::co_spawn(ex, [conn = conn]() -> asio::awaitable<void> {
      co_await Sleep(30ms);
      // Read has by now set its own 300 s deadline, and this call replaces it. The read should end
      // about 50 ms after it began: 30 ms of sleep plus 20 ms.
      conn->SetReadDeadline(Clock::now() + 20ms);
    }, asio::detached);
    r = co_await conn->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(errs::IsTimeout(r.err)) << r.err;
    EXPECT_FALSE(errs::IsClosed(r.err));

    // The connection stays usable after a read time-out, in both directions.
    w = co_await conn->Write(Bytes("again"));
    EXPECT_FALSE(w.err) << w.err;
    co_await asio::async_write(peer, asio::buffer("more", 4), asio::use_awaitable);
    r = co_await conn->Read(buf);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), r.n), "more");

    // Emptying the peer's receive queue before closing matters: on Linux, closing a socket with
    // unread data sends a reset, and the next Read would then report a failure instead of the end
    // of the stream.
    co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(std::string_view(got, 5), "again");
    peer.close();
    r = co_await conn->Read(buf);
    EXPECT_TRUE(errs::IsEOF(r.err)) << r.err;
    EXPECT_FALSE(conn->Close());
    EXPECT_TRUE(errs::IsClosed(conn->Close()));
  });
}

TEST(TCPTransport, WriteDeadlineCutsABlockedWrite) {
  transport::testutil::RunCoroutine([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    Tcp::socket peer(ex);  // never reads
    auto accepted = acc.async_accept(peer, asio::use_awaitable);
    auto dial = co_await tcp::TCPTransport().Dial({}, Addr(acc));
    auto conn = dial.conn;
    co_await std::move(accepted);
    if (!conn) co_return;
    asio::co_spawn(ex, [conn = conn]() -> asio::awaitable<void> {
      co_await Sleep(100ms);
      // The deadline is already due when it is set, so the waiting write should be cut off at once
      // instead of after its usual 30 s.
      conn->SetWriteDeadline(Clock::now());
    }, asio::detached);
    // 64 << 20 is 67,108,864 bytes, meant to exceed what the socket buffers on both sides take in,
    // so that the write blocks while the peer does not read.
    std::vector<std::uint8_t> big(64 << 20, 0x5a);
    auto w = co_await conn->Write(big);
    EXPECT_TRUE(errs::IsTimeout(w.err)) << w.err;
    // Some bytes went into the buffers before the write stalled, so the count must lie strictly
    // between zero and the full size.
    EXPECT_GT(w.n, 0u);
    EXPECT_LT(w.n, big.size());
  });
}

TEST(TCPTransport, CloseFromAnotherThreadFailsPendingOperations) {
  asio::io_context io;
  Tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  Tcp::socket peer(io);  // accepts, never reads, never writes
  std::promise<std::shared_ptr<transport::Connection>> dialled;
  std::promise<transport::IOResult> readDone, writeDone;
  // The read, the write and the dispatched close share this strand, so they do not touch the
  // socket at the same time even though Close is called from the test's thread.
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    auto dial = co_await tcp::TCPTransport().Dial({}, Addr(acc));
    auto conn = dial.conn;
    co_await acc.async_accept(peer, asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&, conn = conn]() -> asio::awaitable<void> {
      std::uint8_t buf[64];
      readDone.set_value(co_await conn->Read(buf));
    }, asio::detached);
    asio::co_spawn(ex, [&, conn = conn]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> big(64 << 20, 1);
      writeDone.set_value(co_await conn->Write(big));
    }, asio::detached);
    dialled.set_value(conn);
  }, asio::detached);
  // Started after the first coroutine is spawned; with no work queued, run() would return at once.
  std::thread runner([&] { io.run(); });

  auto conn = dialled.get_future().get();
  ASSERT_NE(conn, nullptr);
  std::this_thread::sleep_for(50ms);  // let both operations start waiting
  EXPECT_FALSE(conn->Close());
  // Both results must arrive before the join: run() returns only when no work is left, and a read
  // or write still waiting would keep it going.
  auto r = readDone.get_future().get();
  auto w = writeDone.get_future().get();
  runner.join();
  EXPECT_TRUE(errs::IsClosed(r.err)) << r.err;
  EXPECT_TRUE(errs::IsClosed(w.err)) << w.err;
  // A close must not look like a time-out, after which callers may go on using the connection.
  EXPECT_FALSE(errs::IsTimeout(w.err));
  EXPECT_TRUE(errs::IsClosed(conn->Close()));
}

TEST(TCPTransport, DialFailures) {
  transport::testutil::RunCoroutine([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    std::string closedPort;
    {
      // Binding a listener and letting it go out of scope gives a port that was free a moment ago,
      // so a dial to it should be refused.
      Tcp::acceptor a(ex, {asio::ip::make_address("127.0.0.1"), 0});
      closedPort = Addr(a);
    }
    tcp::TCPTransport t;
    auto refused = co_await t.Dial({}, closedPort);
    EXPECT_EQ(refused.conn, nullptr);
    EXPECT_TRUE(refused.err.Is(std::errc::connection_refused)) << refused.err;
    EXPECT_EQ(refused.err.Text(), "Connection refused");
    EXPECT_FALSE(errs::IsTimeout(refused.err));

    // Fails while the address is being split, before any lookup or connect.
    auto noPort = co_await t.Dial({}, "127.0.0.1");
    EXPECT_EQ(noPort.err.Text(), "address 127.0.0.1: missing port in address");

    // A listener whose accept queue is full drops new handshakes: the dial hangs until the
    // caller's deadline or its cancellation.
    Tcp::acceptor full(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // A second listen on the open acceptor cuts its queue to the minimum. Linux still queues one
    // connection at a backlog of 0, hence more than one filler.
    full.listen(0);
    std::vector<Tcp::socket> fillers;
    for (int i = 0; i < 2; ++i) {
      fillers.emplace_back(ex);
      fillers.back().async_connect(full.local_endpoint(), [](auto) {});
    }
    co_await Sleep(50ms);
    auto late = co_await t.Dial({Clock::now() + 200ms}, Addr(full));
    EXPECT_TRUE(errs::IsTimeout(late.err)) << late.err;

    asio::steady_timer stop(ex, 200ms);
    // The || operator cancels the slower side. The dial has only its 30 s limit here, so the 200
    // ms timer should win, giving index 1.
    auto raced = co_await (t.Dial({}, Addr(full)) || stop.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);  // the caller's cancellation ended the dial
  });
}

// A name is looked up within the dial's deadline: a resolver that never answers ends in the
// time-out, one that answers is dialled.
TEST(TCPTransport, DialNamesThroughTheResolver) {
  resolve::GatedLookup silent(resolve::Loopback, 0);
  // DialSocket asks the same resolve::Default(), so a lookup installed here answers for the names
  // dialled below.
  resolve::Default().SetLookup(silent.Func());
  transport::testutil::RunCoroutine([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::TCPTransport t;
    auto late = co_await t.Dial({Clock::now() + 100ms}, "silent.test:80");
    EXPECT_TRUE(errs::IsTimeout(late.err)) << late.err;
    asio::steady_timer stop(ex, 100ms);
    auto raced = co_await (t.Dial({}, "silent.test:80") || stop.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);

    resolve::Default().SetLookup(resolve::Loopback);
    Tcp::acceptor a(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto named = co_await t.Dial({}, "peer.test:" + std::to_string(a.local_endpoint().port()));
    EXPECT_FALSE(named.err) << named.err;
    // Service names are not translated: "http" is no decimal number, so the dial fails even though
    // peer.test itself resolves.
    auto badPort = co_await t.Dial({}, "peer.test:http");
    EXPECT_TRUE(badPort.err);
  });
  // Takes the replacement off the shared resolver, so that it does not carry over into tests that
  // run later in this process.
  resolve::Default().SetLookup(nullptr);
}

}  // namespace
