#include "internal/transport/kcp/kcp.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "internal/resolve/resolve.h"
#include "internal/transport/deadline.h"
#include "internal/transport/session_connection.h"
#include "internal/transport/kcp/link.h"

namespace kcp {

namespace asio = boost::asio;
using Udp = asio::ip::udp;
using transport::Clock;
using transport::TimePoint;

namespace {

constexpr auto kFirstDatagramTimeout = std::chrono::seconds(30);
constexpr auto kReadTimeout = std::chrono::seconds(300);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kBatch = 32;  // datagrams per recvmmsg / sendmmsg
// Room for a whole window of full datagrams in flight towards us: a burst that overflows the
// socket's default buffer is dropped by the kernel and costs resends. The system caps it.
constexpr int kReceiveBuffer = 4 << 20;

struct AtomicTotals {
  std::atomic<std::uint64_t> sessions{0}, fecRecovered{0}, retransmitted{0}, timedOut{0}, fastResent{0}, earlyResent{0},
      datagramsIn{0}, live{0};
};
AtomicTotals& totals() {
  static AtomicTotals t;
  return t;
}

std::uint32_t nowMs() {
  static const auto start = Clock::now();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Errors a UDP socket reports for an ICMP message about an earlier datagram: that datagram is
// lost, the session is not.
bool icmpBorn(int e) {
  return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN || e == ENETDOWN ||
         e == EPROTO || e == EMSGSIZE || e == ENOPROTOOPT || e == ETIMEDOUT;
}

errs::Error systemError(int e) { return transport::FromAsio(boost::system::error_code(e, boost::system::system_category())); }

transport::Addr addrOf(const Udp::endpoint& ep) {
  return {"udp", transport::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()))};
}

// One session: everything but the closed flag lives on the executor ex_.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(Udp::socket sock, std::uint32_t conv, TimePoint firstDeadline)
      : sock_(std::move(sock)),
        ex_(sock_.get_executor()),
        update_(ex_),
        readWake_(ex_, TimePoint::max()),
        writeWake_(ex_, TimePoint::max()),
        readDl_(ex_),
        writeDl_(ex_),
        link_(std::make_unique<Link>(conv, nowMs)),
        firstDeadline_(firstDeadline),
        rx_(kBatch, std::vector<std::uint8_t>(kMaxDatagram)) {
    boost::system::error_code ec;
    if (auto ep = sock_.local_endpoint(ec); !ec) local_ = addrOf(ep);
    if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = addrOf(ep);
    totals().live.fetch_add(1);
  }
  ~Session() { totals().live.fetch_sub(1); }

  void Start() {
    applyReadDeadline();
    asio::co_spawn(ex_, receiveLoop(shared_from_this()), asio::detached);
    schedule(link_->Engine().Flush());
  }

  transport::Addr LocalAddr() const { return local_; }
  transport::Addr RemoteAddr() const { return remote_; }

  errs::Error Close() {
    if (closed_.exchange(true)) return errs::Closed();
    asio::dispatch(ex_, [self = shared_from_this()] { self->beginLinger(); });
    return {};
  }

  asio::awaitable<transport::IOResult> Read(std::span<std::uint8_t> buf) {
    auto self = shared_from_this();
    if (closed_) co_return transport::IOResult{0, errs::Closed()};
    readDeadline_ = Clock::now() + kReadTimeout;
    applyReadDeadline();
    if (buf.empty()) co_return transport::IOResult{};
    if (auto err = co_await untilReadable()) co_return transport::IOResult{0, err};
    if (fatal_ && link_->Engine().Readable() == 0) co_return transport::IOResult{0, fatal_};
    co_return transport::IOResult{link_->Recv(buf), {}};
  }

  // Waits as Read does, under the deadline Read would set, without taking anything.
  asio::awaitable<errs::Error> WaitReadable() {
    auto self = shared_from_this();
    if (closed_) co_return errs::Closed();
    readDeadline_ = Clock::now() + kReadTimeout;
    applyReadDeadline();
    co_return co_await untilReadable();
  }

  asio::awaitable<transport::IOResult> Write(std::span<const std::uint8_t> buf) {
    auto self = shared_from_this();
    if (closed_) co_return transport::IOResult{0, errs::Closed()};
    writeDl_.Set(Clock::now() + kWriteTimeout);
    if (buf.empty()) co_return transport::IOResult{};
    for (;;) {
      if (closed_) co_return transport::IOResult{0, errs::Closed()};
      if (fatal_) co_return transport::IOResult{0, fatal_};
      // Queued whole once both windows have room, as the library does.
      if (link_->Engine().CanSend()) {
        link_->Send(buf);
        link_->Flush();
        pump();
        co_return transport::IOResult{buf.size(), {}};
      }
      auto out = co_await writeDl_.Run<boost::system::error_code>(
          [&](auto token) { return writeWake_.async_wait(std::move(token)); });
      if (closed_) co_return transport::IOResult{0, errs::Closed()};
      if (out.timedOut) co_return transport::IOResult{0, errs::Timeout()};
      if (auto e = co_await cancelled()) co_return transport::IOResult{0, e};
    }
  }

  void SetReadDeadline(TimePoint t) {
    onExecutor([t](Session& s) {
      s.readDeadline_ = t;
      s.applyReadDeadline();
    });
  }
  void SetWriteDeadline(TimePoint t) {
    onExecutor([t](Session& s) { s.writeDl_.Set(t); });
  }

 private:
  template <class F>
  void onExecutor(F f) {
    asio::dispatch(ex_, [self = shared_from_this(), f = std::move(f)] { f(*self); });
  }

  static asio::awaitable<errs::Error> cancelled() {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return transport::FromAsio(asio::error::operation_aborted);
    co_return errs::Error();
  }

  // Until received bytes are held or the socket has failed (which the next Read reports).
  asio::awaitable<errs::Error> untilReadable() {
    for (;;) {
      if (closed_) co_return errs::Closed();
      if (link_->Engine().Readable() > 0 || fatal_) co_return errs::Error();
      auto out = co_await readDl_.Run<boost::system::error_code>(
          [&](auto token) { return readWake_.async_wait(std::move(token)); });
      if (closed_) co_return errs::Closed();
      if (out.timedOut) co_return errs::Timeout();
      if (auto e = co_await cancelled()) co_return e;
    }
  }

  // Until the server has been heard from, a read waits no longer than the dial's deadline.
  void applyReadDeadline() {
    TimePoint t = readDeadline_;
    if (!heard_ && (t == TimePoint{} || firstDeadline_ < t)) t = firstDeadline_;
    readDl_.Set(t);
  }

  void wakeReader() { readWake_.cancel(); }
  void wakeWriter() { writeWake_.cancel(); }

  // Flushes keep their pace: the next is due ms after the previous was due, not after the
  // previous one's work ended (a session that fell behind starts again from now).
  void schedule(std::uint32_t ms) {
    const auto now = Clock::now();
    const auto step = std::chrono::milliseconds(ms);
    auto due = update_.expiry() + step;
    if (due + step < now) due = now + step;
    update_.expires_at(due);  // one just passed fires at once
    update_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && self->link_) self->tick();
    });
  }

  void tick() {
    for (int i = 0; i < 4 && readBatch() == static_cast<int>(kBatch);) ++i;
    if (!link_) return;
    const std::uint32_t next = link_->Flush();
    pump();
    if (link_->Engine().CanSend()) wakeWriter();
    if (lingerDone()) return release();
    schedule(next);
  }

  bool lingerDone() const {
    return lingering_ && (link_->Engine().WaitSnd() == 0 || fatal_ || Clock::now() >= lingerUntil_);
  }

  void beginLinger() {
    if (!link_) return;
    wakeReader();
    wakeWriter();
    lingering_ = true;
    lingerUntil_ = Clock::now() + kLinger;
    link_->Flush();
    pump();
    if (lingerDone()) release();
  }

  // Frees the socket, the timer's turn and the session's buffers; what is still in flight is
  // given up.
  void release() {
    if (!link_) return;
    const auto& c = link_->Counters();
    auto& t = totals();
    t.sessions.fetch_add(1);
    t.fecRecovered.fetch_add(c.fecRecovered);
    t.datagramsIn.fetch_add(c.datagramsIn);
    const auto& e = link_->Engine().Counters();
    t.retransmitted.fetch_add(e.retransmitted);
    t.timedOut.fetch_add(e.lost);
    t.fastResent.fetch_add(e.fastRetransmitted);
    t.earlyResent.fetch_add(e.earlyRetransmitted);
    link_.reset();
    boost::system::error_code ignored;
    update_.cancel();
    sock_.close(ignored);
    rx_.clear();
    rx_.shrink_to_fit();
  }

  void fail(int e) {
    if (!fatal_) fatal_ = systemError(e);
    wakeReader();
    wakeWriter();
  }

  // The reactor reports readiness on edges, and an edge that comes between a call that found the
  // socket full (or empty) and the wait registered after it is lost. So a send that finds it
  // full registers its wait and tries once more, and every flush also sends and reads what it
  // can: a lost edge costs at most one flush interval, never a stalled session.

  // Sends the queued datagrams in batches; a full socket buffer waits for room.
  void pump() {
    if (!link_) return;
    const int fd = sock_.native_handle();
    for (;;) {
      auto pending = link_->Pending();
      if (pending.empty()) return;
      const std::size_t n = std::min(pending.size(), kBatch);
      std::array<mmsghdr, kBatch> msgs{};
      std::array<iovec, kBatch> iov{};
      for (std::size_t i = 0; i < n; ++i) {
        iov[i] = {const_cast<std::uint8_t*>(pending[i].data()), pending[i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
      if (sent > 0) {
        link_->Consume(static_cast<std::size_t>(sent));
        continue;
      }
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) {
        if (sendWaiting_) return;
        sendWaiting_ = true;
        sock_.async_wait(Udp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
          self->sendWaiting_ = false;
          if (!ec) self->pump();
        });
        continue;
      }
      if (icmpBorn(e)) {
        link_->Consume(1);  // that datagram counts as lost
        continue;
      }
      link_->Consume(pending.size());
      fail(e);
      return;
    }
  }

  // Takes in one batch of datagrams without waiting and acts on it. Returns how many came (0
  // when none was there), or -1 when the socket failed.
  int readBatch() {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {rx_[i].data(), rx_[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(sock_.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return 0;
      if (e == EINTR || icmpBorn(e)) return static_cast<int>(kBatch);  // more may wait behind it
      fail(e);
      return -1;
    }
    for (int i = 0; i < got; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // longer than any datagram of ours
      link_->Input({rx_[i].data(), msgs[i].msg_len});
    }
    if (got > 0 && !heard_) {
      heard_ = true;
      applyReadDeadline();
    }
    pump();
    if (link_->Engine().Readable() > 0) wakeReader();
    if (link_->Engine().CanSend()) wakeWriter();
    return got;
  }

  static asio::awaitable<void> receiveLoop(std::shared_ptr<Session> self) {
    co_await self->receive();
  }

  asio::awaitable<void> receive() {
    // After a full batch more datagrams may wait: read again (after letting other handlers
    // run) rather than wait for an edge that may not come.
    bool drained = true;
    for (;;) {
      if (drained) {
        auto [ec] = co_await sock_.async_wait(Udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (!link_) co_return;
        if (ec) {
          if (ec == asio::error::operation_aborted) co_return;
          fail(ec.value());
          co_return;
        }
      } else {
        co_await asio::post(ex_, asio::use_awaitable);
        if (!link_) co_return;
      }
      const int got = readBatch();
      if (got < 0) co_return;
      drained = static_cast<std::size_t>(got) < kBatch;
      if (lingerDone()) {
        release();
        co_return;
      }
    }
  }

  Udp::socket sock_;
  asio::any_io_executor ex_;
  asio::steady_timer update_;
  asio::steady_timer readWake_, writeWake_;  // never expire; cancelled to wake a waiting Read/Write
  transport::Deadline readDl_, writeDl_;
  std::unique_ptr<Link> link_;  // null once released
  const TimePoint firstDeadline_;
  TimePoint readDeadline_{};
  bool heard_ = false;
  bool lingering_ = false;
  bool sendWaiting_ = false;
  TimePoint lingerUntil_{};
  errs::Error fatal_;
  std::atomic<bool> closed_{false};
  std::vector<std::vector<std::uint8_t>> rx_;
  transport::Addr local_{"udp", ""};
  transport::Addr remote_{"udp", ""};
};

using KCPConnection = transport::SessionConnection<Session>;

std::uint32_t randomConv() {
  std::random_device rd;
  return static_cast<std::uint32_t>(rd());
}

}  // namespace

Totals SessionTotals() {
  auto& t = totals();
  Totals out;
  out.sessions = t.sessions.load();
  out.fecRecovered = t.fecRecovered.load();
  out.retransmitted = t.retransmitted.load();
  out.timedOut = t.timedOut.load();
  out.fastResent = t.fastResent.load();
  out.earlyResent = t.earlyResent.load();
  out.datagramsIn = t.datagramsIn.load();
  return out;
}

std::uint64_t LiveSessions() { return totals().live.load(); }

asio::awaitable<transport::DialResult> KCPTransport::Dial(const transport::Context& ctx, std::string address) {
  std::string host, port;
  if (auto err = transport::SplitHostPort(address, host, port)) co_return transport::DialResult{nullptr, err};
  unsigned portNumber = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (perr != std::errc() || end != port.data() + port.size() || portNumber > 65535) {
    co_return transport::DialResult{nullptr, transport::FromAsio(asio::error::service_not_found)};
  }
  const TimePoint deadline = ctx.deadline != TimePoint{} ? ctx.deadline : Clock::now() + kFirstDatagramTimeout;
  auto lookup = resolve::Default().Lookup(host, deadline);
  const resolve::Answer answer = co_await std::move(lookup);
  if (answer.error == asio::error::timed_out) co_return transport::DialResult{nullptr, errs::Timeout()};
  if (answer.error) co_return transport::DialResult{nullptr, transport::FromAsio(answer.error)};
  // An IPv4 address first, as the library's resolution prefers.
  auto ip = answer.addresses.front();
  for (const auto& a : answer.addresses) {
    if (a.is_v4()) {
      ip = a;
      break;
    }
  }
  const Udp::endpoint ep(ip, static_cast<unsigned short>(portNumber));
  Udp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (!ec) sock.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
  if (!ec) sock.connect(ep, ec);  // a UDP connect sends nothing
  if (ec) co_return transport::DialResult{nullptr, transport::FromAsio(ec)};
  auto session = std::make_shared<Session>(std::move(sock), randomConv(), deadline);
  session->Start();
  co_return transport::DialResult{std::make_shared<KCPConnection>(std::move(session)), {}};
}

}  // namespace kcp
