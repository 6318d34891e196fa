#pragma once
// Sealed text: standard Base64 of a fresh 12-byte nonce, the AES-256-GCM ciphertext and its
// 16-byte tag (no associated data). The body format of every enciphered request and reply of the
// back end. Two sets of fault texts exist, English for the JSON-RPC client and Chinese for the
// encrypted HTTP client; the scheme is the same.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace seal {

using Key = std::array<uint8_t, 32>;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

enum class Texts { kEnglish, kChinese };

common::Result<std::string> encrypt(const Key& key, std::string_view plaintext, Texts texts);
common::Result<std::string> decrypt(const Key& key, std::string_view sealed, Texts texts);

// Opening of sealed bytes already decoded from Base64: nonce, ciphertext and tag. Callers word
// the fault themselves; decrypt's two wordings are built on it.
struct Opened {
  enum class Fault { kNone, kTooShort, kDecrypt, kUtf8 };
  Fault fault = Fault::kNone;
  std::string reason;     // kDecrypt: the cipher's fixed text; kUtf8: the UTF-8 check's
  std::string plaintext;  // kNone only
};
Opened open_bytes(const Key& key, std::string_view bytes);

// The deployment's key text (64 hex digits, either case) decoded; each client words the faults.
struct KeyParse {
  enum class Fault { kNone, kHex, kLength };
  Fault fault = Fault::kNone;
  std::string reason;  // kHex: the hex decoder's reason
  size_t length = 0;   // kLength: decoded byte count
  Key key{};
};
KeyParse parse_key(std::string_view key_text);

}  // namespace seal
