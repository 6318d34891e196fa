/*
 * Converts between raw bytes and hexadecimal text, two characters per byte. Decoding stops at the
 * first bad character and returns an error with its zero-based position, so the caller gets either
 * the whole result or none of it.
 */
#include "common/hex.h"

#include <cstdint>

namespace common::hex {
namespace {

int digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte shown as the character of that code point (U+0000..U+00FF), so that a
// reason text is always valid UTF-8.
std::string byte_as_char(uint8_t b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  std::string s;
  // From 0x80 up the code point takes two bytes in UTF-8: 0xe9 becomes 0xc3 0xa9.
  s += static_cast<char>(0xc0 | (b >> 6));
  s += static_cast<char>(0x80 | (b & 0x3f));
  return s;
}

}  // namespace

Result<std::string> decode(std::string_view text) {
  // Checked first, so that text[i + 1] in the loop stays in range.
  if (text.size() % 2 != 0) return Err{"Odd number of digits"};
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(static_cast<uint8_t>(text[i]));
    if (hi < 0) {
      return Err{"Invalid character '" + byte_as_char(static_cast<uint8_t>(text[i])) +
                 "' at position " + std::to_string(i)};
    }
    int lo = digit(static_cast<uint8_t>(text[i + 1]));
    if (lo < 0) {
      return Err{"Invalid character '" + byte_as_char(static_cast<uint8_t>(text[i + 1])) +
                 "' at position " + std::to_string(i + 1)};
    }
    // The first character is the high half: "4A" gives 4 << 4 | 10 = 74.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0..15 for bytes above 0x7f.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace common::hex
