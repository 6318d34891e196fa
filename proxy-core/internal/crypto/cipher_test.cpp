#include "internal/crypto/cipher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The rule itself, one byte at a time: b[j] ^= S[(pos + j) mod n] with S[i] = k[i mod L] ^ (i mod 256).
void Reference(const Bytes& paddedKey, std::uint64_t pos, Bytes& b) {
  const std::size_t n = 256 * paddedKey.size();
  for (std::size_t j = 0; j < b.size(); ++j) {
    const std::size_t i = (pos + j) % n;
    b[j] ^= static_cast<std::uint8_t>(paddedKey[i % paddedKey.size()] ^ (i % 256));
  }
}

Bytes StreamOf(crypto::Cipher c, std::size_t n) {
  Bytes zeros(n, 0);
  c.XORInPlace(zeros);
  return zeros;
}

TEST(Cipher, KeyPaddingAndStream) {
  auto c = crypto::NewCipher(B("abcde"));
  EXPECT_EQ(c.StreamSize(), 4096u);
  Bytes padded = B("abcde");
  padded.resize(16, 0);
  auto s = StreamOf(c, 4096);
  EXPECT_EQ(s[5], 0 ^ 5);
  EXPECT_EQ(s[0], 'a');
  EXPECT_EQ(s[17], 'b' ^ 17);
  Bytes ref(4096, 0);
  Reference(padded, 0, ref);
  EXPECT_EQ(s, ref);

  // Longer keys keep their length: 256 x L bytes.
  EXPECT_EQ(crypto::NewCipher(B("0123456789abcdefXYZ")).StreamSize(), 256u * 19);
  // An empty key takes the fallback key.
  EXPECT_EQ(StreamOf(crypto::NewCipher({}, "fallback_key_20chars"), 6000),
            StreamOf(crypto::NewCipher(B("fallback_key_20chars")), 6000));
}

TEST(Cipher, PositionsWrapAndCopies) {
  auto key = B("0123456789abcdef");
  auto c = crypto::NewCipher(key);
  Bytes a(4097, 0);
  c.XORInPlace(a);
  EXPECT_EQ(a[4096], a[0]);  // the last byte uses stream byte 0 again
  EXPECT_EQ(c.Position(), 4097u);
  Bytes one(1, 0);
  c.XORInPlace(one);
  EXPECT_EQ(one[0], a[1]);  // the next call starts at stream byte 1

  // Copies share the stream and keep their own position.
  auto copy = c;
  Bytes x(3, 0), y(3, 0);
  copy.XORInPlace(x);
  c.Reset();
  c.XORInPlace(y);
  EXPECT_EQ(copy.Position(), 4101u);
  EXPECT_EQ(c.Position(), 3u);
  EXPECT_EQ(y, Bytes(a.begin(), a.begin() + 3));

  // Twice with two fresh ciphers of the same key gives the input back.
  Bytes msg = B("the same bytes, twice over");
  auto enc = msg;
  crypto::NewCipher(key).XORInPlace(enc);
  EXPECT_NE(enc, msg);
  crypto::NewCipher(key).XORInPlace(enc);
  EXPECT_EQ(enc, msg);
}

TEST(Cipher, EncryptLeavesThePosition) {
  auto c = crypto::NewCipher(B("0123456789abcdef"));
  Bytes skip(10, 0);
  c.XORInPlace(skip);
  Bytes in = B("target record");
  auto e1 = c.Encrypt(in);
  auto e2 = c.Encrypt(in);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(c.Position(), 10u);
  Bytes ref = in;
  Reference(B("0123456789abcdef"), 0, ref);
  EXPECT_EQ(e1, ref);
  EXPECT_TRUE(c.Encrypt({}).empty());
}

// Every split of a stream into calls, at every alignment and across wraps, gives the rule's
// bytes; key lengths whose stream length is not a multiple of 8 or 32 included.
TEST(Cipher, MatchesTheByteRuleForAnySplit) {
  std::mt19937_64 rng(20261221);
  for (std::size_t keyLen : {16u, 5u, 17u, 33u}) {
    Bytes key(keyLen);
    for (auto& k : key) k = static_cast<std::uint8_t>(rng());
    Bytes padded = key;
    if (padded.size() < 16) padded.resize(16, 0);
    auto c = crypto::NewCipher(key);
    std::uint64_t pos = 0;
    for (int round = 0; round < 300; ++round) {
      std::size_t len = rng() % 3 == 0 ? rng() % 20000 : rng() % 300;
      Bytes data(len);
      for (auto& d : data) d = static_cast<std::uint8_t>(rng());
      Bytes want = data;
      Reference(padded, pos, want);
      c.XORInPlace(data);
      pos += len;
      ASSERT_EQ(data, want) << "key " << keyLen << " round " << round;
      ASSERT_EQ(c.Position(), pos);
    }
  }
}

// The baseline XOR loop, which this machine may never pick, against the plain rule.
TEST(Cipher, BaselineLoopMatches) {
  std::mt19937_64 rng(99);
  for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 127u, 128u, 129u, 4096u, 5000u}) {
    for (std::size_t offset : {0u, 1u, 7u}) {
      Bytes dst(n + offset), src(n + offset);
      for (auto& d : dst) d = static_cast<std::uint8_t>(rng());
      for (auto& s : src) s = static_cast<std::uint8_t>(rng());
      Bytes want = dst;
      for (std::size_t i = 0; i < n; ++i) want[offset + i] ^= src[offset + i];
      auto fast = dst;
      crypto::XORBytesBaseline(dst.data() + offset, src.data() + offset, n);
      crypto::XORBytes(fast.data() + offset, src.data() + offset, n);
      EXPECT_EQ(dst, want) << n << "+" << offset;
      EXPECT_EQ(fast, want) << n << "+" << offset;
    }
  }
}

}  // namespace
