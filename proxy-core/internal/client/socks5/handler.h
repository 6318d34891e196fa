#pragma once
// Serves one accepted SOCKS5 connection to its end: greeting (no authentication), request,
// fake-address reversal, routing (tunnel, direct or block), reply, and the two-way relay.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/socks5/local_conn.h"
#include "internal/client/socks5/wire.h"
#include "internal/fakedns/provider.h"
#include "internal/transport/transport.h"
#include "pkg/errs/errs.h"

namespace socks5 {

namespace asio = boost::asio;

// The fake-address DNS as the SOCKS5 side uses it: the handler asks IsFakeIP and GetDomain,
// the UDP association also allocates.
using fakedns::FakeDNSProvider;
using fakedns::IP;

// Opens the tunnelled connection for a request (after reversal); on error it leaves nothing open.
using OnConnect = std::function<asio::awaitable<transport::DialResult>(const std::shared_ptr<LocalConn>& client,
                                                                       const Request& request)>;
// The routing decision for a CONNECT destination (address without port): "block", "direct",
// anything else goes through the tunnel. It may wait: a decision can need a name lookup.
using RouteFunc = std::function<asio::awaitable<std::string>(const std::string& address)>;
// Runs a UDP association to its end and returns its result.
using UdpAssociate = std::function<asio::awaitable<errs::Error>(std::shared_ptr<LocalConn> client, Request request)>;

class Handler {
 public:
  // router empty: every CONNECT goes through the tunnel. udp empty: UDP ASSOCIATE is refused
  // (the configuration's enable_udp is false). fakeDNS null: no reversal.
  // requestTimeout bounds the greeting and the request together, from the start of Handle (the
  // accept); a silent connection then ends like a failed greeting or request.
  Handler(OnConnect onConnect, RouteFunc router, UdpAssociate udp, std::shared_ptr<FakeDNSProvider> fakeDNS,
          std::chrono::milliseconds requestTimeout = kRequestTimeout);

  // Serves the connection and closes it (and the outbound connection) on every way out.
  asio::awaitable<errs::Error> Handle(std::shared_ptr<LocalConn> client) const;

  // Bytes of one relay buffer (two per relayed connection).
  static constexpr std::size_t kRelayBuffer = 32 * 1024;
  static constexpr std::chrono::milliseconds kRequestTimeout{30000};

 private:
  asio::awaitable<errs::Error> handleDirectConnection(const std::shared_ptr<LocalConn>& client,
                                                      const Request& request) const;

  const OnConnect onConnect_;
  const RouteFunc router_;
  const UdpAssociate udp_;
  const std::shared_ptr<FakeDNSProvider> fakeDNS_;
  const std::chrono::milliseconds requestTimeout_;
};

// The greeting; the error is the read or write failure, or the version text.
asio::awaitable<errs::Error> handleAuth(LocalConn& client);

struct RequestResult {
  Request request;
  errs::Error err;
};
asio::awaitable<RequestResult> handleRequest(LocalConn& client);

// Writes the 10-byte reply for the request's destination; returns the write error.
asio::awaitable<errs::Error> sendReply(LocalConn& client, std::uint8_t rep, const std::string& address,
                                       std::uint16_t port);

// Relays both directions until both end. When the outbound side ends (end of stream or error)
// the client's sending side is shut down, so a client waiting for the end of the stream sees it;
// a client that ends its own side only ends that direction, and the tunnel is never half-closed.
// An outbound plain TCP connection (a direct dial) has its sending side shut down when the
// client-to-outbound copy fails. The result is an error only when both directions failed: the
// one that failed first.
asio::awaitable<errs::Error> forward(LocalConn& client, transport::Connection& outbound);
asio::awaitable<errs::Error> forward(LocalConn& client, LocalConn& outbound);

}  // namespace socks5
