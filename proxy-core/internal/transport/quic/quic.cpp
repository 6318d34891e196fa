#include "internal/transport/quic/quic.h"

#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "internal/resolve/resolve.h"
#include "internal/transport/quic/session.h"

namespace quic {

namespace {

using transport::Clock;
using transport::TimePoint;

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// The tunnel's view of a session: closing it, or dropping the last reference, ends the stream
// and lets the session linger on its own.
class QUICConnection final : public transport::Connection {
 public:
  explicit QUICConnection(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~QUICConnection() override { s_->Close(); }

  errs::Error Close() override { return s_->Close(); }
  transport::Addr LocalAddr() const override { return s_->LocalAddr(); }
  transport::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  asio::awaitable<transport::IOResult> Read(std::span<std::uint8_t> buf) override { return s_->Read(buf); }
  asio::awaitable<transport::IOResult> Write(std::span<const std::uint8_t> buf) override { return s_->Write(buf); }
  errs::Error SetDeadline(TimePoint t) override {
    s_->SetReadDeadline(t);
    s_->SetWriteDeadline(t);
    return {};
  }
  errs::Error SetReadDeadline(TimePoint t) override {
    s_->SetReadDeadline(t);
    return {};
  }
  errs::Error SetWriteDeadline(TimePoint t) override {
    s_->SetWriteDeadline(t);
    return {};
  }

 private:
  std::shared_ptr<Session> s_;
};

// The UDP endpoint of host:port; a name is resolved by the system's resolver within deadline.
asio::awaitable<errs::Error> endpointOf(std::string_view address, TimePoint deadline, Udp::endpoint& out) {
  std::string host, port;
  if (auto err = transport::SplitHostPort(address, host, port)) co_return err;
  unsigned portNumber = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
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
