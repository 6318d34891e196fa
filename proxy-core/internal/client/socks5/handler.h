#pragma once
// Serves one accepted SOCKS5 connection to its end: greeting (no authentication), request,
// fake-address reversal, routing (tunnel, direct or block), reply, and the two-way relay.
#include <array>
#include <chrono>
#include <span>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/socks5/local_conn.h"
#include "internal/client/socks5/relay.h"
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

  // Bytes of one relay buffer (taken from a pool while data is in flight).
  static constexpr std::size_t kRelayBuffer = kRelayBufferBytes;
  static constexpr std::chrono::milliseconds kRequestTimeout{30000};

 private:
  asio::awaitable<errs::Error> handleDirectConnection(const std::shared_ptr<LocalConn>& client,
                                                      const Request& request,
                                                      std::span<const std::uint8_t> early) const;

  const OnConnect onConnect_;
  const RouteFunc router_;
  const UdpAssociate udp_;
  const std::shared_ptr<FakeDNSProvider> fakeDNS_;
  const std::chrono::milliseconds requestTimeout_;
};

// What the client has sent and the handler has not parsed yet. The greeting and the request are
// read through it, so bytes that arrive together are parsed together (one read for a client
// that sends both at once), and whatever follows the request stays here for the destination.
// No read asks for more than is needed: a client waiting for the method selection before it
// sends its request gets it at once.
class ClientInput {
 public:
  static constexpr std::size_t kCapacity = 512;  // a greeting or a request is at most 262 bytes

  explicit ClientInput(LocalConn& conn) : conn_(conn) {}
  LocalConn& Conn() { return conn_; }
  // Reads until at least n (<= 262) bytes are unparsed. An end of stream before the first of
  // them is EOF, after it "unexpected EOF".
  asio::awaitable<errs::Error> Need(std::size_t n);
  // The next n unparsed bytes, which Need(n) made available; they count as parsed.
  std::span<const std::uint8_t> Take(std::size_t n);
  // What is unparsed.
  std::span<const std::uint8_t> Rest() const { return {buf_.data() + begin_, end_ - begin_}; }

 private:
  LocalConn& conn_;
  std::array<std::uint8_t, kCapacity> buf_{};
  std::size_t begin_ = 0, end_ = 0;
};

// The greeting; the error is the read or write failure, or the version text.
asio::awaitable<errs::Error> handleAuth(ClientInput& in);

struct RequestResult {
  Request request;
  errs::Error err;
};
asio::awaitable<RequestResult> handleRequest(ClientInput& in);

// Writes the 10-byte reply for the request's destination; returns the write error.
asio::awaitable<errs::Error> sendReply(LocalConn& client, std::uint8_t rep, const std::string& address,
                                       std::uint16_t port);

}  // namespace socks5
