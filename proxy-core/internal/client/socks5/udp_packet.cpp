/*
 * Turns raw bytes into UDPPacket values and back for two layouts, the local SOCKS5 datagram and
 * the tunnel packet. Each parser checks its own header and hands the rest to parseAddress; each
 * encoder writes its own header and hands the rest to appendAddress. A parsed packet's Data points
 * into the input, so that buffer must outlive it. LocalDNSAnswer works on the payload alone and
 * takes its addresses from the provider.
 */
#include "internal/client/socks5/udp_packet.h"

#include "internal/fakedns/dns_message.h"
#include "internal/fakedns/ip.h"

namespace socks5 {

namespace {

constexpr std::uint32_t kLocalDNSTTL = 3600;

// Reads the address at p (ATYP already known) and the port after it.
bool parseAddress(std::span<const std::uint8_t> b, std::size_t p, UDPPacket& out) {
  std::size_t len;
  switch (out.AddressType) {
    case kAtypIPv4:
      if (b.size() < p + 4) return false;
      out.Address = IPv4Text(b.subspan(p).first<4>());
      len = 4;
      break;
    case kAtypDomain:
      // The first test must come first, because it makes reading the length byte b[p] valid. For
      // "a.bc" at p = 4, b[4] is 4, so 9 bytes are needed and the port starts at 9.
      if (b.size() < p + 1 || b.size() < p + 1 + b[p]) return false;
      out.Address.assign(reinterpret_cast<const char*>(&b[p + 1]), b[p]);
      len = 1 + std::size_t(b[p]);
      break;
    case kAtypIPv6:
      if (b.size() < p + 16) return false;
      out.Address = IPv6Text(b.subspan(p).first<16>());
      len = 16;
      break;
    default:
      return false;
  }
  p += len;
  if (b.size() < p + 2) return false;
  out.Port = static_cast<std::uint16_t>((b[p] << 8) | b[p + 1]);
  out.Data = b.subspan(p + 2);
  return true;
}

bool appendAddress(std::vector<std::uint8_t>& o, const UDPPacket& p) {
  if (!AppendAddress(o, p.AddressType, p.Address, p.Port)) return false;
  o.insert(o.end(), p.Data.begin(), p.Data.end());
  return true;
}

std::string dropDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

std::optional<UDPPacket> ParseSOCKS5UDPRequest(std::span<const std::uint8_t> d) {
  // Six bytes only make the header readable; parseAddress checks the real length. Type keeps its
  // default, so the result can be encoded for the tunnel as it is.
  if (d.size() < 6 || d[0] != 0 || d[1] != 0 || d[2] != 0) return std::nullopt;
  UDPPacket p;
  p.AddressType = d[3];
  if (!parseAddress(d, 4, p)) return std::nullopt;
  return p;
}

std::optional<UDPPacket> ParseUDPOverTCPPacket(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || b[0] != kUDPTypeData) return std::nullopt;
  UDPPacket p;
  p.Type = b[0];
  p.Fragment = b[1];
  p.AddressType = b[2];
  if (!parseAddress(b, 3, p)) return std::nullopt;
  return p;
}

std::optional<std::vector<std::uint8_t>> EncodeUDPOverTCPPacket(const UDPPacket& p) {
  std::vector<std::uint8_t> o{p.Type, p.Fragment};
  // An IPv6 packet needs 2 + 1 + 16 + 2 = 21 bytes besides the data; a long name makes the vector
  // grow.
  o.reserve(24 + p.Data.size());
  if (!appendAddress(o, p)) return std::nullopt;
  return o;
}

std::optional<std::vector<std::uint8_t>> EncodeSOCKS5UDPResponse(const UDPPacket& p) {
  std::vector<std::uint8_t> o{0, 0, p.Fragment};
  o.reserve(24 + p.Data.size());
  if (!appendAddress(o, p)) return std::nullopt;
  return o;
}

std::optional<std::vector<std::uint8_t>> LocalDNSAnswer(fakedns::FakeDNSProvider& dns,
                                                        std::span<const std::uint8_t> query) {
  namespace d = fakedns::dns;
  auto q = d::Parse(query);
  if (!q) return std::nullopt;
  d::Message reply = d::MakeReply(*q);
  for (const auto& question : q->questions) {
    const std::string name = dropDot(question.name);
    if (question.type == d::kTypeA) {
      // Without an address the question stays unanswered, but the reply is still sent. The
      // provider sees the name without its final dot, the answer repeats it as asked.
      if (auto ip = dns.Allocate(name)) {
        reply.answers.push_back(d::MakeA(question.name, kLocalDNSTTL, *ip));
      }
    } else if (question.type == d::kTypeAAAA && dns.SupportsIPv6()) {
      if (auto ip = dns.AllocateV6(name)) {
        reply.answers.push_back(d::MakeAAAA(question.name, kLocalDNSTTL, *ip));
      }
    }
  }
  return d::Encode(reply);
}

}  // namespace socks5
