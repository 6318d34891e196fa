#include "records/reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace records::detail {
namespace {

// Shortest round-trip form: plain digits for magnitudes in [1e-5, 1e16) (with ".0" for whole
// numbers), else mantissa and exponent ("1e16", "1.5e-7").
std::string format_float(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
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
  const int kk = exp + 1;  // 10^(kk-1) <= |v| < 10^kk
  std::string out = negative ? "-" : "";
  if (v == 0) return out + "0.0";
  if (len <= kk && kk <= 16) {
    out += digits + std::string(static_cast<size_t>(kk - len), '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else if (len == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// Debug-style quoting of a text: quotes, backslashes and control characters escaped.
std::string quote(const std::string& s) {
  std::string out = "\"";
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
