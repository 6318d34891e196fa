#pragma once
// One QUIC connection over its own connected UDP socket, carrying one bidirectional stream.
// Every ngtcp2 call runs on the session's executor: the socket's reads, one timer armed at the
// connection's next expiry, and the stream operations of the connection that owns it.
// Pulls in Asio: include it from .cpp files only.
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/certs/certs.h"
#include "internal/transport/deadline.h"
#include "internal/transport/transport.h"

typedef struct gnutls_session_int* gnutls_session_t;

namespace quic {

namespace asio = boost::asio;
using Udp = asio::ip::udp;

// Stream data a session keeps until the peer acknowledges it, in fixed blocks that never move
// (ngtcp2 refers to sent data until then).
class SendBuffer {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;

  std::uint64_t End() const { return end_; }
  std::uint64_t Acked() const { return acked_; }
  std::uint64_t Sent() const { return sent_; }
  std::size_t Held() const { return static_cast<std::size_t>(end_ - acked_); }
  void Append(std::span<const std::uint8_t> data);
  // Vectors over the bytes not yet handed to ngtcp2, at most max of them.
  std::size_t Unsent(ngtcp2_vec* out, std::size_t max) const;
  void MarkSent(std::uint64_t n) { sent_ += n; }
  void Ack(std::uint64_t upTo);

 private:
  std::deque<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::uint64_t base_ = 0;  // stream offset of blocks_.front()
  std::uint64_t end_ = 0, sent_ = 0, acked_ = 0;
};

// A wake-up for the one coroutine that waits on a condition of the session.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}
  template <class Token>
  auto Wait(Token&& token) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    return timer_.async_wait(std::forward<Token>(token));
  }
  void Notify() {
    ++gen_;
    timer_.cancel();
  }
  std::uint64_t Gen() const { return gen_; }

 private:
  asio::steady_timer timer_;
  std::uint64_t gen_ = 0;
};

struct SessionOptions {
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds maxIdleTimeout = std::chrono::seconds(600);
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(30);
  // Flow control as the common Go QUIC library sets it: initial windows and their growth limits.
  std::uint64_t streamWindow = 512 * 1024, maxStreamWindow = 6 * 1024 * 1024;
  std::uint64_t connWindow = 768 * 1024, maxConnWindow = 15 * 1024 * 1024;
  // Stream data held unacknowledged before Write waits.
  std::size_t sendBuffer = 4 * 1024 * 1024;
  // How long Close lingers at most for the server to take the stream.
  std::chrono::nanoseconds linger = std::chrono::seconds(2);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const asio::any_io_executor& ex, SessionOptions opts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Client side: opens the socket to remote and sends the first flight.
  errs::Error StartClient(const Udp::endpoint& remote, const certs::TLSConfig& tls);
  // Server side (benchmarks only: no Retry, no address validation): a socket bound to local
  // (shared with the listener through SO_REUSEPORT) and connected to remote, answering the
  // client's first packet. creds hold the server's certificate and key.
  errs::Error StartServer(const Udp::endpoint& local, const Udp::endpoint& remote,
                          std::span<const std::uint8_t> firstPacket,
                          std::shared_ptr<gnutls_certificate_credentials_st> creds);
  // A datagram of this connection that the listener received instead of its own socket.
  void Deliver(std::span<const std::uint8_t> packet);
  // Waits for the handshake under dl: its failure, or errs::Timeout().
  asio::awaitable<errs::Error> Handshake(transport::Deadline& dl);
  // Opens the stream, waiting under dl while the server allows no new one.
  asio::awaitable<errs::Error> OpenStream(transport::Deadline& dl);
  // Sends CONNECTION_CLOSE with an application code and reason and frees everything.
  void Abort(std::uint64_t code, std::string_view reason);

  asio::awaitable<transport::IOResult> Read(std::span<std::uint8_t> buf);
  asio::awaitable<transport::IOResult> Write(std::span<const std::uint8_t> buf);
  // Any thread. Ends the sending side and lingers in the background (see the .cpp); pending and
  // later operations fail with errs::Closed(). Returns errs::Closed() when already closed.
  errs::Error Close();

  void SetReadDeadline(transport::TimePoint t);
  void SetWriteDeadline(transport::TimePoint t);

  transport::Addr LocalAddr() const { return local_; }
  transport::Addr RemoteAddr() const { return remote_; }

 private:
  friend struct Callbacks;

  asio::awaitable<void> receiveLoop();
  void drain();
  void feed(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts);
  void writeOut();
  // Sends count datagrams of segment bytes each (the last may be shorter), back to back in
  // [base, base + len).
  void sendBatch(const std::uint8_t* base, std::size_t len, std::size_t segment);
  void armTimer();
  void onTimer();
  void closeOnExecutor();
  void afterEvents();
  // Fatal end of the connection: err is what operations report from now on.
  void fail(errs::Error err, const ngtcp2_connection_close_error* send);
  void sendClose(const ngtcp2_connection_close_error& ccerr);
  void terminate();
  void notifyAll();
  void extendCredit(std::size_t n);
  errs::Error handshakeFailure(int liberr);
  errs::Error remoteCloseError();

  // ngtcp2 callbacks
  int onStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  void onAcked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  void onStreamReset(std::int64_t id, std::uint64_t code);
  void onStopSending(std::int64_t id, std::uint64_t code);
  void onMaxStreams(std::uint64_t maxStreams);
  errs::Error openSocket(const Udp::endpoint& remote, const Udp::endpoint* bindTo);
  errs::Error initTLS(std::shared_ptr<gnutls_certificate_credentials_st> creds);
  void setCallbacks(ngtcp2_callbacks& cb) const;
  void setParams(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;

  asio::any_io_executor ex_;
  SessionOptions opts_;
  Udp::socket sock_;
  asio::steady_timer timer_;
  asio::steady_timer lingerTimer_;
  transport::TimePoint armedAt_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::shared_ptr<void> credentials_;  // keeps the TLS session's credentials alive
  struct ConnRef;
  std::unique_ptr<ConnRef> ref_;
  sockaddr_storage localSa_{}, remoteSa_{};
  socklen_t localLen_ = 0, remoteLen_ = 0;
  transport::Addr local_{"udp", ""}, remote_{"udp", ""};

  bool server_ = false;
  std::int64_t stream_ = -1;
  std::uint64_t limitAtOpen_ = 0;
  SendBuffer send_;
  bool finWanted_ = false, finSent_ = false;
  std::deque<std::vector<std::uint8_t>> recv_;
  std::size_t recvFront_ = 0;  // bytes of recv_.front() already read
  bool recvFin_ = false;
  errs::Error readErr_, writeErr_;

  bool handshakeDone_ = false;
  bool released_ = false;
  bool lingering_ = false;
  bool done_ = false;
  errs::Error connErr_;
  std::atomic<bool> closed_{false};

  bool gso_ = true;  // the kernel takes UDP segmentation offload (else one datagram per message)
  Signal handshakeSig_, streamSig_, readSig_, writeSig_;
  transport::Deadline read_, write_;
};

}  // namespace quic
