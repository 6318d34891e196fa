/*
 * Converts between bytes and Base64 text with one alphabet string and a reverse table built from
 * it at compile time. Encoding takes three bytes at a time and pads the rest. Decoding goes
 * through a length check, a fast loop over full blocks and a careful last block, and the first
 * rule broken gives the reason returned.
 */
#include "common/base64.h"

#include <array>

namespace common::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbols map to 0 to 63, so this value cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

Err invalid_byte(size_t offset, uint8_t b) {
  return Err{"Invalid byte " + std::to_string(b) + ", offset " + std::to_string(offset) + "."};
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through uint8_t because char may be signed, and a sign-extended byte would overwrite its
  // neighbours in n.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kPad;
  }
  return out;
}

// The text is taken in blocks of eight symbols; every block but the last must hold symbols only
// (a "=" there is an invalid byte). The last block carries the padding rules. This order decides
// which fault is reported when a text has several.
Result<std::string> decode(std::string_view text) {
  const size_t len = text.size();
  if (len == 0) return std::string();
  auto byte_at = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  // The last byte is judged before the length: "Zm9v\n" reports byte 10 at offset 4, while "Zg==="
  // gets the length reason.
  if (len % 4 == 1) {
    uint8_t last = byte_at(len - 1);
    if (last != kPad && kTable[last] == kInvalid) return invalid_byte(len - 1, last);
    return Err{"Encoded text cannot have a 6-bit remainder."};
  }

  std::string out;
  out.reserve(len / 4 * 3 + 3);
  // Leaves 1 to 8 characters for the last block even when the length is a multiple of 8: 16 gives
  // 15 / 8 * 8 = 8. Otherwise final padding would land in the strict loop.
  const size_t leftover_start = (len - 1) / 8 * 8;
  for (size_t block = 0; block < leftover_start; block += 8) {
    uint64_t bits = 0;
    for (size_t k = block; k < block + 8; ++k) {
      uint8_t m = kTable[byte_at(k)];
      if (m == kInvalid) return invalid_byte(k, byte_at(k));
      bits = bits << 6 | m;
    }
    // Eight symbols carry 48 bits, written as six bytes from the top one down.
    for (int s = 40; s >= 0; s -= 8) out += static_cast<char>(bits >> s & 0xff);
  }

  uint64_t bits = 0;  // packed from the top
  size_t morsels = 0, padding = 0, first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t i = 0; leftover_start + i < len; ++i) {
    uint8_t b = byte_at(leftover_start + i);
    if (b == kPad) {
      // Padding may stand only third or fourth in a group. In "Zg======" the test fails at index
      // 4, but the first pad, offset 2, is reported.
      if (i % 4 < 2) return invalid_byte(leftover_start + (padding > 0 ? first_pad : i), b);
      if (padding == 0) first_pad = i;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_byte(leftover_start + first_pad, kPad);
    uint8_t m = kTable[b];
    if (m == kInvalid) return invalid_byte(leftover_start + i, b);
    last_symbol = b;
    bits |= static_cast<uint64_t>(m) << (64 - (morsels + 1) * 6);
    ++morsels;
  }
  if ((padding + morsels) % 4 != 0) return Err{"Invalid padding"};

  // Two symbols hold 12 bits: 8 make a byte and the other 4 must be zero. "Zh==" leaves 0001 there
  // and is refused.
  const size_t ready_bits = morsels * 6 / 8 * 8;
  const uint64_t unused = ready_bits == 0 ? bits : bits << ready_bits;
  if (unused != 0) {
    return Err{"Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
               std::to_string(leftover_start + morsels - 1) + "."};
  }
  for (size_t s = 0; s < ready_bits; s += 8) out += static_cast<char>(bits >> (56 - s) & 0xff);
  return out;
}

}  // namespace common::base64
