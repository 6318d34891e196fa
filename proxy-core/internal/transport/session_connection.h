#pragma once
// The tunnel's handle on a session that lives on its own (the datagram transports: one KCP session
// or QUIC connection per tunnelled connection). Every operation goes to the session; closing the
// handle, or dropping it, ends the stream and leaves the session to linger until the server has
// what was written.
#include <memory>
#include <span>
#include <utility>

#include "internal/transport/transport.h"

namespace transport {

template <class Session>
class SessionConnection final : public Connection {
 public:
  explicit SessionConnection(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~SessionConnection() override { s_->Close(); }

  errs::Error Close() override { return s_->Close(); }
  Addr LocalAddr() const override { return s_->LocalAddr(); }
  Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  asio::awaitable<IOResult> Read(std::span<std::uint8_t> buf) override { return s_->Read(buf); }
  asio::awaitable<IOResult> Write(std::span<const std::uint8_t> buf) override { return s_->Write(buf); }
  // A session that holds received bytes of its own says when it is readable.
  asio::awaitable<errs::Error> WaitReadable() override {
    if constexpr (requires(Session& s) { s.WaitReadable(); }) {
      return s_->WaitReadable();
    } else {
      return Connection::WaitReadable();
    }
  }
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

}  // namespace transport
