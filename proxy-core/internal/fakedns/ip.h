#pragma once
// Addresses as plain byte sequences (4 bytes IPv4, 16 bytes IPv6) and their text forms, kept
// free of any networking library so that every package can share them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakedns {

using IP = std::vector<std::uint8_t>;

// Parses dotted IPv4 (4 bytes) or IPv6 text (16 bytes); nullopt for anything else.
std::optional<IP> ParseIP(std::string_view text);

// Dotted decimal for IPv4 and for IPv4-mapped IPv6, compressed text for other IPv6; "" otherwise.
std::string IPString(const IP& ip);

// The 4-byte form of an IPv4 or IPv4-mapped address; nullopt for any other address.
std::optional<IP> To4(const IP& ip);

// The 16-byte form (IPv4 becomes IPv4-mapped); nullopt for a length other than 4 or 16.
std::optional<IP> To16(const IP& ip);

struct Network {
  IP address;       // network address (host bits cleared), 4 or 16 bytes
  int prefixLen;    // 0..32 or 0..128
  bool Contains(const IP& ip) const;  // same family only; IPv4-mapped counts as IPv4
};

// Parses "address/length". On failure sets *error to "invalid CIDR address: <text>".
std::optional<Network> ParseCIDR(std::string_view text, std::string* error);

}  // namespace fakedns
