#pragma once
// UDP ASSOCIATE: datagrams of local clients travel through one tunnelled connection as
// length-prefixed UDP-over-TCP packets, and DNS queries to port 53 are answered locally from
// the fake-address service.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/client/socks5/wire.h"
#include "internal/fakedns/provider.h"
#include "internal/transport/transport.h"
#include "pkg/errs/errs.h"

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

class UDPRelay : public std::enable_shared_from_this<UDPRelay> {
 public:
  // Everything runs on ex, the executor of the tunnel connection.
  UDPRelay(boost::asio::any_io_executor ex, std::shared_ptr<transport::Connection> tunnel,
           std::shared_ptr<fakedns::FakeDNSProvider> fakeDNS);
  ~UDPRelay();

  // Binds the local UDP socket on localAddr ("127.0.0.1:0") and starts both loops. onTunnelEnd
  // runs once when the tunnel side ends (end of stream, a read error, a time-out inside a
  // packet, a length over 65,535). The bound address comes back in boundIP and boundPort.
  errs::Error Start(const std::string& localAddr, std::function<void()> onTunnelEnd,
                    std::string& boundIP, std::uint16_t& boundPort);
  // Closes the socket and the tunnel connection; both loops end. Any number of times.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Opens the tunnel for a UDP ASSOCIATE request.
using UDPConnect = std::function<boost::asio::awaitable<transport::DialResult>(const Request&)>;

// Runs one association to its end on the control connection: the tunnel, the relay, the reply,
// then the watch of the control connection. Ends when the control connection ends or when the
// tunnel side of the relay ends. Does not close the control connection.
boost::asio::awaitable<errs::Error> HandleUDPAssociate(
    std::shared_ptr<transport::Connection> control, Request request, UDPConnect onConnect,
    std::shared_ptr<fakedns::FakeDNSProvider> fakeDNS);

}  // namespace socks5
