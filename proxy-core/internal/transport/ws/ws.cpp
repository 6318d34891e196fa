#include "internal/transport/ws/ws.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/tlsclient/tlsclient.h"
#include "internal/transport/deadline.h"
#include "internal/transport/tcp/socket.h"
#include "internal/transport/ws/target.h"

namespace ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;
using transport::Clock;
using transport::TimePoint;

namespace {

// Messages go out as one frame each, masked through a buffer of this size (see bench/README.md).
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A close of the connection as an error: the close code is the error's code in this category.
class CloseCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket close"; }
  std::string message(int code) const override {
    switch (code) {
      case 1000: return "normal";
      case 1001: return "going away";
      case 1002: return "protocol error";
      case 1003: return "unsupported data";
      case 1005: return "no status";
      case 1006: return "abnormal closure";
      case 1007: return "invalid payload data";
      case 1008: return "policy violation";
      case 1009: return "message too big";
      case 1010: return "mandatory extension";
      case 1011: return "internal server error";
      case 1015: return "TLS handshake";
      default: return "";
    }
  }
};

const std::error_category& closeCategory() {
  static const CloseCategory c;
  return c;
}

// "websocket: close 1000 (normal): bye"
errs::Error closeError(int code, const std::string& reason) {
  const std::error_code ec(code, closeCategory());
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = ec.message(); !name.empty()) text += " (" + name + ")";
  if (!reason.empty()) text += ": " + reason;
  return errs::FromCode(ec, std::move(text));
}

transport::Addr addrOf(const Tcp::socket& sock, bool local) {
  boost::system::error_code ec;
  auto ep = local ? sock.local_endpoint(ec) : sock.remote_endpoint(ec);
  if (ec) return {"tcp", ""};
  return {"tcp", transport::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()))};
}

template <class Next>
class WSConnection final : public transport::Connection,
                           public std::enable_shared_from_this<WSConnection<Next>> {
 public:
  WSConnection(websocket::stream<Next> ws, const Timeouts& timeouts)
      : ws_(std::move(ws)),
        ex_(ws_.get_executor()),
        timeouts_(timeouts),
        read_(ex_),
        write_(ex_),
        ping_(ex_),
        heartbeat_(std::make_shared<asio::steady_timer>(ex_)),
        local_(addrOf(beast::get_lowest_layer(ws_), true)),
        remote_(addrOf(beast::get_lowest_layer(ws_), false)) {
    // Pings are answered by the stream itself with their payload; a pong shows the peer alive.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) read_.Set(Clock::now() + timeouts_.read);
    });
  }

  // Starts the heartbeat: an empty ping every interval until Close or a failed ping. It holds
  // the connection only while a ping is under way.
  void StartHeartbeat() {
    asio::co_spawn(ex_, heartbeat(this->weak_from_this(), heartbeat_, timeouts_.heartbeat), asio::detached);
  }

  errs::Error Close() override {
    if (closed_.exchange(true)) return errs::Closed();
    // No close frame: the TCP connection ends at once, and the heartbeat is not waited for.
    asio::dispatch(ex_, [self = this->shared_from_this()] {
      self->heartbeat_->cancel();
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
    return {};
  }

  transport::Addr LocalAddr() const override { return local_; }
  transport::Addr RemoteAddr() const override { return remote_; }

  asio::awaitable<transport::IOResult> Read(std::span<std::uint8_t> buf) override {
    if (closed_) co_return transport::IOResult{0, errs::Closed()};
    if (buf.empty()) co_return transport::IOResult{};
    auto self = this->shared_from_this();
    if (waitErr_) co_return transport::IOResult{0, std::exchange(waitErr_, errs::Error())};
    if (auto err = co_await nextMessage()) co_return transport::IOResult{0, std::move(err)};
    const auto data = msg_.cdata();
    const std::size_t n = std::min(buf.size(), data.size() - off_);
    std::memcpy(buf.data(), static_cast<const std::uint8_t*>(data.data()) + off_, n);
    off_ += n;
    co_return transport::IOResult{n, {}};
  }

  // The stream buffers frames of its own, so readiness is a message in hand: the wait reads
  // the next one (into the connection's own message buffer) when none is left unread. A
  // failure is kept for the Read that follows, which reports it as it would have.
  asio::awaitable<errs::Error> WaitReadable() override {
    if (closed_) co_return errs::Closed();
    auto self = this->shared_from_this();
    auto err = co_await nextMessage();
    if (err && (closed_ || errs::IsTimeout(err))) co_return err;
    waitErr_ = std::move(err);
    co_return errs::Error();
  }

  asio::awaitable<transport::IOResult> Write(std::span<const std::uint8_t> buf) override {
    if (closed_) co_return transport::IOResult{0, errs::Wrap("WebSocket写入失败: ", errs::Closed())};
    if (buf.empty()) co_return transport::IOResult{};
    auto self = this->shared_from_this();
    write_.Set(Clock::now() + timeouts_.write);
    auto out = co_await write_.Run<boost::system::error_code, std::size_t>([&](auto token) {
      return ws_.async_write(asio::buffer(buf.data(), buf.size()), std::move(token));
    });
    if (auto [ec, n] = out.result; ec) {
      co_return transport::IOResult{0, errs::Wrap("WebSocket写入失败: ", failure(ec, out.timedOut))};
    }
    co_return transport::IOResult{buf.size(), {}};
  }

  errs::Error SetDeadline(TimePoint t) override {
    onExecutor([t](WSConnection& c) {
      c.read_.Set(t);
      c.write_.Set(t);
    });
    return {};
  }
  errs::Error SetReadDeadline(TimePoint t) override {
    onExecutor([t](WSConnection& c) { c.read_.Set(t); });
    return {};
  }
  errs::Error SetWriteDeadline(TimePoint t) override {
    onExecutor([t](WSConnection& c) { c.write_.Set(t); });
    return {};
  }

 private:
  // Makes sure msg_ holds unread bytes, reading messages as needed; a message of 0 bytes
  // carries nothing, and the next one is read under a fresh deadline.
  asio::awaitable<errs::Error> nextMessage() {
    while (off_ == msg_.size()) {
      msg_.clear();
      off_ = 0;
      read_.Set(Clock::now() + timeouts_.read);
      auto out = co_await read_.Run<boost::system::error_code, std::size_t>(
          [&](auto token) { return ws_.async_read(msg_, std::move(token)); });
      if (auto [ec, n] = out.result; ec) co_return readFailure(ec, out.timedOut);
    }
    co_return errs::Error();
  }

  static asio::awaitable<void> heartbeat(std::weak_ptr<WSConnection> weak,
                                         std::shared_ptr<asio::steady_timer> timer,
                                         std::chrono::nanoseconds every) {
    for (;;) {
      timer->expires_after(every);
      auto [ec] = co_await timer->async_wait(tuple);
      auto self = weak.lock();
      if (ec || !self || self->closed_) co_return;
      self->ping_.Set(Clock::now() + self->timeouts_.ping);
      auto out = co_await self->ping_.template Run<boost::system::error_code>(
          [&](auto token) { return self->ws_.async_ping({}, std::move(token)); });
      if (std::get<0>(out.result)) co_return;  // the connection itself is left as it is
    }
  }

  template <class F>
  void onExecutor(F f) {
    asio::dispatch(ex_, [self = this->shared_from_this(), f = std::move(f)] { f(*self); });
  }

  errs::Error failure(const boost::system::error_code& ec, bool timedOut) const {
    if (closed_) return errs::Closed();
    if (timedOut) return errs::Timeout();
    return transport::FromAsio(ec);
  }

  // A close from the server other than "going away" or an abnormal end is reported as a read
  // failure of this layer; a connection that ends without a close frame is an abnormal closure.
  errs::Error readFailure(const boost::system::error_code& ec, bool timedOut) const {
    if (closed_ || timedOut) return failure(ec, timedOut);
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      auto err = closeError(code, std::string(reason.reason.data(), reason.reason.size()));
      if (code == 1001 || code == 1006) return err;
      return errs::Wrap("WebSocket读取异常: ", err);
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return closeError(1006, "unexpected EOF");
    }
    return transport::FromAsio(ec);
  }

  websocket::stream<Next> ws_;
  asio::any_io_executor ex_;
  const Timeouts timeouts_;
  transport::Deadline read_;
  transport::Deadline write_;
  transport::Deadline ping_;
  std::shared_ptr<asio::steady_timer> heartbeat_;
  beast::flat_buffer msg_;  // the last message; its bytes from off_ on are unread
  std::size_t off_ = 0;
  errs::Error waitErr_;  // what the last WaitReadable met, for the Read that follows it
  std::atomic<bool> closed_{false};
  const transport::Addr local_;
  const transport::Addr remote_;
};

using TLSStream = asio::ssl::stream<Tcp::socket>;

// Runs one step of the opening under the dial's deadline; the time-out as errs::Timeout().
template <class Start>
asio::awaitable<errs::Error> step(transport::Deadline& dl, Start start) {
  auto out = co_await dl.Run<boost::system::error_code>(std::move(start));
  if (out.timedOut) co_return errs::Timeout();
  co_return transport::FromAsio(std::get<0>(out.result));
}

// The WebSocket opening over an open (and, with TLS, shaken-hands) stream.
template <class Next>
asio::awaitable<transport::DialResult> upgrade(websocket::stream<Next> ws, transport::Deadline& dl,
                                               const Target& t, const Timeouts& timeouts) {
  ws.read_message_max(kReadLimit);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);
  ws.binary(true);
  websocket::response_type res;
  auto err = co_await step(dl, [&](auto token) {
    return ws.async_handshake(res, t.hostHeader, t.requestPath, std::move(token));
  });
  if (err) {
    if (res.result_int() != 0 && res.result() != beast::http::status::switching_protocols) {
      err = errs::New("bad handshake: server answered " + std::to_string(res.result_int()) + " " +
                      std::string(res.reason()));
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    co_return transport::DialResult{nullptr, err};
  }
  auto conn = std::make_shared<WSConnection<Next>>(std::move(ws), timeouts);
  conn->StartHeartbeat();
  co_return transport::DialResult{conn, {}};
}

}  // namespace

struct WSTransport::Impl {
  Options opt;
  tlsclient::ContextResult tls;  // one context for every dial of this transport
};

WSTransport::WSTransport(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(options);
  impl->tls = tlsclient::NewContext(impl->opt.caFile);
  impl_ = std::move(impl);
}

WSTransport::~WSTransport() = default;

asio::awaitable<transport::DialResult> WSTransport::Dial(const transport::Context& ctx, std::string address) {
  auto impl = impl_;
  auto fail = [](const errs::Error& err) { return transport::DialResult{nullptr, errs::Wrap("WebSocket连接失败: ", err)}; };
  const auto& opt = impl->opt;
  auto made = MakeTarget({opt.path, opt.wsIp, opt.tls}, address, ctx.serverName);
  if (made.err) co_return fail(made.err);
  const Target& t = made.target;

  TimePoint deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(opt.timeouts.handshake);
  if (ctx.deadline != TimePoint{} && ctx.deadline < deadline) deadline = ctx.deadline;
  const auto ex = co_await asio::this_coro::executor;
  transport::Deadline dl(ex);
  dl.Set(deadline);

  Tcp::socket sock(ex);
  if (auto err = co_await tcp::DialSocket(sock, transport::Context{deadline, {}}, t.connectTo)) co_return fail(err);

  if (!t.tls) {
    auto r = co_await upgrade(websocket::stream<Tcp::socket>(std::move(sock)), dl, t, opt.timeouts);
    co_return r.err ? fail(r.err) : r;
  }
  if (impl->tls.err) co_return fail(impl->tls.err);
  websocket::stream<TLSStream> ws(std::move(sock), *impl->tls.ctx);
  if (auto err = tlsclient::SetPeerName(ws.next_layer().native_handle(), t.host)) co_return fail(err);
  if (auto err = co_await step(dl, [&](auto token) {
        return ws.next_layer().async_handshake(asio::ssl::stream_base::client, std::move(token));
      })) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    co_return fail(err);
  }
  auto r = co_await upgrade(std::move(ws), dl, t, opt.timeouts);
  co_return r.err ? fail(r.err) : r;
}

}  // namespace ws
