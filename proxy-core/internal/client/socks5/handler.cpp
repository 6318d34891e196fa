#include "internal/client/socks5/handler.h"

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/resolve/resolve.h"
#include "internal/transport/tcp/socket.h"
#include "pkg/strfmt/sprintf.h"

namespace socks5 {

namespace {

using Tcp = asio::ip::tcp;

// Reads exactly buf.size() bytes. An end of stream before the first byte is EOF, after it
// "unexpected EOF".
asio::awaitable<errs::Error> readFull(LocalConn& c, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf.subspan(got));
    got += r.n;
    if (got == buf.size()) break;
    if (r.err) {
      if (errs::IsEOF(r.err) && got > 0) co_return errs::New("unexpected EOF");
      co_return r.err;
    }
  }
  co_return errs::Error();
}

std::optional<IP> parseIP(const std::string& text) {
  IP ip(16);
  if (inet_pton(AF_INET, text.c_str(), ip.data()) == 1) {
    ip.resize(4);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

template <class T>
struct CloseOnExit {
  std::shared_ptr<T> conn;
  ~CloseOnExit() {
    if (conn) conn->Close();
  }
};

template <class Src, class Dst>
asio::awaitable<errs::Error> copyStream(Src& src, Dst& dst) {
  std::vector<std::uint8_t> buf(Handler::kRelayBuffer);
  for (;;) {
    auto r = co_await src.Read(buf);
    if (r.n > 0) {
      auto w = co_await dst.Write(std::span<const std::uint8_t>(buf.data(), r.n));
      if (w.err) co_return w.err;
    }
    if (r.err) co_return errs::IsEOF(r.err) ? errs::Error() : r.err;
  }
}

template <class Out>
asio::awaitable<errs::Error> forwardImpl(LocalConn& client, Out& outbound, LocalConn* plainOutbound) {
  using namespace asio::experimental::awaitable_operators;
  int finished = 0, upOrder = 0, downOrder = 0;
  auto up = [&]() -> asio::awaitable<errs::Error> {
    auto err = co_await copyStream(client, outbound);
    upOrder = ++finished;
    if (err && plainOutbound) plainOutbound->ShutdownWrite();
    co_return err;
  };
  auto down = [&]() -> asio::awaitable<errs::Error> {
    auto err = co_await copyStream(outbound, client);
    downOrder = ++finished;
    client.ShutdownWrite();  // the client must see the end, whatever ended the remote side
    co_return err;
  };
  auto [upErr, downErr] = co_await (up() && down());
  if (upErr && downErr) co_return upOrder < downOrder ? upErr : downErr;
  co_return errs::Error();
}

}  // namespace

Handler::Handler(OnConnect onConnect, RouteFunc router, UdpAssociate udp, std::shared_ptr<FakeDNSProvider> fakeDNS)
    : onConnect_(std::move(onConnect)), router_(std::move(router)), udp_(std::move(udp)), fakeDNS_(std::move(fakeDNS)) {}

asio::awaitable<errs::Error> handleAuth(LocalConn& client) {
  std::uint8_t head[2];
  if (auto err = co_await readFull(client, head)) co_return err;
  if (head[0] != kVersion) co_return errs::New(strfmt::Sprintf("不支持的 SOCKS 版本: %d", head[0]));
  std::vector<std::uint8_t> methods(head[1]);
  if (auto err = co_await readFull(client, methods)) co_return err;
  // After "no acceptable method" the connection stays open: a client that sends a request
  // anyway is served, one that hangs up ends in the request step.
  const std::uint8_t reply[2] = {kVersion, SelectMethod(methods)};
  co_return (co_await client.Write(reply)).err;
}

asio::awaitable<RequestResult> handleRequest(LocalConn& client) {
  RequestResult out;
  std::array<std::uint8_t, 4> head;
  if ((out.err = co_await readFull(client, head))) co_return out;
  if (auto bad = CheckRequestHead(head)) {
    out.err = errs::New(*bad);
    co_return out;
  }
  Request& req = out.request;
  req.Version = head[0];
  req.Command = head[1];
  req.AddressType = head[3];
  switch (req.AddressType) {
    case kAtypIPv4: {
      std::array<std::uint8_t, 4> a;
      if ((out.err = co_await readFull(client, a))) co_return out;
      req.Address = IPv4Text(a);
      break;
    }
    case kAtypIPv6: {
      std::array<std::uint8_t, 16> a;
      if ((out.err = co_await readFull(client, a))) co_return out;
      req.Address = IPv6Text(a);
      break;
    }
    default: {
      std::uint8_t len;
      if ((out.err = co_await readFull(client, std::span(&len, 1)))) co_return out;
      req.Address.resize(len);
      if ((out.err = co_await readFull(client, std::span(reinterpret_cast<std::uint8_t*>(req.Address.data()), len)))) {
        co_return out;
      }
    }
  }
  std::uint8_t port[2];
  if ((out.err = co_await readFull(client, port))) co_return out;
  req.Port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return out;
}

asio::awaitable<errs::Error> sendReply(LocalConn& client, std::uint8_t rep, const std::string& address,
                                       std::uint16_t port) {
  const auto bytes = EncodeReply(rep, address, port);
  co_return (co_await client.Write(bytes)).err;
}

asio::awaitable<errs::Error> forward(LocalConn& client, transport::Connection& outbound) {
  return forwardImpl(client, outbound, nullptr);
}

asio::awaitable<errs::Error> forward(LocalConn& client, LocalConn& outbound) {
  return forwardImpl(client, outbound, &outbound);
}

asio::awaitable<errs::Error> Handler::Handle(std::shared_ptr<LocalConn> client) const {
  CloseOnExit<LocalConn> closeClient{client};
  if (auto err = co_await handleAuth(*client)) co_return errs::Wrap("认证失败: ", err);
  auto [req, reqErr] = co_await handleRequest(*client);
  if (reqErr) co_return errs::Wrap("请求处理失败: ", reqErr);

  if (fakeDNS_ && (req.AddressType == kAtypIPv4 || req.AddressType == kAtypIPv6)) {
    if (auto ip = parseIP(req.Address); ip && fakeDNS_->IsFakeIP(*ip)) {
      if (auto domain = fakeDNS_->GetDomain(*ip)) {
        req.Address = *domain;
        req.AddressType = kAtypDomain;
      }
    }
  }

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
    if (action == "direct") co_return co_await handleDirectConnection(client, req);
  }

  auto [outbound, dialErr] = co_await onConnect_(client, req);
  if (dialErr) {
    co_await sendReply(*client, kRepFailure, req.Address, req.Port);
    co_return errs::Wrap("连接目标失败: ", dialErr);
  }
  CloseOnExit<transport::Connection> closeOutbound{outbound};
  if (auto err = co_await sendReply(*client, kRepSuccess, req.Address, req.Port)) {
    co_return errs::Wrap("发送响应失败: ", err);
  }
  co_return co_await forward(*client, *outbound);
}

asio::awaitable<errs::Error> Handler::handleDirectConnection(const std::shared_ptr<LocalConn>& client,
                                                             const Request& req) const {
  auto ex = co_await asio::this_coro::executor;
  const std::string hostport = transport::JoinHostPort(req.Address, std::to_string(req.Port));
  Tcp::socket socket(ex);
  // No deadline of its own: the dial waits as long as the system's resolver takes.
  auto lookup = resolve::Default().Lookup(req.Address);
  const resolve::Answer answer = co_await std::move(lookup);
  boost::system::error_code ec = answer.error;
  if (!ec) {
    std::vector<Tcp::endpoint> endpoints;
    for (const auto& ip : answer.addresses) endpoints.emplace_back(ip, req.Port);
    std::tie(ec, std::ignore) = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) {
    co_await sendReply(*client, kRepFailure, req.Address, req.Port);
    co_return errs::Wrap("直连目标失败: ", errs::FromCode(ec, "dial tcp " + hostport + ": " + ec.message()));
  }
  socket.set_option(Tcp::no_delay(true), ec);
  auto outbound = tcp::NewStreamConnection(std::move(socket), {});
  CloseOnExit<LocalConn> closeOutbound{outbound};
  if (auto err = co_await sendReply(*client, kRepSuccess, req.Address, req.Port)) {
    co_return errs::Wrap("发送响应失败: ", err);
  }
  co_return co_await forward(*client, *outbound);
}

}  // namespace socks5
