/*
 * Checks sealing and opening against fixed vectors, by round trips and through damaged input.
 * Fixed vectors need the nonce seam, since the ordinary encrypt gives a different text on each
 * call. The fault cases pin the exact messages in both wordings, and the last test looks at the
 * byte-level result beneath them. Tests share no state; each one makes the keys it needs.
 */
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <string>

#include "common/base64.h"
#include "seal/nonce_seam.h"
#include "seal/seal.h"

namespace {

using seal::Texts;

seal::Key random_key() {
  seal::Key k{};
  RAND_bytes(k.data(), static_cast<int>(k.size()));
  return k;
}

// Bytes 0 to 31 in order, so a key read in the wrong order would change the known answer.
seal::Key counting_key() {
  seal::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Vectors computed with an independent AES-GCM implementation; the first two are the published
// all-zero key/nonce cases.
TEST(Seal, KnownAnswers) {
  // The 12 nonce bytes fill exactly 16 Base64 characters, so the first 16 characters of each
  // expected text depend on the nonce alone.
  const struct {
    seal::Key key;
    std::array<uint8_t, 12> nonce;
    std::string plaintext;
    std::string sealed;
  } cases[] = {
      {seal::Key{}, {}, "", "AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtziw=="},
      {seal::Key{}, {}, std::string(16, '\0'), "AAAAAAAAAAAAAAAAzqdAPU1ga24HTsXTuvOdGNDRyKeZmWvwJluYtdSKuRk="},
      {counting_key(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "{\"jsonrpc\":\"2.0\"} 你好",
       "AAECAwQFBgcICQoLPCC8aKqLsGvuY62pg8dIT/72Y4lQnvrBaMvNRHs/tyHOAI2wtaOp1g=="},
  };
  for (const auto& c : cases) {
    // The wording must touch only fault messages, so both sets have to give the same sealed text.
    for (auto texts : {Texts::kEnglish, Texts::kChinese}) {
      auto s = seal::testing::encrypt_with_nonce(c.key, c.nonce, c.plaintext, texts);
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(*s, c.sealed);
      auto p = seal::decrypt(c.key, c.sealed, texts);
      ASSERT_TRUE(p.ok()) << p.error();
      EXPECT_EQ(*p, c.plaintext);
    }
  }
}

TEST(Seal, FreshNonceAndRoundTripsAcrossBothSets) {
  const auto key = random_key();
  auto a = seal::encrypt(key, "", Texts::kEnglish);
  ASSERT_TRUE(a.ok());
  // An empty plaintext still gives 12 + 16 = 28 bytes: nine groups of three and one byte over,
  // hence 40 characters ending in two padding signs.
  EXPECT_EQ(a->size(), 40u);
  EXPECT_EQ(a->substr(38), "==");
  const std::string msg = "{\"method\":\"x\",\"v\":\"中文\"}";
  auto s1 = seal::encrypt(key, msg, Texts::kEnglish);
  auto s2 = seal::encrypt(key, msg, Texts::kChinese);
  ASSERT_TRUE(s1.ok() && s2.ok());
  // Key and message are the same, so only the nonce can make the two texts differ.
  EXPECT_NE(*s1, *s2);
  EXPECT_EQ(*seal::decrypt(key, *s1, Texts::kChinese), msg);
  EXPECT_EQ(*seal::decrypt(key, *s2, Texts::kEnglish), msg);
}

TEST(Seal, FaultTextsOfBothSets) {
  const auto key = random_key();
  const auto other = random_key();
  auto sealed = *seal::encrypt(key, "payload", Texts::kEnglish);
  auto bytes = *common::base64::decode(sealed);
  std::string flipped = bytes;
  // The 7-byte payload makes 35 bytes: nonce at 0 to 11, ciphertext at 12 to 18, tag from 19.
  // Index 20 is therefore inside the tag.
  flipped[20] ^= 0x01;
  const std::string cipher = "cipher operation failed";
  // Lengths 11, 12 and 27 sit at the edges of the length checks. The 35 sealed bytes leave two
  // over after eleven groups of three, so the text has one padding sign to cut off. The last case
  // can exist because sealing does not check UTF-8; only opening does.
  const struct {
    std::string text;
    const seal::Key* key;
    std::string english, chinese;
  } cases[] = {
      {common::base64::encode(std::string(11, 'x')), &key, "Ciphertext too short", "密文太短"},
      {common::base64::encode(std::string(12, 'x')), &key, "Decryption failed: " + cipher, "解密失败: " + cipher},
      {common::base64::encode(std::string(27, 'x')), &key, "Decryption failed: " + cipher, "解密失败: " + cipher},
      {common::base64::encode(flipped), &key, "Decryption failed: " + cipher, "解密失败: " + cipher},
      {sealed, &other, "Decryption failed: " + cipher, "解密失败: " + cipher},
      {sealed.substr(0, sealed.find('=')), &key, "Failed to decode base64: Invalid padding",
       "Base64解码失败: Invalid padding"},
      {"AAAA\nAAA", &key, "Failed to decode base64: Invalid byte 10, offset 4.",
       "Base64解码失败: Invalid byte 10, offset 4."},
      {"AAAA-_AA", &key, "Failed to decode base64: Invalid byte 45, offset 4.",
       "Base64解码失败: Invalid byte 45, offset 4."},
      {*seal::testing::encrypt_with_nonce(key, {}, "ok\xff", Texts::kEnglish), &key,
       "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2",
       "无效的UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) {
    auto en = seal::decrypt(*c.key, c.text, Texts::kEnglish);
    auto zh = seal::decrypt(*c.key, c.text, Texts::kChinese);
    // Both must have failed before error() is read below.
    ASSERT_FALSE(en.ok() || zh.ok()) << c.text;
    EXPECT_EQ(en.error(), c.english);
    EXPECT_EQ(zh.error(), c.chinese);
  }
  // Every single-bit flip, of nonce, ciphertext and tag alike, is refused.
  for (size_t i = 0; i < bytes.size(); ++i) {
    // 35 bytes give 280 variants. Each is encoded again after the flip, so the Base64 stays valid
    // and the refusal has to come from the cipher.
    for (int bit = 0; bit < 8; ++bit) {
      std::string b = bytes;
      b[i] = static_cast<char>(b[i] ^ (1 << bit));
      auto opened = seal::decrypt(key, common::base64::encode(b), Texts::kEnglish);
      ASSERT_FALSE(opened.ok()) << "byte " << i << " bit " << bit;
      EXPECT_EQ(opened.error(), "Decryption failed: " + cipher) << "byte " << i << " bit " << bit;
    }
  }
}

// The byte-level opening gives the fault's kind and reason, with no wording of its own.
TEST(Seal, OpeningDecodedBytesNamesTheFault) {
  using Fault = seal::Opened::Fault;
  const auto key = random_key();
  // Strips the Base64 so that the cases hold raw sealed bytes.
  auto bytes = [&](std::string_view plain) {
    return *common::base64::decode(*seal::encrypt(key, plain, Texts::kChinese));
  };
  // Dropping the first of 29 bytes leaves 28, which passes the length checks with an empty body
  // and fails only at the tag. In the last case 0xc3 opens a two-byte sequence that ends early,
  // hence index 1.
  const struct {
    std::string bytes;
    Fault fault;
    std::string reason, plaintext;
  } cases[] = {
      {bytes("{\"a\":1}"), Fault::kNone, "", "{\"a\":1}"},
      {bytes(""), Fault::kNone, "", ""},
      {std::string(11, 'x'), Fault::kTooShort, "", ""},
      {"", Fault::kTooShort, "", ""},
      {std::string(12, 'x'), Fault::kDecrypt, "cipher operation failed", ""},
      {bytes("x").substr(1), Fault::kDecrypt, "cipher operation failed", ""},
      {bytes("a\xc3"), Fault::kUtf8, "incomplete utf-8 byte sequence from index 1", ""},
  };
  for (const auto& c : cases) {
    auto o = seal::open_bytes(key, c.bytes);
    // Prints the size, as the input is binary.
    EXPECT_EQ(o.fault, c.fault) << c.bytes.size();
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.plaintext, c.plaintext);
  }
}

}  // namespace
