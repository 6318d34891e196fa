/*
 * Checks UTF-8 one sequence at a time and builds validation, lossy decoding and trimming on that
 * check. check_at judges a single sequence, first_fault walks it across the text, and the
 * resulting Fault tells where the valid part ends and how many bytes to skip. validate turns the
 * fault into an error text, while decode_lossy replaces it and carries on behind it.
 */
#include "common/utf8.h"

#include <cstdint>
#include <optional>

namespace common::utf8 {
namespace {

struct Fault {
  // Counted from the start of the whole text, even when the scan began further on.
  size_t valid_up_to;
  std::optional<size_t> error_len;  // none: the input ended inside a sequence
};

// The width a lead byte announces, or 0 for a byte that cannot start a sequence: continuation
// bytes, 0xc0 and 0xc1 (overlong forms only) and 0xf5 upward.
size_t char_width(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

bool is_cont(uint8_t b) { return (b & 0xc0) == 0x80; }

// Checks the sequence starting at `at`; returns its width or the fault.
std::optional<Fault> check_at(std::string_view s, size_t at, size_t& width) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t first = b(at);
  const size_t w = char_width(first);
  width = w;
  if (w == 1) return std::nullopt;
  if (w == 0) return Fault{at, 1};
  auto need = [&](size_t k) { return at + k < s.size(); };
  if (!need(1)) return Fault{at, std::nullopt};
  const uint8_t second = b(at + 1);
  bool second_ok = is_cont(second);
  if (w == 3) {
    // The narrower second-byte ranges shut out overlong forms (0xe0, 0xf0), surrogates (0xed) and
    // code points above U+10FFFF (0xf4).
    if (first == 0xe0) second_ok = second >= 0xa0 && second <= 0xbf;
    if (first == 0xed) second_ok = second >= 0x80 && second <= 0x9f;
  } else if (w == 4) {
    if (first == 0xf0) second_ok = second >= 0x90 && second <= 0xbf;
    if (first == 0xf4) second_ok = second >= 0x80 && second <= 0x8f;
  }
  if (!second_ok) return Fault{at, 1};
  for (size_t k = 2; k < w; ++k) {
    if (!need(k)) return Fault{at, std::nullopt};
    // The k good bytes count as one fault: 0xe2 0x82 0x41 gives length 2, so decoding resumes at
    // 0x41.
    if (!is_cont(b(at + k))) return Fault{at, k};
  }
  return std::nullopt;
}

std::optional<Fault> first_fault(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size();) {
    size_t w = 0;
    if (auto f = check_at(s, i, w)) return f;
    i += w;
  }
  return std::nullopt;
}

// The code point of the valid sequence of `width` bytes at `at`.
char32_t code_point(std::string_view s, size_t at, size_t width) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[at + k]); };
  if (width == 1) return b(0);
  // Keeps the payload bits of the lead byte: for width 3 the mask is 0x0f, and 0xe3 0x80 0x80
  // yields 0x3000.
  char32_t cp = b(0) & (0xff >> (width + 1));
  for (size_t k = 1; k < width; ++k) cp = (cp << 6) | (b(k) & 0x3f);
  return cp;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Whether a valid white-space character of `width` bytes starts at `at`.
bool white_space_at(std::string_view s, size_t at, size_t& width) {
  if (check_at(s, at, width) || width == 0 || at + width > s.size()) return false;
  return is_white_space(code_point(s, at, width));
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0, width = 0;
  while (begin < s.size() && white_space_at(s, begin, width)) begin += width;
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;  // back over continuation bytes to the start of the last character
    while (start > begin && end - start < 4 && is_cont(static_cast<uint8_t>(s[start]))) --start;
    // The character must finish exactly at end; if stray continuation bytes follow it, trimming
    // stops there.
    if (!white_space_at(s, start, width) || start + width != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

Status validate(std::string_view bytes) {
  auto f = first_fault(bytes, 0);
  if (!f) return ok_status();
  if (f->error_len) {
    return Err{"invalid utf-8 sequence of " + std::to_string(*f->error_len) +
               " bytes from index " + std::to_string(f->valid_up_to)};
  }
  return Err{"incomplete utf-8 byte sequence from index " + std::to_string(f->valid_up_to)};
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto f = first_fault(bytes, i);
    if (!f) {
      out.append(bytes.substr(i));
      break;
    }
    out.append(bytes.substr(i, f->valid_up_to - i));
    out.append("\xEF\xBF\xBD");
    if (!f->error_len) break;
    // error_len is at least 1 here, so the loop always advances.
    i = f->valid_up_to + *f->error_len;
  }
  return out;
}

}  // namespace common::utf8
