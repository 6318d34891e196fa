#pragma once
// Sealing under a caller-chosen nonce, for known-answer tests only: defined only in the test-only
// library seal_nonce_seam. Production code seals through seal::encrypt, which always draws a
// fresh nonce.
#include <array>
#include <string>
#include <string_view>

#include "seal/seal.h"

namespace seal::testing {

common::Result<std::string> encrypt_with_nonce(const Key& key,
                                               const std::array<uint8_t, kNonceSize>& nonce,
                                               std::string_view plaintext, Texts texts);

}  // namespace seal::testing
