/*
 * Turns SOCKS5 bytes into values and back: it picks the greeting's method, checks a request head,
 * prints binary addresses as text, and builds replies and address fields. No state survives a
 * call. IPv6Text and IPv4Bytes share isMapped, so both treat the same addresses as IPv4.
 * EncodeReply takes its address from IPv4Bytes, while AddressTypeOf and AppendAddress go through
 * fakedns::ParseIP.
 */
#include "internal/client/socks5/wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "internal/fakedns/ip.h"
#include "pkg/strfmt/sprintf.h"

namespace socks5 {

namespace {
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Reads 12 bytes without a length check, so v6 must point at no fewer; both callers pass 16-byte
// addresses.
bool isMapped(const std::uint8_t* v6) { return std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), v6); }
}  // namespace

std::uint8_t SelectMethod(std::span<const std::uint8_t> methods) {
  return std::find(methods.begin(), methods.end(), kMethodNoAuth) != methods.end() ? kMethodNoAuth
                                                                                   : kMethodNoAcceptable;
}

std::optional<std::string> CheckRequestHead(std::span<const std::uint8_t, 4> head) {
  const std::uint8_t ver = head[0], cmd = head[1], rsv = head[2], atyp = head[3];
  if (ver != kVersion) return strfmt::Sprintf("不支持的 SOCKS 版本: %d", ver);
  if (rsv != 0) return std::string("保留字段不为 0");
  if (cmd != kCmdConnect && cmd != kCmdUdpAssociate) return strfmt::Sprintf("不支持的命令: %d", cmd);
  if (atyp != kAtypIPv4 && atyp != kAtypDomain && atyp != kAtypIPv6) {
    return strfmt::Sprintf("不支持的地址类型: %d", atyp);
  }
  return std::nullopt;
}

std::string IPv4Text(std::span<const std::uint8_t, 4> b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

std::string IPv6Text(std::span<const std::uint8_t, 16> b) {
  if (isMapped(b.data())) {
    return IPv4Text(b.subspan<12, 4>());
  }
  unsigned groups[8];
  // Joins each big-endian byte pair into one group: 0x20, 0x01 becomes 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: with zeros at groups 2-3 and 5-6,
    // bestStart stays 2.
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  // A lone zero group is printed as "0"; -1 matches no index in the loop below.
  if (bestLen < 2) bestStart = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i adds the last step: for ::1 the run covers groups 0 to 6, i becomes 6
      // here and 7 on the next pass.
      i += bestLen - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so a further separator would give three.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::optional<std::array<std::uint8_t, 4>> IPv4Bytes(std::string_view address) {
  const std::string text(address);  // inet_pton wants a terminated string
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4;
  std::uint8_t v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    if (isMapped(v6)) {
      std::copy(v6 + 12, v6 + 16, v4.begin());
      return v4;
    }
  }
  return std::nullopt;
}

std::array<std::uint8_t, 10> EncodeReply(std::uint8_t rep, std::string_view address, std::uint16_t port) {
  std::array<std::uint8_t, 10> out{kVersion, rep, 0, kAtypIPv4, 0, 0, 0, 0,
                                   static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  // When no IPv4 bytes come back, the four zeros set above stay in place, so the reply keeps its
  // fixed length.
  if (auto v4 = IPv4Bytes(address)) std::copy(v4->begin(), v4->end(), out.begin() + 4);
  return out;
}

std::uint8_t AddressTypeOf(std::string_view host) {
  auto ip = fakedns::ParseIP(host);
  if (!ip) return kAtypDomain;
  return ip->size() == 4 ? kAtypIPv4 : kAtypIPv6;
}

bool AppendAddress(std::vector<std::uint8_t>& out, std::uint8_t atyp, std::string_view address,
                   std::uint16_t port) {
  // The address is assembled here first, so every refusal returns before out is touched.
  std::vector<std::uint8_t> bytes;
  switch (atyp) {
    case kAtypIPv4: {
      auto ip = fakedns::ParseIP(address);
      if (!ip || ip->size() != 4) return false;
      bytes.assign(ip->begin(), ip->end());
      break;
    }
    case kAtypDomain:
      // The name's length travels in one byte, ahead of its characters: "example.com" is written
      // as 11 and then 11 bytes.
      if (address.size() > 255) return false;
      bytes.push_back(static_cast<std::uint8_t>(address.size()));
      bytes.insert(bytes.end(), address.begin(), address.end());
      break;
    case kAtypIPv6: {
      auto ip = fakedns::ParseIP(address);
      auto ip16 = ip ? fakedns::To16(*ip) : std::nullopt;
      if (!ip16) return false;
      bytes.assign(ip16->begin(), ip16->end());
      break;
    }
    default:
      return false;
  }
  out.push_back(atyp);
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  return true;
}

}  // namespace socks5
