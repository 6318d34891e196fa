/*
 * Exercises framing and the handshake without a network. ScriptedConnection serves prepared reads
 * and records writes, Counting replaces the random source with a known key, and VerdictFrame plays
 * the server by enciphering a verdict under that same key. With the key fixed, the tests can
 * compare exact bytes on the wire, error texts and the number of chunks left unread.
 */
#include "internal/client/protocol/handshake.h"

#include <gtest/gtest.h>

#include "internal/client/protocol/msgpack.h"
#include "internal/transport/testutil/testutil.h"

namespace {

namespace asio = boost::asio;
using transport::testutil::B;
using transport::testutil::Bytes;
using transport::testutil::RunCoroutine;
using transport::testutil::ScriptedConnection;

// Builds the expected length apart from the code under test: 54 gives 00 00 00 36.
Bytes BE32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

TEST(Framing, ReceiveDataWithLength) {
  RunCoroutine([]() -> asio::awaitable<void> {
    struct Case {
      const char* name;
      std::vector<ScriptedConnection::Chunk> reads;
      std::size_t wantSize;
      std::string err;
      std::size_t leftUnread;  // chunks the frame must not have touched
    };
    // The limit is written as a number rather than as kMaxFrame, so raising or lowering the
    // constant makes one of the two boundary cases fail.
    const Bytes mib(1048576, 0x61);
    // In the first case the length bytes 0, 0 and 0, 3 arrive separately and join to 3. The
    // "mid-payload" case promises 5 bytes and gives 2; its wanted size of 0 shows that the partial
    // data is discarded.
    const Case cases[] = {
        {"length in two reads", {{{0, 0}, {}}, {{0, 3}, {}}, {B("abc"), {}}}, 3, "", 0},
        {"empty payload", {{BE32(0), {}}}, 0, "", 0},
        {"exactly 1 MiB, split", {{BE32(1048576), {}}, {Bytes(mib.begin(), mib.begin() + 1000), {}},
                                  {Bytes(mib.begin() + 1000, mib.end()), {}}}, 1048576, "", 0},
        {"one byte over the limit", {{BE32(1048577), {}}, {B("never read"), {}}}, 0, "数据包过大: 1048577 字节", 1},
        {"last bytes with the end of the stream", {{BE32(2), {}}, {B("ok"), errs::EndOfStream()}}, 2, "", 0},
        {"end of stream mid-payload", {{BE32(5), {}}, {B("ab"), errs::EndOfStream()}}, 0, "EOF", 0},
        {"end of stream mid-length", {{{0, 0}, errs::EndOfStream()}}, 0, "EOF", 0},
        {"read error", {{BE32(5), {}}, {{}, errs::Timeout()}}, 0, "i/o timeout", 0},
    };
    for (const auto& c : cases) {
      ScriptedConnection conn;
      // Copied because receiving takes chunks off conn.reads; what remains afterwards is compared
      // with leftUnread.
      conn.reads.assign(c.reads.begin(), c.reads.end());
      auto f = co_await protocol::receiveDataWithLength(conn);
      EXPECT_EQ(f.err.Text(), c.err) << c.name;
      EXPECT_EQ(f.payload.size(), c.wantSize) << c.name;
      EXPECT_EQ(conn.reads.size(), c.leftUnread) << c.name;
    }
  });
}

TEST(Framing, SendDataWithLengthWritesTwice) {
  RunCoroutine([]() -> asio::awaitable<void> {
    ScriptedConnection conn;
    EXPECT_FALSE(co_await protocol::sendDataWithLength(conn, B("hello")));
    // Two entries fix the write boundary too: a single joined write of the same bytes would fail
    // here.
    EXPECT_EQ(conn.writes, (std::vector<Bytes>{BE32(5), B("hello")}));

    ScriptedConnection broken;
    broken.failAt = 0;
    broken.failErr = errs::New("write: broken pipe");
    EXPECT_EQ((co_await protocol::sendDataWithLength(broken, B("x"))).Text(), "write: broken pipe");
    // The failed length write is itself recorded; a second entry would mean the payload was tried
    // after the error.
    EXPECT_EQ(broken.writes.size(), 1u);
  });
}

// Random bytes 0, 1, ..., 15: Base64 "AAECAwQFBgcICQoLDA0ODw==".
errs::Error Counting(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  return {};
}
// Must equal what Counting produces for 16 bytes, since the client takes its key from there and
// VerdictFrame enciphers with this one.
const Bytes kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

ScriptedConnection::Chunk VerdictFrame(const Bytes& clear) {
  // A new cipher starts at position 0, where the client's own cipher also stands when it deciphers
  // the verdict.
  auto payload = crypto::NewCipher(kKey).Encrypt(clear);
  Bytes frame = BE32(static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Length and payload share one chunk, so the client must take 4 bytes first and leave the rest
  // for the payload read.
  return {frame, {}};
}

TEST(Handshake, SendsRecordAndReadsVerdict) {
  RunCoroutine([]() -> asio::awaitable<void> {
    // 0x81 is a map of one entry, 0xa7 a 7-byte string, 0xc3 true; the refusals below use 0xc2,
    // false.
    const Bytes accept = {0x81, 0xa7, 's', 'u', 'c', 'c', 'e', 's', 's', 0xc3};
    const Bytes refuse = {0x82, 0xa7, 's', 'u', 'c', 'c', 'e', 's', 's', 0xc2,
                          0xa7, 'm', 'e', 's', 's', 'a', 'g', 'e', 0xa3, 'b', 'a', 'd'};
    const Bytes refuseSilently = {0x81, 0xa7, 's', 'u', 'c', 'c', 'e', 's', 's', 0xc2};
    struct Case {
      const char* name;
      std::vector<ScriptedConnection::Chunk> reads;
      std::string err;
    };
    // The empty frame passes framing, as length 0 is allowed, and fails in DecodeVerdict, which
    // finds no first byte. With no chunks at all, the read of the length reports EOF.
    const Case cases[] = {
        {"accepted", {VerdictFrame(accept)}, ""},
        {"refused", {VerdictFrame(refuse)}, "认证失败: bad"},
        {"refused without message", {VerdictFrame(refuseSilently)}, "认证失败: "},
        {"empty verdict frame", {{BE32(0), {}}}, "msgpack: unexpected end of data"},
        {"verdict too long", {{BE32(1048577), {}}}, "数据包过大: 1048577 字节"},
        {"closed before the verdict", {}, "EOF"},
    };
    for (const auto& c : cases) {
      ScriptedConnection conn;
      conn.reads.assign(c.reads.begin(), c.reads.end());
      auto res = co_await protocol::performHandshake(conn, "secret-token", Counting);
      EXPECT_EQ(res.err.Text(), c.err) << c.name;
      // Cipher and error exclude each other: one is present exactly when the other is not.
      EXPECT_EQ(res.cipher.has_value(), c.err.empty()) << c.name;
      // The record goes out in clear, as one frame, whatever the verdict.
      const auto record = protocol::EncodeHandshake("secret-token", "AAECAwQFBgcICQoLDA0ODw==");
      EXPECT_EQ(conn.writes, (std::vector<Bytes>{BE32(static_cast<std::uint32_t>(record.size())), record}))
          << c.name;
      if (res.cipher) {
        EXPECT_EQ(res.cipher->Position(), 0u);
        // Equal output for the same probe shows that the returned cipher uses the key that was
        // sent.
        EXPECT_EQ(res.cipher->Encrypt(B("probe")), crypto::NewCipher(kKey).Encrypt(B("probe")));
      }
    }

    // A failing random source has to stop the handshake before the first write, so no record with
    // an unfilled key goes out.
    ScriptedConnection unused;
    auto noRandom = co_await protocol::performHandshake(
        unused, "t", [](std::span<std::uint8_t>) { return errs::New("entropy source failed"); });
    EXPECT_EQ(noRandom.err.Text(), "生成随机密钥失败: entropy source failed");
    EXPECT_TRUE(unused.writes.empty());
  });
}

TEST(Handshake, SystemRandomGivesFreshKeys) {
  Bytes a(16), b(16);
  EXPECT_FALSE(protocol::SystemRandom(a));
  EXPECT_FALSE(protocol::SystemRandom(b));
  // Two independent 16-byte draws agree by chance once in 2^128, so equality means the generator
  // repeated itself.
  EXPECT_NE(a, b);
}

TEST(Handshake, TargetGoesEncipheredFromPositionZero) {
  RunCoroutine([]() -> asio::awaitable<void> {
    ScriptedConnection conn;
    auto cipher = crypto::NewCipher(kKey);
    socks5::Request req{5, socks5::kCmdConnect, socks5::kAtypIPv4, "192.0.2.10", 443};
    EXPECT_FALSE(co_await protocol::sendTargetInfo(conn, req, cipher));
    EXPECT_EQ(conn.writes.size(), 2u);
    // Guards the indexing below, since a failed EXPECT does not stop the coroutine.
    if (conn.writes.size() != 2) co_return;
    // 54 adds up as 1 for the map head, 8 + 11 for address, 5 + 3 for port, 8 + 2 for command and
    // 14 + 2 for protocol_type.
    EXPECT_EQ(conn.writes[0], BE32(54));
    // A second cipher at position 0 undoes the first, which would fail had sendTargetInfo started
    // anywhere else.
    EXPECT_EQ(crypto::NewCipher(kKey).Encrypt(conn.writes[1]), protocol::TargetRecord(req));
    // Sending leaves the caller's cipher where it was, so the stream that follows can start from
    // position 0 with it.
    EXPECT_EQ(cipher.Position(), 0u);
    EXPECT_EQ(conn.readCalls, 0);  // nothing is read back
  });
}

}  // namespace
