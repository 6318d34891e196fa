/*
 * Checks a client's handshake, builds the enciphered accepting reply and finds the forwarding port
 * in a deciphered record; the key for the cipher is the handshake's last 24 characters.
 */
#include "bench/relay_session.h"

#include <openssl/evp.h>

#include <algorithm>

#include "internal/client/protocol/msgpack.h"

namespace relaybench {

std::optional<crypto::Cipher> AcceptHandshake(const std::vector<std::uint8_t>& hs, const std::string& token) {
  if (hs.size() < 24) return std::nullopt;
  const std::string keyText(hs.end() - 24, hs.end());
  if (protocol::EncodeHandshake(token, keyText) != hs) return std::nullopt;  // exact bytes or nothing
  std::uint8_t raw[18];
  // EVP_DecodeBlock counts padding in its result, so the 24 characters of a 16-byte key give 18;
  // the last two bytes are dropped.
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(keyText.data()), 24) != 18) return std::nullopt;
  return crypto::NewCipher(std::span<const std::uint8_t>(raw, 16));
}

std::vector<std::uint8_t> Verdict(const crypto::Cipher& cipher) {
  std::vector<std::uint8_t> verdict = {0x82};
  protocol::AppendString(verdict, "success");
  verdict.push_back(0xc3);
  protocol::AppendString(verdict, "message");
  protocol::AppendString(verdict, "ok");
  return cipher.Encrypt(verdict);
}

int TargetPort(const std::vector<std::uint8_t>& record) {
  static const std::uint8_t key[] = {0xa4, 'p', 'o', 'r', 't', 0xcd};
  auto it = std::search(record.begin(), record.end(), std::begin(key), std::end(key));
  // Also covers no match, where the distance is 0. Port bytes 0x1F 0x90 give 8080.
  if (record.end() - it < static_cast<std::ptrdiff_t>(sizeof key + 2)) return 0;
  it += sizeof key;
  return (it[0] << 8) | it[1];
}

}  // namespace relaybench
