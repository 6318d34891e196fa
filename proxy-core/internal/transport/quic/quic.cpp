/*
 * Dials a QUIC session and returns it as a transport connection. Dial gets the TLS settings,
 * resolves the address, starts a Session, waits for its handshake and then opens its stream. A
 * failure returns with a prefix naming the stage, and a session that was already created is
 * aborted first.
 */
#include "internal/transport/quic/quic.h"

#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "internal/resolve/resolve.h"
#include "internal/transport/quic/session.h"
#include "internal/transport/session_connection.h"

namespace quic {

namespace {

using transport::Clock;
using transport::TimePoint;

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

using QUICConnection = transport::SessionConnection<Session>;

// The UDP endpoint of host:port; a name is resolved by the process's resolver within deadline.
asio::awaitable<errs::Error> endpointOf(std::string_view address, TimePoint deadline, Udp::endpoint& out) {
  std::string host, port;
  if (auto err = transport::SplitHostPort(address, host, port)) co_return err;
  unsigned portNumber = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // from_chars stops at the first character that is no digit, so the end check refuses "80x"; an
  // empty port fails through perr. The range check keeps the later cast from cutting 65536 down to
  // 0.
  if (perr != std::errc() || end != port.data() + port.size() || portNumber > 65535) {
    co_return transport::FromAsio(asio::error::service_not_found);
  }
  const resolve::Answer answer = co_await resolve::Default().Lookup(host, deadline);
  if (answer.error == asio::error::timed_out) co_return errs::Timeout();
  if (answer.error) co_return transport::FromAsio(answer.error);
  out = Udp::endpoint(answer.addresses.front(), static_cast<unsigned short>(portNumber));
  co_return errs::Error();
}

}  // namespace

asio::awaitable<transport::DialResult> QUICTransport::Dial(const transport::Context& ctx, std::string address) {
  auto failed = [](std::string_view prefix, const errs::Error& err) {
    return transport::DialResult{nullptr, errs::Wrap(prefix, err)};
  };
  certs::TLSConfig tls;
  if (auto err = tls_(tls)) co_return failed("failed to get TLS config: ", err);

  TimePoint deadline = Clock::now() + kHandshakeTimeout;
  // A default TimePoint in the context means no deadline. Resolving and the handshake share the
  // resulting limit.
  if (ctx.deadline != TimePoint{} && ctx.deadline < deadline) deadline = ctx.deadline;
  const auto ex = co_await asio::this_coro::executor;

  Udp::endpoint remote;
  if (auto err = co_await endpointOf(address, deadline, remote)) co_return failed("failed to dial QUIC: ", err);
  auto session = std::make_shared<Session>(ex, SessionOptions{});
  transport::Deadline dl(ex);
  dl.Set(deadline);
  errs::Error err = session->StartClient(remote, tls);
  if (!err) err = co_await session->Handshake(dl);
  if (err) {
    // Once started, the receive loop holds its own reference, so dropping the local pointer would
    // not end the session.
    session->Abort(0, "");
    co_return failed("failed to dial QUIC: ", err);
  }

  // Opening waits while the server allows no new stream, bounded by the caller's context only.
  transport::Deadline streamDl(ex);
  streamDl.Set(ctx.deadline);
  if (auto err = co_await session->OpenStream(streamDl)) {
    session->Abort(0, "failed to open stream");
    co_return failed("failed to open stream: ", err);
  }
  co_return transport::DialResult{std::make_shared<QUICConnection>(std::move(session)), {}};
}

}  // namespace quic
