/*
 * Encrypts text with AES-256-GCM into Base64 and opens such text again. Sealing draws a random
 * nonce and hands it to one shared routine that lays out nonce, ciphertext and tag. Opening runs
 * the other way: decode, split by length, verify the tag, then check the UTF-8, with a fault kind
 * that decrypt turns into one of two wordings. Each call makes its own cipher context, so calls
 * share no state but constants.
 */
#include "seal/seal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "common/base64.h"
#include "common/hex.h"
#include "common/utf8.h"
#ifdef ORV_SEAL_NONCE_SEAM
#include "seal/nonce_seam.h"
#endif

namespace seal {
namespace {

// The cipher's own faults carry no detail.
constexpr std::string_view kCipherReason = "cipher operation failed";

// too_short is a whole message; the other four are prefixes that a reason follows. The tables
// below fill the members by position, so a reordering here must be made there too.
struct Wording {
  std::string_view encrypt_failed, base64_failed, too_short, decrypt_failed, invalid_utf8;
};
constexpr Wording kEnglish{"Encryption failed: ", "Failed to decode base64: ", "Ciphertext too short",
                           "Decryption failed: ", "Invalid UTF-8: "};
constexpr Wording kChinese{"加密失败: ", "Base64解码失败: ", "密文太短", "解密失败: ", "无效的UTF-8: "};

const Wording& wording(Texts t) { return t == Texts::kEnglish ? kEnglish : kChinese; }

common::Err fault(std::string_view prefix, std::string_view reason) {
  return common::Err{std::string(prefix) + std::string(reason)};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

common::Result<std::string> seal_bytes(const Key& key, const uint8_t* nonce,
                                       std::string_view plaintext, Texts texts) {
  const auto& w = wording(texts);
  // EVP lengths are ints; GCM itself allows a little less than 64 GiB.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kNonceSize - kTagSize) {
    // The 28 bytes of nonce and tag are taken off INT_MAX rather than added to the size, so the
    // comparison cannot wrap and the whole output length still fits an int.
    return fault(w.encrypt_failed, kCipherReason);
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // For a 5-byte plaintext this is 33 bytes: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17
  // to 32.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  std::copy(nonce, nonce + kNonceSize, o);
  int len = 0;
  // The chain stops at the first failing step, a null context included. The cipher is set first
  // without a key, because the nonce length has to be known before key and nonce go in. The tag
  // can be fetched only after the final step, and its offset uses plaintext.size() because that
  // step overwrites len.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &len,
                              reinterpret_cast<const uint8_t*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                o + kNonceSize + plaintext.size()) == 1;
  if (!ok) return fault(w.encrypt_failed, kCipherReason);
  return common::base64::encode(out);
}

}  // namespace

common::Result<std::string> encrypt(const Key& key, std::string_view plaintext, Texts texts) {
  uint8_t nonce[kNonceSize];
  // Without random bytes nothing is sealed: a nonce repeated under the same key would break GCM's
  // secrecy and its authentication.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return fault(wording(texts).encrypt_failed, kCipherReason);
  return seal_bytes(key, nonce, plaintext, texts);
}

// Every failing path returns with plaintext still empty; it is filled only once both the tag and
// the UTF-8 have been checked.
Opened open_bytes(const Key& key, std::string_view b) {
  Opened out;
  // By length: 0 to 11 bytes are too short, 12 to 27 hold a nonce but no full tag and count as a
  // cipher fault, and 28 is a sealed empty text.
  if (b.size() < kNonceSize) {
    out.fault = Opened::Fault::kTooShort;
    return out;
  }
  if (b.size() < kNonceSize + kTagSize || b.size() > static_cast<size_t>(INT_MAX)) {
    out.fault = Opened::Fault::kDecrypt;
    out.reason = kCipherReason;
    return out;
  }
  const auto* in = reinterpret_cast<const uint8_t*>(b.data());
  // Cannot wrap, since shorter input has already returned; 28 bytes give a body of 0.
  const size_t body = b.size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  // A copy, because the EVP control call takes a non-const pointer.
  uint8_t tag[kTagSize];
  std::copy(in + kNonceSize + body, in + b.size(), tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The update step writes plaintext that is not yet authenticated; only the final step compares
  // the tag, which must be set before it. On a mismatch the local buffer is dropped.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len,
                              in + kNonceSize, static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + len, &len) == 1;
  if (!ok) {
    out.fault = Opened::Fault::kDecrypt;
    out.reason = kCipherReason;
    return out;
  }
  if (auto v = common::utf8::validate(plain); !v) {
    out.fault = Opened::Fault::kUtf8;
    out.reason = v.error();
    return out;
  }
  out.plaintext = std::move(plain);
  return out;
}

// Faults come out in the order of the stages: Base64, length, cipher, UTF-8.
common::Result<std::string> decrypt(const Key& key, std::string_view sealed, Texts texts) {
  const auto& w = wording(texts);
  auto bytes = common::base64::decode(sealed);
  if (!bytes) return fault(w.base64_failed, bytes.error());
  Opened o = open_bytes(key, *bytes);
  switch (o.fault) {
    case Opened::Fault::kNone:
      return std::move(o.plaintext);
    case Opened::Fault::kTooShort:
      return common::Err{std::string(w.too_short)};
    case Opened::Fault::kDecrypt:
      return fault(w.decrypt_failed, o.reason);
    case Opened::Fault::kUtf8:
      return fault(w.invalid_utf8, o.reason);
  }
  // Each enumerator returns above; this keeps a result for a value outside them.
  return fault(w.decrypt_failed, kCipherReason);
}

KeyParse parse_key(std::string_view key_text) {
  KeyParse out;
  auto bytes = common::hex::decode(key_text);
  if (!bytes) {
    out.fault = KeyParse::Fault::kHex;
    out.reason = bytes.error();
    return out;
  }
  // 62 hex digits decode to 31 bytes and end here with length 31. The key is not filled in on a
  // fault, so callers must look at fault first.
  if (bytes->size() != out.key.size()) {
    out.fault = KeyParse::Fault::kLength;
    out.length = bytes->size();
    return out;
  }
  std::copy(bytes->begin(), bytes->end(), out.key.begin());
  return out;
}

#ifdef ORV_SEAL_NONCE_SEAM
// Only in the test-only twin of this library (seal_nonce_seam): production code has no way to
// choose a nonce.
namespace testing {

// Takes the same path as encrypt after its random draw, so known answers exercise the real layout
// and cipher steps.
common::Result<std::string> encrypt_with_nonce(const Key& key,
                                               const std::array<uint8_t, kNonceSize>& nonce,
                                               std::string_view plaintext, Texts texts) {
  return seal_bytes(key, nonce.data(), plaintext, texts);
}

}  // namespace testing
#endif
}  // namespace seal
