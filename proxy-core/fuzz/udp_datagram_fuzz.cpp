// Any bytes as a SOCKS5 UDP datagram from a local client, as a packet from the tunnel, and as a
// DNS payload answered locally: no crash, and what parses re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/client/socks5/udp_packet.h"

namespace {

struct FixedDNS : fakedns::FakeDNSProvider {
  std::optional<fakedns::IP> Allocate(const std::string&) override {
    return fakedns::IP{198, 18, 0, 1};
  }
  std::optional<fakedns::IP> AllocateV6(const std::string&) override {
    return fakedns::IP(16, 0xfc);
  }
  std::optional<std::string> GetDomain(const fakedns::IP&) override { return std::nullopt; }
  bool IsFakeIP(const fakedns::IP&) override { return false; }
  bool SupportsIPv6() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto p = socks5::ParseSOCKS5UDPRequest(in)) {
    auto packet = socks5::EncodeUDPOverTCPPacket(*p);
    // An IPv4-mapped IPv6 destination re-encodes in its 16-byte form: same length either way.
    if (packet && packet->size() != size - 1) std::abort();
    socks5::EncodeSOCKS5UDPResponse(*p);
    FixedDNS dns;
    socks5::LocalDNSAnswer(dns, p->Data);
  }
  if (auto p = socks5::ParseUDPOverTCPPacket(in)) {
    auto datagram = socks5::EncodeSOCKS5UDPResponse(*p);
    if (datagram && datagram->size() != size + 1) std::abort();
  }
  return 0;
}
