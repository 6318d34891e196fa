#include "internal/crypto/cipher_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/transport/tcp/tcp.h"
#include "internal/transport/testutil/testutil.h"

namespace {

using transport::testutil::B;
using transport::testutil::Bytes;
using transport::testutil::RunCoroutine;
using transport::testutil::ScriptedConnection;
namespace asio = boost::asio;

const Bytes kKey = B("0123456789abcdef");

Bytes Enc(const Bytes& plain, std::uint64_t pos) {
  auto c = crypto::NewCipher(kKey);
  Bytes skip(pos, 0);
  c.XORInPlace(skip);
  Bytes out = plain;
  c.XORInPlace(out);
  return out;
}

// Frozen clock: nothing is repaid, so a limiter's debt is exactly what was charged.
auto Frozen() {
  return throttle::NewDeferredThrottle(1000, 0.5, [] { return throttle::DeferredThrottle::Clock::time_point{}; });
}

TEST(CipherConn, WritesInPooledChunks) {
  RunCoroutine([]() -> asio::awaitable<void> {
    auto raw = std::make_shared<ScriptedConnection>();
    auto up = Frozen();
    auto conn = crypto::NewCipherConnWithThrottle(raw, crypto::NewCipher(kKey), nullptr, up);
    Bytes data(600000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes original = data;

    auto w = co_await conn->Write(data);
    EXPECT_EQ(w.n, 600000u);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(raw->writes.size(), 3u);
    if (raw->writes.size() != 3) co_return;
    EXPECT_EQ(raw->writes[0].size(), 262144u);
    EXPECT_EQ(raw->writes[1].size(), 262144u);
    EXPECT_EQ(raw->writes[2].size(), 75712u);
    EXPECT_EQ(data, original);  // the caller's bytes are left alone
    EXPECT_EQ(raw->Written(), Enc(original, 0));
    EXPECT_EQ(up->Debt(), 600000);

    // An empty write touches neither the limiter nor the connection.
    w = co_await conn->Write({});
    EXPECT_EQ(w.n, 0u);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(raw->writes.size(), 3u);
    EXPECT_EQ(up->Debt(), 600000);

    // The next write goes on from the stream position where the last one ended.
    w = co_await conn->Write(B("tail"));
    EXPECT_EQ(raw->writes.back(), Enc(B("tail"), 600000));
  });
}

TEST(CipherConn, ReadsDecipherInPlaceWithTheirOwnPosition) {
  RunCoroutine([]() -> asio::awaitable<void> {
    auto raw = std::make_shared<ScriptedConnection>();
    auto down = Frozen();
    Bytes first(100);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i);
    raw->reads.push_back({Enc(first, 0), {}});
    raw->reads.push_back({Enc(B("end"), 100), errs::EndOfStream()});
    auto conn = crypto::NewCipherConnWithThrottle(raw, crypto::NewCipher(kKey), down, nullptr);

    // Writing first must not move the read position.
    co_await conn->Write(B("written before reading"));
    std::uint8_t buf[256];
    auto r = co_await conn->Read(buf);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(Bytes(buf, buf + r.n), first);
    // Bytes that arrive together with the end of the stream are deciphered and returned with it.
    r = co_await conn->Read(buf);
    EXPECT_EQ(Bytes(buf, buf + r.n), B("end"));
    EXPECT_TRUE(errs::IsEOF(r.err));
    EXPECT_EQ(down->Debt(), 103);
    EXPECT_EQ(raw->Written(), Enc(B("written before reading"), 0));
  });
}

TEST(CipherConn, FailedWriteChargesWhatWentOut) {
  RunCoroutine([]() -> asio::awaitable<void> {
    auto raw = std::make_shared<ScriptedConnection>();
    raw->failAt = 1;
    raw->failBytes = 1000;
    raw->failErr = errs::New("broken pipe");
    auto up = Frozen();
    auto conn = crypto::NewCipherConnWithThrottle(raw, crypto::NewCipher(kKey), nullptr, up);
    Bytes data(600000, 0x42);
    auto w = co_await conn->Write(data);
    EXPECT_EQ(w.n, 262144u + 1000u);
    EXPECT_EQ(w.err.Text(), "broken pipe");
    EXPECT_EQ(raw->writes.size(), 2u);
    EXPECT_EQ(up->Debt(), 263144);
  });
}

TEST(CipherConn, CloseReturnsTheBufferAndStopsWrites) {
  RunCoroutine([]() -> asio::awaitable<void> {
    // Hold on to one pooled buffer so that the pool surely has a place for the one returned.
    auto keep = crypto::GetWriteBuffer();
    keep.reset();
    const auto idleBefore = crypto::IdleWriteBuffers();
    auto raw = std::make_shared<ScriptedConnection>();
    auto conn = crypto::NewCipherConnWithThrottle(raw, crypto::NewCipher(kKey), nullptr, nullptr);
    EXPECT_EQ(crypto::IdleWriteBuffers(), idleBefore - 1);
    EXPECT_FALSE(conn->Close());
    EXPECT_EQ(crypto::IdleWriteBuffers(), idleBefore);
    auto w = co_await conn->Write(B("late"));
    EXPECT_EQ(w.n, 0u);
    EXPECT_TRUE(errs::IsClosed(w.err));
    EXPECT_TRUE(raw->writes.empty());
    // A second close only closes the transport again and gives its result.
    EXPECT_TRUE(errs::IsClosed(conn->Close()));
    EXPECT_EQ(raw->closes, 2);
    EXPECT_EQ(crypto::IdleWriteBuffers(), idleBefore);
  });
}

}  // namespace

namespace {

// Close from another thread while a write is blocked in the transport: the write fails, and
// the buffer it was using goes back to the pool only once it has let go of it.
TEST(CipherConn, CloseFromAnotherThreadDuringAWrite) {
  namespace asio = boost::asio;
  using Tcp = asio::ip::tcp;
  asio::io_context io;
  Tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  Tcp::socket peer(io);  // never reads
  std::promise<std::shared_ptr<crypto::CipherConn>> made;
  std::promise<transport::IOResult> written;
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    auto dial = co_await tcp::TCPTransport().Dial({}, "127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
    co_await acc.async_accept(peer, asio::use_awaitable);
    auto conn = crypto::NewCipherConnWithThrottle(dial.conn, crypto::NewCipher(kKey), nullptr, nullptr);
    made.set_value(conn);
    Bytes big(32 << 20, 0x33);
    written.set_value(co_await conn->Write(big));
  }, asio::detached);
  std::thread runner([&] { io.run(); });
  auto conn = made.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the write block
  EXPECT_FALSE(conn->Close());
  auto w = written.get_future().get();
  runner.join();
  EXPECT_TRUE(errs::IsClosed(w.err)) << w.err;
  EXPECT_LT(w.n, 32u << 20);
  w = transport::IOResult{};
  RunCoroutine([&]() -> asio::awaitable<void> { w = co_await conn->Write(B("after")); });
  EXPECT_TRUE(errs::IsClosed(w.err));
}

}  // namespace
