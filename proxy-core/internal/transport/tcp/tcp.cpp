/*
 * Dials TCP connections and wraps open sockets as connections whose reads and writes are
 * coroutines under deadlines. A dial splits the address, parses the port, looks the host up and
 * connects, with one deadline over the lookup and the connect; the socket then moves into a
 * TCPConnection. There, socket work belongs on the socket's executor, while Close, ShutdownWrite
 * and the deadline setters may be called elsewhere and are dispatched to it. An atomic closed
 * flag, set before the socket is closed, decides which error an interrupted operation reports.
 */
#include "internal/transport/tcp/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <charconv>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include "internal/resolve/resolve.h"
#include "internal/transport/deadline.h"
#include "internal/transport/tcp/socket.h"

namespace tcp {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using transport::Clock;
using transport::TimePoint;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 30;
constexpr auto kReadTimeout = std::chrono::seconds(300);
constexpr auto kWriteTimeout = std::chrono::seconds(30);

transport::Addr addrOf(const Tcp::endpoint& ep) {
  return {"tcp", transport::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()))};
}

// Option errors are dropped, since a connection without these settings still carries data. Probing
// starts after 30 s of silence and repeats every 30 s; the number of unanswered probes allowed
// stays at the system's setting.
void setKeepAlive(Tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.set_option(Tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  const int secs = kKeepAliveSeconds;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Has to be owned by a shared_ptr before use, because its operations call shared_from_this to stay
// alive while they are pending. Reading and writing have separate deadlines, so one read and one
// write can wait side by side without cutting each other short.
class TCPConnection final : public StreamConnection,
                            public std::enable_shared_from_this<TCPConnection> {
 public:
  // lazyAddrs: the addresses are read when first asked for (the SOCKS5 side's connections, where
  // nothing asks and two system calls per connection are worth saving), else at once.
  TCPConnection(Tcp::socket sock, ConnectionTimeouts timeouts, bool lazyAddrs)
      : sock_(std::move(sock)),
        ex_(sock_.get_executor()),
        fd_(sock_.native_handle()),
        timeouts_(timeouts),
        read_(ex_),
        write_(ex_) {
    if (!lazyAddrs) readAddrs();
  }

  errs::Error Close() override {
    // The exchange lets exactly one caller close the socket; later calls get errs::Closed().
    // Setting the flag first also means that operations aborted by the close report Closed instead
    // of a bare cancellation.
    if (closed_.exchange(true)) return errs::Closed();
    asio::dispatch(ex_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->sock_.close(ignored);
    });
    return {};
  }

  transport::Addr LocalAddr() const override {
    readAddrs();
    return local_;
  }
  transport::Addr RemoteAddr() const override {
    readAddrs();
    return remote_;
  }

  asio::awaitable<transport::IOResult> Read(std::span<std::uint8_t> buf) override {
    if (closed_) co_return transport::IOResult{0, errs::Closed()};
    // A configured time-out replaces whatever deadline was set before the call, so SetReadDeadline
    // has a lasting effect only while a read is waiting or when timeouts_.read is zero.
    if (timeouts_.read.count() > 0) read_.Set(Clock::now() + timeouts_.read);
    if (buf.empty()) co_return transport::IOResult{};
    // An end or failure met by WaitReadable is handed out here once, without asking the socket
    // again.
    if (peeked_) co_return transport::IOResult{0, TakeReadEnd()};
    // Keeps the connection alive across the suspension, even if the caller drops its last handle
    // meanwhile.
    auto self = shared_from_this();
    auto out = co_await read_.Run<boost::system::error_code, std::size_t>([&](auto token) {
      return sock_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(token));
    });
    auto [ec, n] = out.result;
    co_return transport::IOResult{n, ec ? failure(ec, out.timedOut) : errs::Error()};
  }

  asio::awaitable<transport::IOResult> Write(std::span<const std::uint8_t> buf) override {
    if (closed_) co_return transport::IOResult{0, errs::Closed()};
    if (timeouts_.write.count() > 0) write_.Set(Clock::now() + timeouts_.write);
    if (buf.empty()) co_return transport::IOResult{};
    auto self = shared_from_this();
    auto out = co_await write_.Run<boost::system::error_code, std::size_t>([&](auto token) {
      // async_write goes on until the whole buffer is sent or an error occurs, so a count below
      // buf.size() comes with an error. After a time-out the count tells how much had already been
      // sent.
      return asio::async_write(sock_, asio::buffer(buf.data(), buf.size()), std::move(token));
    });
    auto [ec, n] = out.result;
    co_return transport::IOResult{n, ec ? failure(ec, out.timedOut) : errs::Error()};
  }

  asio::awaitable<errs::Error> WaitReadable() override {
    if (closed_) co_return errs::Closed();
    if (timeouts_.read.count() > 0) read_.Set(Clock::now() + timeouts_.read);
    auto self = shared_from_this();
    // A peek of one byte: completes at once when data (or the end) is already queued, and
    // otherwise waits the way a read does, without a buffer.
    std::uint8_t peek = 0;
    auto out = co_await read_.Run<boost::system::error_code, std::size_t>([&](auto token) {
      return sock_.async_receive(asio::buffer(&peek, 1), asio::socket_base::message_peek, std::move(token));
    });
    const auto ec = std::get<0>(out.result);
    // A close or time-out is returned at once and not stored: a time-out says nothing about the
    // stream, and a later read may still succeed.
    if (ec && (closed_ || out.timedOut)) co_return failure(ec, out.timedOut);
    // The end or a failure is kept for the Read that follows: the socket has reported it
    // already and would not signal it again.
    peeked_ = ec;
    co_return errs::Error();
  }

  errs::Error TakeReadEnd() override {
    if (!peeked_) return {};
    // The exchange clears the stored error, so a second call returns nothing. Passing false is
    // right because time-outs are never stored.
    return failure(std::exchange(peeked_, {}), false);
  }

  int NonBlockingHandle() override {
    // The descriptor stays owned by sock_, so a caller must not close it. Besides a closed
    // connection, a failed switch to non-blocking mode also gives -1.
    if (closed_ || !sock_.is_open()) return -1;
    // Asio has usually made the descriptor non-blocking for its own operations already.
    if (!sock_.native_non_blocking()) {
      boost::system::error_code ec;
      sock_.native_non_blocking(true, ec);
      if (ec) return -1;
    }
    return sock_.native_handle();
  }

  asio::awaitable<errs::Error> WaitWritable() override {
    if (closed_) co_return errs::Closed();
    if (timeouts_.write.count() > 0) write_.Set(Clock::now() + timeouts_.write);
    auto self = shared_from_this();
    // Waits for room in the send buffer without sending anything; the caller then writes to the
    // descriptor itself.
    auto out = co_await write_.Run<boost::system::error_code>(
        [&](auto token) { return sock_.async_wait(Tcp::socket::wait_write, std::move(token)); });
    const auto ec = std::get<0>(out.result);
    co_return ec ? failure(ec, out.timedOut) : errs::Error();
  }

  errs::Error ShutdownWrite() override {
    if (closed_) return errs::Closed();
    // The shutdown's own result is dropped, so an empty error means only that the request was
    // passed to the executor.
    onExecutor([](TCPConnection& c) {
      boost::system::error_code ignored;
      c.sock_.shutdown(Tcp::socket::shutdown_send, ignored);
    });
    return {};
  }

  errs::Error SetDeadline(TimePoint t) override {
    // Read and Write use the same Deadline objects on the executor, so changes made from another
    // thread have to go there too. A call already on the executor may take effect before it
    // returns.
    onExecutor([t](TCPConnection& c) {
      c.read_.Set(t);
      c.write_.Set(t);
    });
    return {};
  }
  errs::Error SetReadDeadline(TimePoint t) override {
    onExecutor([t](TCPConnection& c) { c.read_.Set(t); });
    return {};
  }
  errs::Error SetWriteDeadline(TimePoint t) override {
    onExecutor([t](TCPConnection& c) { c.write_.Set(t); });
    return {};
  }

 private:
  // From the descriptor itself (any thread), while the connection is open; once.
  void readAddrs() const {
    // The lock lets const getters on different threads share the cached addresses. The flag is set
    // before the system calls, so a failed one is not retried and leaves that address empty.
    std::lock_guard lock(addrMu_);
    if (addrsRead_ || closed_) return;
    addrsRead_ = true;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) local_ = addrOf(endpointOf(sa, len));
    len = sizeof sa;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) remote_ = addrOf(endpointOf(sa, len));
  }
  static Tcp::endpoint endpointOf(const sockaddr_storage& sa, socklen_t len) {
    Tcp::endpoint ep;
    // The kernel reports the length it filled in, for example 16 bytes for IPv4; the limit keeps
    // the copy inside the endpoint's storage.
    const std::size_t n = std::min<std::size_t>(len, ep.capacity());
    std::memcpy(ep.data(), &sa, n);
    ep.resize(n);
    return ep;
  }

  template <class F>
  void onExecutor(F f) {
    // The captured self keeps the connection alive until f has run, which may be after the caller
    // has returned.
    asio::dispatch(ex_, [self = shared_from_this(), f = std::move(f)] { f(*self); });
  }

  errs::Error failure(const boost::system::error_code& ec, bool timedOut) const {
    // The order matters: a close and a deadline both end an operation by cancelling it, so ec
    // alone cannot tell them apart. When both happened, the close wins.
    if (closed_) return errs::Closed();
    if (timedOut) return errs::Timeout();
    return transport::FromAsio(ec);
  }

  // The order of these members matters: ex_ and fd_ are initialised from sock_, and both deadlines
  // from ex_.
  Tcp::socket sock_;
  asio::any_io_executor ex_;
  const int fd_;  // the socket's descriptor, for the addresses
  const ConnectionTimeouts timeouts_;
  transport::Deadline read_;
  transport::Deadline write_;
  std::atomic<bool> closed_{false};
  boost::system::error_code peeked_;  // the end or failure a WaitReadable saw, not yet read
  mutable std::mutex addrMu_;
  mutable bool addrsRead_ = false;
  mutable transport::Addr local_{"tcp", ""};
  mutable transport::Addr remote_{"tcp", ""};
};

}  // namespace

asio::awaitable<errs::Error> DialSocket(Tcp::socket& sock, const transport::Context& ctx,
                                        std::string_view address) {
  std::string host, port;
  if (auto err = transport::SplitHostPort(address, host, port)) co_return err;

  TimePoint deadline = Clock::now() + kDialTimeout;
  // A default TimePoint means the context sets no deadline. One 200 ms away replaces the 30 s
  // limit, while one 60 s away leaves it in force.
  if (ctx.deadline != TimePoint{} && ctx.deadline < deadline) deadline = ctx.deadline;
  const auto ex = co_await asio::this_coro::executor;
  transport::Deadline dl(ex);
  dl.Set(deadline);

  boost::system::error_code ec;
  unsigned portNumber = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // The port must be a plain decimal number that uses up the whole text: "443" passes, while
  // "http", "80x", an empty port and "70000" fail before any lookup.
  if (perr != std::errc() || end != port.data() + port.size() || portNumber > 65535) {
    co_return transport::FromAsio(asio::error::service_not_found);
  }
  // The name's lookup counts against the dial's deadline; a late answer is dropped.
  auto lookup = resolve::Default().Lookup(host, deadline);
  const resolve::Answer answer = co_await std::move(lookup);
  if (answer.error == asio::error::timed_out) co_return errs::Timeout();
  if (answer.error) co_return transport::FromAsio(answer.error);
  std::vector<Tcp::endpoint> endpoints;
  for (const auto& ip : answer.addresses) endpoints.emplace_back(ip, static_cast<unsigned short>(portNumber));

  auto out = co_await dl.Run<boost::system::error_code, Tcp::endpoint>([&](auto token) {
    // Tries the addresses in turn until one connects. They share dl, so a host with several
    // addresses gets no extra time.
    return asio::async_connect(sock, endpoints, std::move(token));
  });
  auto& [cec, ep] = out.result;
  // Tested before cec, because a connect cut off by the deadline also leaves an error there, and
  // the caller should see a time-out.
  if (out.timedOut) {
    sock.close(ec);
    co_return errs::Timeout();
  }
  if (cec) {
    sock.close(ec);
    co_return transport::FromAsio(cec);
  }
  setKeepAlive(sock);
  co_return errs::Error();
}

std::shared_ptr<transport::Connection> NewConnection(Tcp::socket sock, ConnectionTimeouts timeouts) {
  return std::make_shared<TCPConnection>(std::move(sock), timeouts, false);
}

std::shared_ptr<StreamConnection> NewStreamConnection(Tcp::socket sock, ConnectionTimeouts timeouts) {
  return std::make_shared<TCPConnection>(std::move(sock), timeouts, true);
}

asio::awaitable<transport::DialResult> TCPTransport::Dial(const transport::Context& ctx,
                                                          std::string address) {
  Tcp::socket sock(co_await asio::this_coro::executor);
  if (auto err = co_await DialSocket(sock, ctx, address)) co_return transport::DialResult{nullptr, err};
  co_return transport::DialResult{NewConnection(std::move(sock), {kReadTimeout, kWriteTimeout}), {}};
}

}  // namespace tcp
