/*
 * Scans text byte by byte for control characters and builds an escaped, quoted form of it that
 * stays on one line.
 */
#include "internal/transport/request_text.h"

namespace transport {

bool HasControl(std::string_view s, bool spaceToo) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || (spaceToo && c == ' ')) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Because c is unsigned, UTF-8 bytes from 0x80 up pass unchanged; 0x1b becomes \x1b (high
        // digit 1, low digit 11).
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace transport
