/*
 * Converts addresses between text and bytes and tests whether they fall within a prefix. The
 * length of the byte vector, 4 or 16, is the only mark of the family, so the functions check it
 * before reading. Contains relies on To4 and To16 to bring an address to the network's own length.
 * IPString gives the plain and the mapped form of an IPv4 address the same text.
 */
#include "internal/fakedns/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace fakedns {

namespace {
const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  IP out(16);
  if (s.find(':') == std::string::npos) {
    out.resize(4);
    if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) return out;
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

std::optional<IP> To4(const IP& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() == 16 && std::memcmp(ip.data(), kMappedPrefix, 12) == 0) {
    return IP(ip.begin() + 12, ip.end());
  }
  return std::nullopt;
}

std::optional<IP> To16(const IP& ip) {
  if (ip.size() == 16) return ip;
  if (ip.size() != 4) return std::nullopt;
  IP out(kMappedPrefix, kMappedPrefix + 12);
  out.insert(out.end(), ip.begin(), ip.end());
  return out;
}

std::string IPString(const IP& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (auto v4 = To4(ip)) {
    if (inet_ntop(AF_INET, v4->data(), buf, sizeof buf)) return buf;
    return "";
  }
  if (ip.size() == 16 && inet_ntop(AF_INET6, ip.data(), buf, sizeof buf)) return buf;
  return "";
}

bool Network::Contains(const IP& ip) const {
  // An IPv4 network sees IPv4-mapped addresses as IPv4; an IPv6 network sees IPv4 as mapped.
  std::optional<IP> candidate = address.size() == 4 ? To4(ip) : To16(ip);
  if (!candidate || candidate->size() != address.size()) return false;
  int bits = prefixLen;
  // For a /20 the masks are ff, ff and f0, then bits drops to -4 and the loop ends. A prefix of 0
  // compares nothing and matches every address that converted.
  for (std::size_t i = 0; i < address.size() && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if (((*candidate)[i] & mask) != (address[i] & mask)) return false;
  }
  return true;
}

std::optional<Network> ParseCIDR(std::string_view text, std::string* error) {
  auto fail = [&]() -> std::optional<Network> {
    if (error) *error = "invalid CIDR address: " + std::string(text);
    return std::nullopt;
  };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto addr = ParseIP(text.substr(0, slash));
  std::string_view lenText = text.substr(slash + 1);
  if (!addr || lenText.empty() || lenText.size() > 3) return fail();
  // Refuses "08" but lets a lone "0" through.
  if (lenText.size() > 1 && lenText[0] == '0') return fail();
  int len = 0;
  auto [p, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
  // The end check refuses trailing text such as "8x", which from_chars would otherwise read as 8.
  if (ec != std::errc() || p != lenText.data() + lenText.size()) return fail();
  if (len < 0 || len > static_cast<int>(addr->size() * 8)) return fail();
  Network n{*addr, len};
  int bits = len;
  for (auto& b : n.address) {
    std::uint8_t mask = bits >= 8 ? 0xff : (bits <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - bits)));
    b &= mask;
    bits -= 8;
  }
  return n;
}

}  // namespace fakedns
