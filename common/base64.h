#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) with a strict decoder: canonical padding, zero
// unused bits, no white space. The decoder's reason texts are part of the error messages the
// back-end clients return, so they are fixed.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common::base64 {

std::string encode(std::string_view bytes);

// Decoded bytes, or one of the reasons "Invalid byte B, offset N.", "Invalid last symbol B,
// offset N.", "Invalid padding", "Encoded text cannot have a 6-bit remainder.".
Result<std::string> decode(std::string_view text);

}  // namespace common::base64
