/*
 * Words the reader's error messages: what was found in a node, what was expected, and which key or
 * length was at fault. The functions only build and return texts; invalid_type and
 * invalid_value_integer share unexpected, which in turn relies on the two local helpers for
 * floating point numbers and strings.
 */
#include "records/reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace records::detail {
namespace {

// The shortest digits that read back as v, written as a plain decimal without exponent; whole
// numbers end in ".0" (1e20 reads "100000000000000000000.0", 1e-7 reads "0.0000001").
std::string format_float(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // The text is not null-terminated, so its end comes from res.ptr; 64 bytes leave ample room, as
  // the shortest scientific form of a double takes at most 24.
  std::string sci(buf, res.ptr);  // like "-1.2345e+03"
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int len = static_cast<int>(digits.size());
  // Digits and exponent decide where the point falls. 1e20 has one digit and point 21, so 20 zeros
  // follow; 123.456 has point 3 and is split into 123 and 456; 1e-7 has point -6, so six zeros
  // stand before its digit.
  const int point = exp + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  if (v == 0) return out + "0.0";
  if (point >= len) {
    out += digits + std::string(static_cast<size_t>(point - len), '0') + ".0";
  } else if (point > 0) {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  } else {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  }
  return out;
}

// Debug-style quoting of a text: quotes, backslashes and control characters escaped.
std::string quote(const std::string& s) {
  std::string out = "\"";
  // Bytes are taken as unsigned, or those from 0x80 up would compare below 0x20 where char is
  // signed and be escaped; this way UTF-8 sequences pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[16];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kBool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::kSigned: return "integer `" + std::to_string(n.sint) + "`";
    case Node::Kind::kUnsigned: return "integer `" + std::to_string(n.uint) + "`";
    case Node::Kind::kFloat: return "floating point `" + format_float(n.real) + "`";
    case Node::Kind::kString: return "string " + quote(n.text);
    case Node::Kind::kArray: return "sequence";
    case Node::Kind::kObject: return "map";
  }
  return "null";
}

std::string invalid_type(const Node& n, std::string_view expected) {
  return "invalid type: " + unexpected(n) + ", expected " + std::string(expected);
}

// For an integer that does not fit the target's range, such as -1 for u64, whereas invalid_type is
// for a value of another kind.
std::string invalid_value_integer(const Node& n, std::string_view expected) {
  return "invalid value: " + unexpected(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string struct_with_elements(std::string_view name, size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

}  // namespace records::detail
