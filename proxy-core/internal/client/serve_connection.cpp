/*
 * Runs the SOCKS5 handler over one accepted socket and logs the error it ends with, and opens the
 * tunnel for a request. The tunnel steps build on each other: the server is dialled, the handshake
 * on that connection yields a cipher, and the cipher is used to send the target and then to wrap
 * the connection for the relay.
 */
#include <boost/asio/ip/tcp.hpp>

#include "internal/client/client_impl.h"
#include "internal/client/connect_server.h"
#include "internal/client/protocol/handshake.h"
#include "internal/crypto/cipher_conn.h"
#include "internal/transport/tcp/socket.h"
#include "internal/transport/tcp/tcp.h"

namespace client {

boost::asio::awaitable<void> Client::Impl::serveConnection(boost::asio::ip::tcp::socket conn) {
  auto self = shared_from_this();  // the relay outlives a Stop of the client
  auto h = handler;
  if (auto err = co_await h->Handle(tcp::NewStreamConnection(std::move(conn), {}))) {
    logger->Error("处理连接失败: %v", err);
  }
}

boost::asio::awaitable<transport::DialResult> Client::Impl::handleConnect(const socks5::Request& request) {
  const auto& c = config.client;
  ServerDialer d{factory, c.protocol, c.server_addr, c.ws_ip, logger,
                 [resolver = dohResolver](std::string hostport) -> boost::asio::awaitable<ResolveResult> {
                   // Made in its own statement: g++ 12 may destroy co_await temporaries twice.
                   auto lookup = resolver->ResolveAddrAll(std::move(hostport));
                   auto r = co_await std::move(lookup);
                   co_return ResolveResult{std::move(r.ips), std::move(r.error)};
                 },
                 {}};
  auto [conn, err] = co_await connectToServer(d);
  if (err) co_return transport::DialResult{nullptr, errs::Wrap("连接服务器失败: ", err)};
  auto hs = co_await protocol::performHandshake(*conn, c.token);
  // The connection is open from here on, so each failing step closes it before returning; the
  // caller gets a null connection and has nothing to clean up.
  if (hs.err) {
    conn->Close();
    co_return transport::DialResult{nullptr, errs::Wrap("握手认证失败: ", hs.err)};
  }
  if (auto sendErr = co_await protocol::sendTargetInfo(*conn, request, *hs.cipher)) {
    conn->Close();
    co_return transport::DialResult{nullptr, errs::Wrap("发送目标信息失败: ", sendErr)};
  }
  co_return transport::DialResult{
      crypto::NewCipherConnWithThrottle(conn, *hs.cipher, downloadThrottle, uploadThrottle), {}};
}

}  // namespace client
