#pragma once
// SOCKS5 wire format (RFC 1928) as the local server speaks it: no authentication, CONNECT and
// UDP ASSOCIATE, every reply 10 bytes with an IPv4 address field. Pure byte work, no I/O.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace socks5 {

inline constexpr std::uint8_t kVersion = 5;

inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;

inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;

inline constexpr std::uint8_t kRepSuccess = 0;
inline constexpr std::uint8_t kRepFailure = 1;

// One client request, after fake-address reversal when that applies.
struct Request {
  std::uint8_t Version = kVersion;
  std::uint8_t Command = 0;
  std::uint8_t AddressType = 0;
  std::string Address;  // dotted IPv4, IPv6 text form, or the domain name exactly as received
  std::uint16_t Port = 0;
};

// The method byte answering a greeting: no-auth when offered, else "no acceptable method".
std::uint8_t SelectMethod(std::span<const std::uint8_t> methods);

// Checks of the 4-byte request head (VER CMD RSV ATYP) in their fixed order; the error text
// of the first that fails, or nothing.
std::optional<std::string> CheckRequestHead(std::span<const std::uint8_t, 4> head);

// Address texts of the two binary forms. An IPv4-mapped IPv6 address prints as dotted IPv4;
// any other IPv6 address in the RFC 5952 form (lower case, longest zero run of two or more
// groups compressed, the first of equal runs).
std::string IPv4Text(std::span<const std::uint8_t, 4> bytes);
std::string IPv6Text(std::span<const std::uint8_t, 16> bytes);

// The four bytes of an IPv4 address text, also of an IPv4-mapped IPv6 text; nothing otherwise.
std::optional<std::array<std::uint8_t, 4>> IPv4Bytes(std::string_view address);

// A reply: 05 REP 00 01, the four address bytes (zero for a name or a non-mapped IPv6
// address), the port big-endian.
std::array<std::uint8_t, 10> EncodeReply(std::uint8_t rep, std::string_view address, std::uint16_t port);

// The address type a client states for a host: IPv4 or IPv6 for an IP literal, a name otherwise.
std::uint8_t AddressTypeOf(std::string_view host);

// Appends ATYP, the address in that type's form and the big-endian port, as requests and UDP
// datagrams carry them; false (out unchanged) when the address does not fit its type.
bool AppendAddress(std::vector<std::uint8_t>& out, std::uint8_t atyp, std::string_view address,
                   std::uint16_t port);

}  // namespace socks5
