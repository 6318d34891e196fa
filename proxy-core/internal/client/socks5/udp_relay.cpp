/*
 * Moves datagrams between a local UDP socket and one tunnel connection with two coroutines on the
 * same executor. clientLoop turns datagrams into length-prefixed frames and records each sender;
 * tunnelLoop turns frames back into datagrams for the recorded senders. Both finish through
 * close(), which shuts the socket and the tunnel, so the end of one loop brings down the other.
 * HandleUDPAssociate dials the tunnel, starts the relay, replies with the bound port and then
 * waits on the control connection.
 */
#include "internal/client/socks5/udp_relay.h"

#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/fakedns/ip.h"

namespace socks5 {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Makes socket operations return their error code instead of throwing, so the loops can decide
// which errors are fatal.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Reads exactly buf.size() bytes; got tells how many arrived before an error.
asio::awaitable<errs::Error> readFull(transport::Connection& c, std::span<std::uint8_t> buf,
                                      std::size_t& got) {
  got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf.subspan(got));
    got += r.n;
    // An error that arrives together with the last needed bytes is dropped, as the buffer is
    // complete. An empty buffer succeeds without reading.
    if (r.err && got < buf.size()) co_return r.err;
  }
  co_return errs::Error{};
}

}  // namespace

// Both loops hold a shared pointer to this state, so it stays alive until they return, even after
// the UDPRelay is gone.
struct UDPRelay::Impl : std::enable_shared_from_this<UDPRelay::Impl> {
  asio::any_io_executor ex;
  std::shared_ptr<transport::Connection> tunnel;
  std::shared_ptr<fakedns::FakeDNSProvider> fakeDNS;
  udp::socket socket;
  std::mutex clientsMu;
  std::map<std::string, udp::endpoint> clients;
  std::function<void()> onTunnelEnd;
  std::once_flag closed;

  Impl(asio::any_io_executor e, std::shared_ptr<transport::Connection> t,
       std::shared_ptr<fakedns::FakeDNSProvider> f)
      : ex(e), tunnel(std::move(t)), fakeDNS(std::move(f)), socket(e) {}

  void close() {
    // The socket is closed on the executor because close() may be called from another thread while
    // a receive is pending. The posted handler holds a reference, so the socket still exists when
    // it runs.
    std::call_once(closed, [this] {
      asio::post(ex, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->socket.close(ec);
      });
      tunnel->Close();
    });
  }

  asio::awaitable<void> clientLoop() {
    std::vector<std::uint8_t> buf(kMaxUDPPacket);
    udp::endpoint sender;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), sender, tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !socket.is_open()) break;
        continue;  // an ICMP error reported on the socket: not fatal
      }
      auto p = ParseSOCKS5UDPRequest(std::span<const std::uint8_t>(buf.data(), n));
      if (!p) continue;
      {
        std::lock_guard lock(clientsMu);
        // Recorded only after a successful parse and before routing, so a sender of DNS queries
        // alone also receives what comes from the tunnel.
        clients[sender.address().to_string() + ":" + std::to_string(sender.port())] = sender;
      }
      // The packet's data points into buf. Awaiting the handler here keeps it valid, since the
      // next receive would overwrite it.
      if (p->Port == 53 && fakeDNS) {
        co_await localDNS(*p, sender);
      } else if (!co_await sendToServer(*p)) {
        break;  // the tunnel can no longer be written
      }
    }
    // Closing the tunnel also ends tunnelLoop, which then runs onTunnelEnd.
    close();
  }

  asio::awaitable<bool> sendToServer(const UDPPacket& p) {
    auto packet = EncodeUDPOverTCPPacket(p);
    if (!packet) co_return true;  // dropped
    const auto len = static_cast<std::uint32_t>(packet->size());
    std::vector<std::uint8_t> frame;
    frame.reserve(4 + packet->size());
    // Big-endian length of the packet without the prefix itself: 14 bytes give 0, 0, 0, 14.
    // clientLoop awaits each call, so two frames cannot mix.
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(len >> shift));
    frame.insert(frame.end(), packet->begin(), packet->end());
    auto r = co_await tunnel->Write(frame);
    co_return !r.err;
  }

  asio::awaitable<void> localDNS(const UDPPacket& p, udp::endpoint sender) {
    auto answer = LocalDNSAnswer(*fakeDNS, p.Data);
    if (!answer) co_return;
    // Keeps the address and port of the query, so the client sees the answer as coming from the
    // DNS server it asked.
    UDPPacket out = p;
    out.Fragment = 0;
    out.Data = *answer;
    auto datagram = EncodeSOCKS5UDPResponse(out);
    if (!datagram) co_return;
    co_await socket.async_send_to(asio::buffer(*datagram), sender, tuple);
  }

  asio::awaitable<void> tunnelLoop() {
    for (;;) {
      std::uint8_t head[4];
      std::size_t got = 0;
      auto err = co_await readFull(*tunnel, head, got);
      // A read time-out between packets only means the tunnel was quiet.
      if (err && errs::IsTimeout(err) && got == 0) continue;
      if (err) break;
      const std::uint32_t len = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                                (std::uint32_t(head[2]) << 8) | head[3];
      // Checked before the allocation, because a four-byte length can claim almost 4 GiB.
      if (len > kMaxUDPPacket) break;
      std::vector<std::uint8_t> packet(len);
      if (co_await readFull(*tunnel, packet, got)) break;
      auto p = ParseUDPOverTCPPacket(packet);
      // The whole packet has been read, so skipping it leaves the stream at the next length
      // prefix.
      if (!p) continue;
      auto datagram = EncodeSOCKS5UDPResponse(*p);
      if (!datagram) continue;
      // The endpoints are copied so that the lock is not held across a co_await; clientLoop may
      // run during the send and take the same mutex.
      std::vector<udp::endpoint> targets;
      {
        std::lock_guard lock(clientsMu);
        for (const auto& [key, ep] : clients) targets.push_back(ep);
      }
      for (const auto& ep : targets) {
        co_await socket.async_send_to(asio::buffer(*datagram), ep, tuple);
      }
    }
    // The tunnel side is gone: the whole association ends.
    close();
    if (onTunnelEnd) onTunnelEnd();
  }
};

UDPRelay::UDPRelay(asio::any_io_executor ex, std::shared_ptr<transport::Connection> tunnel,
                   std::shared_ptr<fakedns::FakeDNSProvider> fakeDNS)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(tunnel), std::move(fakeDNS))) {}

UDPRelay::~UDPRelay() { Close(); }

void UDPRelay::Close() { impl_->close(); }

errs::Error UDPRelay::Start(const std::string& localAddr, std::function<void()> onTunnelEnd,
                            std::string& boundIP, std::uint16_t& boundPort) {
  std::string host, port;
  if (auto err = transport::SplitHostPort(localAddr, host, port)) {
    return errs::Wrap("解析 UDP 地址失败: ", err);
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // The digit and length tests run before std::stoul, which would throw on text or on a number out
  // of range.
  if (ec || port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
      port.size() > 5 || std::stoul(port) > 65535) {
    return errs::New("解析 UDP 地址失败: address " + localAddr + ": invalid address");
  }
  udp::endpoint ep(ip, static_cast<unsigned short>(std::stoul(port)));
  Impl& s = *impl_;
  s.socket.open(ep.protocol(), ec);
  if (!ec) s.socket.bind(ep, ec);
  if (ec) return errs::Wrap("监听 UDP 失败: ", errs::FromCode(ec, "listen udp " + localAddr +
                                                                    ": bind: " + ec.message()));
  auto local = s.socket.local_endpoint(ec);
  boundIP = local.address().to_string();
  boundPort = local.port();
  // Must be set before tunnelLoop is spawned, since that loop reads it when it ends.
  s.onTunnelEnd = std::move(onTunnelEnd);
  asio::co_spawn(s.ex, [self = impl_]() { return self->clientLoop(); }, asio::detached);
  asio::co_spawn(s.ex, [self = impl_]() { return self->tunnelLoop(); }, asio::detached);
  return {};
}

asio::awaitable<errs::Error> HandleUDPAssociate(std::shared_ptr<transport::Connection> control,
                                                Request request, UDPConnect onConnect,
                                                std::shared_ptr<fakedns::FakeDNSProvider> fakeDNS) {
  // Sends the failure reply with the requested address and returns the wrapped error; a failed
  // write of that reply does not replace it.
  auto fail = [&](std::string_view prefix, const errs::Error& err) -> asio::awaitable<errs::Error> {
    auto reply = EncodeReply(kRepFailure, request.Address, request.Port);
    co_await control->Write(reply);
    co_return errs::Wrap(prefix, err);
  };
  auto dial = co_await onConnect(request);
  if (dial.err) co_return co_await fail("连接服务器失败: ", dial.err);

  auto ex = co_await asio::this_coro::executor;
  auto relay = std::make_shared<UDPRelay>(ex, dial.conn, fakeDNS);
  std::string ip;
  std::uint16_t port = 0;
  // The relay stores the callback, so a strong pointer here would keep the control connection
  // alive as long as the relay's state.
  std::weak_ptr<transport::Connection> weakControl = control;
  auto err = relay->Start("127.0.0.1:0", [weakControl] {
    // Ending the watch below by closing the control connection ends the association.
    if (auto c = weakControl.lock()) c->Close();
  }, ip, port);
  if (err) {
    relay->Close();
    co_return co_await fail("启动 UDP 中继失败: ", err);
  }
  auto reply = EncodeReply(kRepSuccess, IPv4Bytes(ip) ? ip : "127.0.0.1", port);
  if (auto w = co_await control->Write(reply); w.err) {
    relay->Close();
    co_return errs::Wrap("发送 UDP 响应失败: ", w.err);
  }
  // Watch the control connection: a second of silence or a stray byte is fine; its end (or
  // any other error, such as the close above) ends the association.
  std::uint8_t byte[1];
  for (;;) {
    // The deadline is a point in time, so it is renewed on every pass; otherwise each read after
    // the first second would time out at once.
    control->SetReadDeadline(transport::Clock::now() + std::chrono::seconds(1));
    auto r = co_await control->Read(byte);
    if (!r.err || errs::IsTimeout(r.err)) continue;
    break;
  }
  control->SetReadDeadline({});
  // Harmless when the tunnel ended first and the relay is already closed.
  relay->Close();
  co_return errs::Error{};
}

}  // namespace socks5
