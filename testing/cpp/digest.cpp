/*
 * Hashes a byte range with OpenSSL and spells the digest as hex text.
 */
#include "digest.h"

#include <openssl/evp.h>

namespace testpeer {

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High nibble first: byte 0xAF becomes "af", and 0x05 keeps its zero as "05".
  for (unsigned i = 0; i < len; ++i) out += {kHex[md[i] >> 4], kHex[md[i] & 15]};
  return out;
}

}  // namespace testpeer
