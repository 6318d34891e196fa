#pragma once
// UTF-8 validation with the standard library-style reason texts, and decoding with replacement
// for bodies that come from outside and need not be valid.
#include <string>
#include <string_view>

#include "common/result.h"

namespace common::utf8 {

// Nothing when the bytes are valid UTF-8; otherwise "invalid utf-8 sequence of N bytes from index
// I" or "incomplete utf-8 byte sequence from index I" (I = length of the valid prefix).
Status validate(std::string_view bytes);

// The bytes without the Unicode white space (White_Space property) at either end; invalid
// sequences are never white space.
std::string_view trim_white_space(std::string_view bytes);

// The bytes with every maximal invalid subsequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace common::utf8
