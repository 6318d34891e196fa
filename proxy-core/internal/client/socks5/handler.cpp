/*
 * Takes one SOCKS5 client from greeting to relay. Handle drives the steps in a fixed order:
 * handleAuth and handleRequest parse through one shared ClientInput, a fake IP is turned back into
 * its name, and the request then goes to the UDP callback, a refusal, a direct dial or the tunnel
 * callback. Both dialling paths send the success reply before forward starts, and hand it the
 * bytes that arrived behind the request.
 */
#include "internal/client/socks5/handler.h"

#include <arpa/inet.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/resolve/resolve.h"
#include "internal/transport/tcp/socket.h"
#include "pkg/strfmt/sprintf.h"

namespace socks5 {

namespace {

using Tcp = asio::ip::tcp;

std::optional<IP> parseIP(const std::string& text) {
  IP ip(16);
  if (inet_pton(AF_INET, text.c_str(), ip.data()) == 1) {
    ip.resize(4);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

// Closes the connection when the scope ends, so an early co_return or an exception needs no close
// of its own. A null pointer is skipped.
template <class T>
struct CloseOnExit {
  std::shared_ptr<T> conn;
  ~CloseOnExit() {
    if (conn) conn->Close();
  }
};

}  // namespace

Handler::Handler(OnConnect onConnect, RouteFunc router, UdpAssociate udp, std::shared_ptr<FakeDNSProvider> fakeDNS,
                 std::chrono::milliseconds requestTimeout)
    : onConnect_(std::move(onConnect)),
      router_(std::move(router)),
      udp_(std::move(udp)),
      fakeDNS_(std::move(fakeDNS)),
      requestTimeout_(requestTimeout) {}

asio::awaitable<errs::Error> ClientInput::Need(std::size_t n) {
  const std::size_t had = end_ - begin_;
  if (had >= n) co_return errs::Error();
  // With begin_ at 500, 5 bytes unparsed and n = 20, the data would end at 520, past the 512 of
  // the buffer, so the 5 bytes move to the front. The move overwrites what earlier Take spans
  // point to. The ranges may overlap, hence memmove.
  if (begin_ + n > kCapacity) {  // make room at the back
    std::memmove(buf_.data(), buf_.data() + begin_, had);
    begin_ = 0;
    end_ = had;
  }
  while (end_ - begin_ < n) {
    auto r = co_await conn_.Read(std::span(buf_.data() + end_, kCapacity - end_));
    end_ += r.n;
    // Tested before the error: a read that brings the last needed bytes together with an end of
    // stream still counts as success.
    if (end_ - begin_ >= n) break;
    if (r.err) {
      if (errs::IsEOF(r.err) && end_ - begin_ > 0) co_return errs::New("unexpected EOF");
      co_return r.err;
    }
  }
  co_return errs::Error();
}

// Does not check n, so Need(n) must have succeeded first. The span points into the buffer and is
// only good until a later Need moves or overwrites the data.
std::span<const std::uint8_t> ClientInput::Take(std::size_t n) {
  std::span<const std::uint8_t> out(buf_.data() + begin_, n);
  begin_ += n;
  return out;
}

asio::awaitable<errs::Error> handleAuth(ClientInput& in) {
  if (auto err = co_await in.Need(2)) co_return err;
  const auto head = in.Take(2);
  if (head[0] != kVersion) co_return errs::New(strfmt::Sprintf("不支持的 SOCKS 版本: %d", head[0]));
  const std::size_t count = head[1];
  // A count of 0 passes straight through: Need(0) returns at once and SelectMethod gets an empty
  // list.
  if (auto err = co_await in.Need(count)) co_return err;
  // After "no acceptable method" the connection stays open: a client that sends a request
  // anyway is served, one that hangs up ends in the request step.
  const std::uint8_t reply[2] = {kVersion, SelectMethod(in.Take(count))};
  co_return (co_await in.Conn().Write(reply)).err;
}

asio::awaitable<RequestResult> handleRequest(ClientInput& in) {
  RequestResult out;
  if ((out.err = co_await in.Need(4))) co_return out;
  const auto head = in.Take(4);
  // Checked before the address is read, so a bad head fails without waiting for more bytes. The
  // client gets no reply for it, only the close.
  if (auto bad = CheckRequestHead(head.first<4>())) {
    out.err = errs::New(*bad);
    co_return out;
  }
  Request& req = out.request;
  req.Version = head[0];
  req.Command = head[1];
  req.AddressType = head[3];
  switch (req.AddressType) {
    case kAtypIPv4: {
      if ((out.err = co_await in.Need(4))) co_return out;
      req.Address = IPv4Text(in.Take(4).first<4>());
      break;
    }
    case kAtypIPv6: {
      if ((out.err = co_await in.Need(16))) co_return out;
      req.Address = IPv6Text(in.Take(16).first<16>());
      break;
    }
    default: {
      if ((out.err = co_await in.Need(1))) co_return out;
      // One length byte comes before the name. A length of 0 is accepted and leaves the address
      // empty.
      const std::size_t len = in.Take(1)[0];
      if ((out.err = co_await in.Need(len))) co_return out;
      const auto name = in.Take(len);
      req.Address.assign(name.begin(), name.end());
    }
  }
  if ((out.err = co_await in.Need(2))) co_return out;
  const auto port = in.Take(2);
  // The port is sent high byte first: 0x01 0xBB is 256 + 187 = 443.
  req.Port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return out;
}

asio::awaitable<errs::Error> sendReply(LocalConn& client, std::uint8_t rep, const std::string& address,
                                       std::uint16_t port) {
  const auto bytes = EncodeReply(rep, address, port);
  co_return (co_await client.Write(bytes)).err;
}

asio::awaitable<errs::Error> Handler::Handle(std::shared_ptr<LocalConn> client) const {
  CloseOnExit<LocalConn> closeClient{client};
  // A connection that never completes its request must not hold its descriptor for ever.
  client->SetDeadline(transport::Clock::now() + requestTimeout_);
  ClientInput in(*client);
  if (auto err = co_await handleAuth(in)) co_return errs::Wrap("认证失败: ", err);
  auto [req, reqErr] = co_await handleRequest(in);
  if (reqErr) co_return errs::Wrap("请求处理失败: ", reqErr);
  // Sent right behind the request: the destination gets these first.
  const auto early = in.Rest();
  client->SetDeadline(transport::TimePoint{});  // the relay and a UDP association keep no bound

  // Done before routing, so the router and the dial see the name. A fake IP with no known name
  // stays as it is, and a request that came with a name is not looked at.
  if (fakeDNS_ && (req.AddressType == kAtypIPv4 || req.AddressType == kAtypIPv6)) {
    if (auto ip = parseIP(req.Address); ip && fakeDNS_->IsFakeIP(*ip)) {
      if (auto domain = fakeDNS_->GetDomain(*ip)) {
        req.Address = *domain;
        req.AddressType = kAtypDomain;
      }
    }
  }

  // Branches off before the router, so a "block" decision does not apply to UDP associations.
  if (req.Command == kCmdUdpAssociate) {
    if (udp_) co_return co_await udp_(client, req);
    co_await sendReply(*client, kRepFailure, req.Address, req.Port);
    co_return errs::New("UDP 功能未启用");
  }

  if (router_) {
    auto decide = router_(req.Address);  // own statement: g++ 12 coroutine temporaries
    const std::string action = co_await std::move(decide);
    if (action == "block") {
      co_await sendReply(*client, kRepFailure, req.Address, req.Port);
      co_return errs::New(strfmt::Sprintf("连接被阻断: %s", req.Address));
    }
    if (action == "direct") co_return co_await handleDirectConnection(client, req, early);
  }

  auto [outbound, dialErr] = co_await onConnect_(client, req);
  if (dialErr) {
    co_await sendReply(*client, kRepFailure, req.Address, req.Port);
    co_return errs::Wrap("连接目标失败: ", dialErr);
  }
  // Declared after closeClient, so it is destroyed first: the outbound side closes before the
  // client side.
  CloseOnExit<transport::Connection> closeOutbound{outbound};
  if (auto err = co_await sendReply(*client, kRepSuccess, req.Address, req.Port)) {
    co_return errs::Wrap("发送响应失败: ", err);
  }
  co_return co_await forward(*client, *outbound, early);
}

// The references and the early span belong to the frame of Handle, which awaits this call; running
// it detached would leave them dangling.
asio::awaitable<errs::Error> Handler::handleDirectConnection(const std::shared_ptr<LocalConn>& client,
                                                             const Request& req,
                                                             std::span<const std::uint8_t> early) const {
  auto ex = co_await asio::this_coro::executor;
  const std::string hostport = transport::JoinHostPort(req.Address, std::to_string(req.Port));
  Tcp::socket socket(ex);
  // No deadline of its own: the dial waits as long as the system's resolver takes. An IP
  // literal is its own answer.
  resolve::Answer answer;
  if (auto ip = resolve::Literal(req.Address)) {
    answer.addresses.push_back(*ip);
  } else {
    auto lookup = resolve::Default().Lookup(req.Address);
    answer = co_await std::move(lookup);
  }
  // A failed lookup skips the dial and shares the failure reply below with a failed connect.
  boost::system::error_code ec = answer.error;
  if (!ec) {
    std::vector<Tcp::endpoint> endpoints;
    for (const auto& ip : answer.addresses) endpoints.emplace_back(ip, req.Port);
    // Tries the endpoints in order until one connects; which one it was is not needed.
    std::tie(ec, std::ignore) = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) {
    co_await sendReply(*client, kRepFailure, req.Address, req.Port);
    co_return errs::Wrap("直连目标失败: ", errs::FromCode(ec, "dial tcp " + hostport + ": " + ec.message()));
  }
  // Sends small writes without waiting to fill a segment. Passing ec keeps a failure from
  // throwing, and the relay goes on without the option.
  socket.set_option(Tcp::no_delay(true), ec);
  auto outbound = tcp::NewStreamConnection(std::move(socket), {});
  CloseOnExit<LocalConn> closeOutbound{outbound};
  if (auto err = co_await sendReply(*client, kRepSuccess, req.Address, req.Port)) {
    co_return errs::Wrap("发送响应失败: ", err);
  }
  co_return co_await forward(*client, *outbound, early);
}

}  // namespace socks5
