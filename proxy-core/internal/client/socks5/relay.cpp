#include "internal/client/socks5/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/error_code.hpp>

#include "internal/transport/deadline.h"

namespace socks5 {

namespace {

std::atomic<bool> spliceEnabled{true};

// Idle buffers and pipes of this thread. A connection runs on one thread, so taking and giving
// back need no lock; what one thread gives back another never sees, which costs nothing but a
// fresh allocation. Each pool keeps a few for the next burst and frees the rest.
template <class T, std::size_t kMaxIdle, class Free>
class ThreadPool {
 public:
  std::optional<T> Take() {
    if (idle_.empty()) return std::nullopt;
    T t = std::move(idle_.back());
    idle_.pop_back();
    return t;
  }
  void Give(T t) {
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(t));
    } else {
      Free{}(t);
    }
  }
  ~ThreadPool() {
    for (auto& t : idle_) Free{}(t);
  }

 private:
  std::vector<T> idle_;
};

using Buffer = std::unique_ptr<std::uint8_t[]>;
struct KeepBuffer {
  void operator()(Buffer&) const {}  // freed by its own destructor
};
thread_local ThreadPool<Buffer, 16, KeepBuffer> buffers;

// A relay buffer for as long as the lease lives.
class BufferLease {
 public:
  BufferLease() {
    auto b = buffers.Take();
    buf_ = b ? std::move(*b) : Buffer(new std::uint8_t[kRelayBufferBytes]);
  }
  ~BufferLease() { buffers.Give(std::move(buf_)); }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  std::span<std::uint8_t> Span() { return {buf_.get(), kRelayBufferBytes}; }

 private:
  Buffer buf_;
};

struct Pipe {
  int r = -1, w = -1;
};
struct ClosePipe {
  void operator()(Pipe& p) const {
    ::close(p.r);
    ::close(p.w);
  }
};
thread_local ThreadPool<Pipe, 8, ClosePipe> pipes;

// A pipe for as long as bytes are in it; none when the descriptor table is full.
std::optional<Pipe> takePipe() {
  if (auto p = pipes.Take()) return p;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{fds[0], fds[1]};
}

errs::Error fromErrno(int e) {
  return transport::FromAsio(boost::system::error_code(e, boost::system::system_category()));
}

// One direction, copied through a pooled buffer taken only once the source has data.
template <class Src, class Dst>
asio::awaitable<errs::Error> copyStream(Src& src, Dst& dst) {
  for (;;) {
    if (auto err = co_await src.WaitReadable()) co_return err;
    BufferLease buf;
    auto r = co_await src.Read(buf.Span());
    if (r.n > 0) {
      auto w = co_await dst.Write(std::span<const std::uint8_t>(buf.Span().data(), r.n));
      if (w.err) co_return w.err;
    }
    if (r.err) co_return errs::IsEOF(r.err) ? errs::Error() : r.err;
  }
}

struct SpliceResult {
  errs::Error err;
  bool fallback = false;  // nothing moved and splicing cannot be used: copy instead
};

// One direction of a direct connection, socket to pipe to socket. The pipe is held only while
// bytes are in it and given back once drained; it is always drained before the direction ends.
asio::awaitable<SpliceResult> spliceStream(LocalConn& src, LocalConn& dst) {
  constexpr std::size_t kChunk = 1 << 20;  // as much as the pipe takes
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    if (auto err = co_await src.WaitReadable()) co_return SpliceResult{err};
    if (auto end = src.TakeReadEnd()) co_return SpliceResult{errs::IsEOF(end) ? errs::Error() : end};
    const int in = src.NonBlockingHandle();
    if (in < 0) co_return SpliceResult{errs::Closed()};
    auto pipe = takePipe();
    if (!pipe) co_return SpliceResult{{}, true};
    // Bytes keep coming: splice on without waiting until the socket has none.
    for (;;) {
      const ssize_t n = ::splice(in, nullptr, pipe->w, nullptr, kChunk, kFlags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        pipes.Give(*pipe);  // nothing went in
        co_return SpliceResult{{}, true};
      }
      if (n <= 0) {
        pipes.Give(*pipe);  // drained below before every new splice in
        co_return SpliceResult{n == 0 ? errs::Error() : fromErrno(errno)};
      }
      for (std::size_t pending = static_cast<std::size_t>(n); pending > 0;) {
        const int out = dst.NonBlockingHandle();
        const ssize_t m = out < 0 ? -1 : ::splice(pipe->r, nullptr, out, nullptr, pending, kFlags);
        if (m > 0) {
          pending -= static_cast<std::size_t>(m);
          continue;
        }
        if (m < 0 && out >= 0 && errno == EINTR) continue;
        if (m < 0 && out >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (auto err = co_await dst.WaitWritable()) {
            ClosePipe{}(*pipe);  // bytes left in it
            co_return SpliceResult{err};
          }
          continue;
        }
        const int e = errno;
        ClosePipe{}(*pipe);
        co_return SpliceResult{out < 0 ? errs::Closed() : fromErrno(e)};
      }
    }
    pipes.Give(*pipe);  // drained
  }
}

asio::awaitable<errs::Error> spliceOrCopy(LocalConn& src, LocalConn& dst) {
  if (SpliceEnabled()) {
    auto r = co_await spliceStream(src, dst);
    if (!r.fallback) co_return r.err;
  }
  co_return co_await copyStream(src, dst);
}

template <class Out>
asio::awaitable<errs::Error> writeEarly(Out& outbound, std::span<const std::uint8_t> early) {
  if (early.empty()) co_return errs::Error();
  auto w = co_await outbound.Write(early);
  co_return w.err;
}

template <class Out, class Up, class Down>
asio::awaitable<errs::Error> forwardImpl(LocalConn& client, Out& outbound, LocalConn* plainOutbound,
                                         std::span<const std::uint8_t> early, Up upStream, Down downStream) {
  using namespace asio::experimental::awaitable_operators;
  int finished = 0, upOrder = 0, downOrder = 0;
  auto up = [&]() -> asio::awaitable<errs::Error> {
    auto err = co_await writeEarly(outbound, early);
    if (!err) err = co_await upStream(client, outbound);
    upOrder = ++finished;
    if (err && plainOutbound) plainOutbound->ShutdownWrite();
    co_return err;
  };
  auto down = [&]() -> asio::awaitable<errs::Error> {
    auto err = co_await downStream(outbound, client);
    downOrder = ++finished;
    client.ShutdownWrite();  // the client must see the end, whatever ended the remote side
    co_return err;
  };
  auto [upErr, downErr] = co_await (up() && down());
  if (upErr && downErr) co_return upOrder < downOrder ? upErr : downErr;
  co_return errs::Error();
}

}  // namespace

void SetSpliceEnabled(bool on) { spliceEnabled = on; }
bool SpliceEnabled() { return spliceEnabled.load(); }

asio::awaitable<errs::Error> forward(LocalConn& client, transport::Connection& outbound,
                                     std::span<const std::uint8_t> early) {
  return forwardImpl(
      client, outbound, nullptr, early,
      [](LocalConn& c, transport::Connection& o) { return copyStream(c, o); },
      [](transport::Connection& o, LocalConn& c) { return copyStream(o, c); });
}

asio::awaitable<errs::Error> forward(LocalConn& client, LocalConn& outbound, std::span<const std::uint8_t> early) {
  return forwardImpl(client, outbound, &outbound, early, spliceOrCopy, spliceOrCopy);
}

}  // namespace socks5
