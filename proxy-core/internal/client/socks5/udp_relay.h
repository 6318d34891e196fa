#pragma once
// UDP ASSOCIATE: datagrams of local clients travel through one tunnelled connection as
// length-prefixed UDP-over-TCP packets (udp_packet.h), and DNS queries to port 53 are answered
// locally from the fake-address service.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/client/socks5/udp_packet.h"
#include "internal/client/socks5/wire.h"
#include "internal/fakedns/provider.h"
#include "internal/transport/transport.h"
#include "pkg/errs/errs.h"

namespace socks5 {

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
