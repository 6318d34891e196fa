#pragma once
// The datagram and packet formats of a UDP association, and the local DNS answer. Pure byte
// work without I/O (also built into the fuzz targets).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/client/socks5/wire.h"
#include "internal/fakedns/provider.h"

namespace socks5 {

inline constexpr std::uint8_t kUDPTypeData = 1;
inline constexpr std::size_t kMaxUDPPacket = 65535;

struct UDPPacket {
  std::uint8_t Type = kUDPTypeData;
  std::uint8_t Fragment = 0;
  std::uint8_t AddressType = 0;
  std::string Address;  // dotted IPv4, IPv6 text form, or the name bytes as they are
  std::uint16_t Port = 0;
  std::span<const std::uint8_t> Data;  // refers into the parsed buffer
};

// Datagram from a local client (RSV 0, FRAG 0, ATYP, address, port, payload).
std::optional<UDPPacket> ParseSOCKS5UDPRequest(std::span<const std::uint8_t> datagram);
// Packet from the tunnel, without its length prefix (type, fragment, ATYP, address, port, data).
std::optional<UDPPacket> ParseUDPOverTCPPacket(std::span<const std::uint8_t> packet);
// The packet bytes for the tunnel, without the length prefix.
std::optional<std::vector<std::uint8_t>> EncodeUDPOverTCPPacket(const UDPPacket& p);
// Datagram for a local client: 00 00 FRAG ATYP address port payload.
std::optional<std::vector<std::uint8_t>> EncodeSOCKS5UDPResponse(const UDPPacket& p);
// The local answer to a DNS query sent through the relay: A (and AAAA when the service has
// IPv6) from fake addresses with TTL 3600, response code always 0; nullopt when the payload is
// not a DNS message.
std::optional<std::vector<std::uint8_t>> LocalDNSAnswer(fakedns::FakeDNSProvider& dns,
                                                        std::span<const std::uint8_t> query);

}  // namespace socks5
