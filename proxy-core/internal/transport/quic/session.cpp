/*
 * Runs one QUIC connection with one stream over a connected UDP socket, driving ngtcp2 and GnuTLS
 * from an asio executor. Datagrams pass from receiveLoop through drain and feed into ngtcp2, whose
 * callbacks store data and errors in the Session and raise signals; the waiting coroutines recheck
 * that state when woken. writeOut sends what ngtcp2 has ready and rearms its timer, so it follows
 * steps that may have produced output. Ending the session goes through terminate, which sets
 * done_, wakes the waiters and frees the connection in a later task.
 */
#include "internal/transport/quic/session.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "pkg/strfmt/sprintf.h"

namespace quic {

using transport::Clock;
using transport::TimePoint;

namespace {

// Read and Write set these limits at the start of a call, which replaces a deadline set before it.
// SetReadDeadline and SetWriteDeadline therefore take effect on a call that is already waiting.
constexpr auto kReadTimeout = std::chrono::seconds(300);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Datagrams per sendmmsg / recvmmsg call.
constexpr std::size_t kBatch = 32;
// With UDP_GRO one received message can hold many datagrams joined together, so a buffer is sized
// for the largest UDP payload rather than for one packet.
constexpr std::size_t kMaxDatagram = 65536;
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// ngtcp2 gets its times from the clock that timer_ waits on, so armTimer can turn an expiry
// straight back into a TimePoint.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void randomBytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

transport::Addr addrOf(const Udp::endpoint& ep) {
  return {"udp", transport::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()))};
}

errs::Error timeoutError(const char* text) {
  return errs::FromCode(std::make_error_code(std::errc::timed_out), text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SendBuffer

void SendBuffer::Append(std::span<const std::uint8_t> data) {
  // base_ is the stream offset of the first block's first byte, so end_ - base_ gives both the
  // block and the place in it. Appending kBlock + 5 bytes to an empty buffer fills block 0 and
  // puts 5 bytes in block 1.
  while (!data.empty()) {
    const std::uint64_t inBlock = (end_ - base_) % kBlock;
    // A block is added only when the existing ones are full. Bytes already stored stay where they
    // are, which matters because ngtcp2 keeps pointers to sent data until it is acknowledged.
    if (inBlock == 0 && end_ - base_ == blocks_.size() * kBlock) {
      blocks_.push_back(std::make_unique<std::uint8_t[]>(kBlock));
    }
    const std::size_t idx = static_cast<std::size_t>((end_ - base_) / kBlock);
    const std::size_t n = std::min<std::size_t>(data.size(), kBlock - inBlock);
    std::memcpy(blocks_[idx].get() + inBlock, data.data(), n);
    end_ += n;
    data = data.subspan(n);
  }
}

// Lists the bytes from sent_ to end_ as one piece per block, without moving sent_; the caller
// reports what was taken through MarkSent. If 100 bytes remain before a block boundary and 50 lie
// after it, the result is two pieces of 100 and 50. With more than max pieces, the rest waits for
// the next call.
std::size_t SendBuffer::Unsent(ngtcp2_vec* out, std::size_t max) const {
  std::size_t count = 0;
  for (std::uint64_t off = sent_; off < end_ && count < max;) {
    const std::size_t idx = static_cast<std::size_t>((off - base_) / kBlock);
    const std::size_t inBlock = static_cast<std::size_t>((off - base_) % kBlock);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock - inBlock, end_ - off));
    out[count++] = ngtcp2_vec{blocks_[idx].get() + inBlock, n};
    off += n;
  }
  return count;
}

void SendBuffer::Ack(std::uint64_t upTo) {
  // The mark moves only forward and stops at end_, so a repeated or older acknowledgement changes
  // nothing.
  acked_ = std::max(acked_, std::min(upTo, end_));
  // A block is freed once all of it is acknowledged; until then ngtcp2 may resend from it.
  while (!blocks_.empty() && base_ + kBlock <= acked_) {
    blocks_.pop_front();
    base_ += kBlock;
  }
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks

struct Session::ConnRef {
  // Must stay the first member: getConn casts the pointer to ref back to the whole ConnRef.
  ngtcp2_crypto_conn_ref ref;
  Session* session;
};

// Adapts ngtcp2's C callbacks to the Session passed as user data when the connection was created.
// They run inside ngtcp2 calls, so they store state and raise signals but must not free the
// connection.
struct Callbacks {
  static Session& of(void* user) { return *static_cast<Session*>(user); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    cid->datalen = cidlen;
    randomBytes(cid->data, cidlen);
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    // Set before the signal so that the woken Handshake finds it.
    of(user).handshakeDone_ = true;
    of(user).handshakeSig_.Notify();
    return 0;
  }

  static int streamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user, void*) {
    return of(user).onStreamData(flags, id, data, len);
  }

  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*) {
    of(user).onAcked(id, offset, len);
    return 0;
  }

  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    of(user).onStreamReset(id, code);
    return 0;
  }

  static int stopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    of(user).onStopSending(id, code);
    return 0;
  }

  static int streamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
    // A stream that ends without both sides completing is one the peer reset.
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) of(user).onStreamReset(id, code);
    return 0;
  }

  static int streamOpen(ngtcp2_conn*, std::int64_t id, void* user) {
    auto& s = of(user);
    // The first stream the client opens becomes the session's stream. The handlers below compare
    // ids with stream_ and ignore the others.
    if (s.stream_ < 0) s.stream_ = id;
    return 0;
  }

  static int maxStreams(ngtcp2_conn*, std::uint64_t maxStreams, void* user) {
    of(user).onMaxStreams(maxStreams);
    return 0;
  }

  static int maxStreamData(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
    // Lets a waiting Write look again; data the larger window allows goes out in the writeOut that
    // follows the packet's processing.
    of(user).writeSig_.Notify();
    return 0;
  }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    // Reads conn_ at call time, because it is still null when initTLS builds the ConnRef.
    return reinterpret_cast<Session::ConnRef*>(ref)->session->conn_;
  }
};

// ---------------------------------------------------------------------------------------------
// Session

Session::Session(const asio::any_io_executor& ex, SessionOptions opts)
    : ex_(ex),
      opts_(opts),
      sock_(ex),
      timer_(ex),
      lingerTimer_(ex),
      handshakeSig_(ex),
      streamSig_(ex),
      readSig_(ex),
      writeSig_(ex),
      read_(ex),
      write_(ex) {}

// terminate leaves both pointers null once its posted task has run; this covers a session
// destroyed without that.
Session::~Session() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

errs::Error Session::openSocket(const Udp::endpoint& remote, const Udp::endpoint* bindTo) {
  boost::system::error_code ec;
  sock_.open(remote.protocol(), ec);
  // sendBatch calls sendmsg and sendmmsg without MSG_DONTWAIT, so on a blocking socket a full send
  // buffer would stall the executor thread.
  if (!ec) sock_.non_blocking(true, ec);
  if (ec) return transport::FromAsio(ec);
  const int fd = sock_.native_handle();
  // Don't fragment: a path MTU probe that does not fit must be lost, not split.
  if (remote.address().is_v4()) {
    const int v = IP_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  } else {
    const int v = IPV6_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
  }
  // Received datagrams coalesced by the kernel, split again by their segment size.
  const int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  // Only a request: the kernel may cap the sizes, and a refusal is ignored because the connection
  // works with smaller buffers.
  const int bufSize = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  if (bindTo) {
    // Lets this socket share its local address with others that set the same option. It has to be
    // set before bind.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sock_.bind(*bindTo, ec);
    if (ec) return transport::FromAsio(ec);
  }
  // Connecting makes the kernel deliver only this peer's datagrams, lets sends go without an
  // address, and reports ICMP refusals as ECONNREFUSED.
  sock_.connect(remote, ec);
  if (ec) return transport::FromAsio(ec);
  // Asked after connect, because a client socket that was not bound gets its address and port
  // there.
  const Udp::endpoint localEp = sock_.local_endpoint(ec);
  if (ec) return transport::FromAsio(ec);
  local_ = addrOf(localEp);
  remote_ = addrOf(remote);
  std::memcpy(&localSa_, localEp.data(), localEp.size());
  localLen_ = static_cast<socklen_t>(localEp.size());
  std::memcpy(&remoteSa_, remote.data(), remote.size());
  remoteLen_ = static_cast<socklen_t>(remote.size());
  return {};
}

// Chooses handlers by role, so server_ must have its final value first. The cryptographic work
// goes to ngtcp2's GnuTLS helpers, while stream and handshake events go to Callbacks.
void Session::setCallbacks(ngtcp2_callbacks& cb) const {
  cb = {};
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.stream_open = Callbacks::streamOpen;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.extend_max_local_streams_bidi = Callbacks::maxStreams;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::newConnectionId;
  cb.handshake_completed = Callbacks::handshakeCompleted;
  cb.recv_stream_data = Callbacks::streamData;
  cb.acked_stream_data_offset = Callbacks::acked;
  cb.stream_reset = Callbacks::streamReset;
  cb.stream_stop_sending = Callbacks::stopSending;
  cb.stream_close = Callbacks::streamClose;
  cb.extend_max_stream_data = Callbacks::maxStreamData;
}

void Session::setParams(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.handshake_timeout = static_cast<ngtcp2_duration>(opts_.handshakeTimeout.count());
  // Upper bounds for ngtcp2's automatic window growth; the streamWindow and connWindow values
  // below are where the windows start.
  settings.max_stream_window = opts_.maxStreamWindow;
  settings.max_window = opts_.maxConnWindow;
  settings.no_pmtud = 0;
  // An acknowledgement every 8 packets instead of 2: a quarter of the acknowledgements to send
  // and to process, with the delayed-ack timer still bounding the wait.
  settings.ack_thresh = 8;

  ngtcp2_transport_params_default(&params);
  // Local and remote refer to who opened the stream: the tunnel's stream is local to the client
  // and remote to the server, so setting both serves either role.
  params.initial_max_stream_data_bidi_local = opts_.streamWindow;
  params.initial_max_stream_data_bidi_remote = opts_.streamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = opts_.connWindow;
  // A client takes no streams from the server; a server takes the client's, as many as the
  // common Go library allows.
  params.initial_max_streams_bidi = server_ ? 100 : 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(opts_.maxIdleTimeout.count());
  params.max_datagram_frame_size = 0;
}

errs::Error Session::initTLS(std::shared_ptr<gnutls_certificate_credentials_st> creds) {
  if (int rv = gnutls_init(&tls_, server_ ? GNUTLS_SERVER : GNUTLS_CLIENT); rv < 0) return errs::New(gnutls_strerror(rv));
  // GnuTLS keeps only a pointer to the credentials, so the session holds a reference for as long
  // as it may use them.
  credentials_ = creds;
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv < 0) return errs::New(gnutls_strerror(rv));
  const int configured = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                                 : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (configured != 0) return errs::New("cannot configure the TLS session");
  // Allocated on the heap because GnuTLS stores its address, which must stay valid while the TLS
  // session exists.
  ref_ = std::make_unique<ConnRef>();
  ref_->ref.get_conn = Callbacks::getConn;
  ref_->ref.user_data = this;
  ref_->session = this;
  gnutls_session_set_ptr(tls_, &ref_->ref);
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds.get()); rv < 0) {
    return errs::New(gnutls_strerror(rv));
  }
  return {};
}

errs::Error Session::StartClient(const Udp::endpoint& remote, const certs::TLSConfig& tls) {
  if (auto err = openSocket(remote, nullptr)) return err;

  // TLS: the trust list of the credentials, the fixed name as SNI and verified name, no ALPN.
  if (auto err = initTLS(tls.credentials)) return err;
  gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, tls.serverName.data(), tls.serverName.size());
  // Makes GnuTLS check the chain and the name during the handshake and fail it on a mismatch;
  // handshakeFailure reads the result. The name is kept by pointer, so tls must outlive the
  // handshake, as it does in Dial.
  gnutls_session_set_verify_cert(tls_, tls.serverName.c_str(), 0);

  ngtcp2_callbacks cb;
  setCallbacks(cb);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setParams(settings, params);

  ngtcp2_cid dcid, scid;
  // The client addresses the server by a random id until the server supplies its own; scid is the
  // id the server will use for this side.
  dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = 8;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&localSa_), localLen_},
                   {reinterpret_cast<sockaddr*>(&remoteSa_), remoteLen_},
                   nullptr};
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    // terminate and the destructor free conn_ when it is not null, so a failed creation must leave
    // it null.
    conn_ = nullptr;
    return errs::New(ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(opts_.keepAlive.count()));

  // The loop owns a reference, so the session lives until it is closed, aborted or fails. The
  // Session must itself be owned by a shared_ptr for shared_from_this to work.
  asio::co_spawn(ex_, [self = shared_from_this()]() { return self->receiveLoop(); }, asio::detached);
  // Produces and sends the first handshake packet. An error on the way has been stored in
  // connErr_, which is the return value.
  writeOut();
  return connErr_;
}

errs::Error Session::StartServer(const Udp::endpoint& local, const Udp::endpoint& remote,
                                 std::span<const std::uint8_t> firstPacket,
                                 std::shared_ptr<gnutls_certificate_credentials_st> creds) {
  // Set first, because setCallbacks, setParams and initTLS choose by it.
  server_ = true;
  ngtcp2_pkt_hd hd;
  // Parses the header before a socket is opened. hd supplies the connection ids and the version
  // used below.
  if (ngtcp2_accept(&hd, firstPacket.data(), firstPacket.size()) != 0) return errs::New("not a first packet");
  if (auto err = openSocket(remote, &local)) return err;
  if (auto err = initTLS(creds)) return err;

  ngtcp2_callbacks cb;
  setCallbacks(cb);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setParams(settings, params);
  // The client checks that this parameter repeats the destination id of its first packet.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);

  ngtcp2_cid scid;
  scid.datalen = 8;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&localSa_), localLen_},
                   {reinterpret_cast<sockaddr*>(&remoteSa_), remoteLen_},
                   nullptr};
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                      this);
      rv != 0) {
    conn_ = nullptr;
    return errs::New(ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  asio::co_spawn(ex_, [self = shared_from_this()]() { return self->receiveLoop(); }, asio::detached);
  // The caller has already received this packet, so it will not arrive on the new socket and must
  // be fed by hand.
  Deliver(firstPacket);
  return connErr_;
}

void Session::Deliver(std::span<const std::uint8_t> packet) {
  if (done_) return;
  // feed may end the session; writeOut and afterEvents check done_ themselves.
  feed(packet.data(), packet.size(), timestamp());
  writeOut();
  afterEvents();
}

asio::awaitable<errs::Error> Session::Handshake(transport::Deadline& dl) {
  for (;;) {
    if (connErr_) co_return connErr_;
    if (handshakeDone_) co_return errs::Error();
    // Remembered before the wait. If it is unchanged afterwards, no Notify caused the wake-up and
    // the wait counts as aborted; otherwise the loop checks the state again. OpenStream, Read and
    // Write use the same pattern.
    const auto gen = handshakeSig_.Gen();
    auto out = co_await dl.Run<boost::system::error_code>([&](auto token) { return handshakeSig_.Wait(token); });
    if (out.timedOut) co_return errs::Timeout();
    if (gen == handshakeSig_.Gen()) co_return transport::FromAsio(asio::error::operation_aborted);
  }
}

asio::awaitable<errs::Error> Session::OpenStream(transport::Deadline& dl) {
  for (;;) {
    // terminate sets connErr_ before the connection is freed, so conn_ is still there once this
    // check has passed.
    if (connErr_) co_return connErr_;
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      stream_ = id;
      // The server releases the stream by raising the limit past the one it was opened under.
      limitAtOpen_ = static_cast<std::uint64_t>(id / 4) + 1 + ngtcp2_conn_get_streams_bidi_left(conn_);
      co_return errs::Error();
    }
    // Only a lack of stream allowance is worth waiting for; onMaxStreams raises the signal when
    // the server grants more.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return errs::New(ngtcp2_strerror(rv));
    const auto gen = streamSig_.Gen();
    auto out = co_await dl.Run<boost::system::error_code>([&](auto token) { return streamSig_.Wait(token); });
    if (out.timedOut) co_return errs::Timeout();
    if (gen == streamSig_.Gen()) co_return transport::FromAsio(asio::error::operation_aborted);
  }
}

void Session::Abort(std::uint64_t code, std::string_view reason) {
  // Set even when the session has already ended, so that later calls to Read and Write report it
  // as closed rather than with the connection's error.
  closed_ = true;
  if (done_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  // Has to come before terminate, which closes the socket.
  sendClose(ccerr);
  terminate();
}

// ---------------------------------------------------------------------------------------------
// Stream operations

asio::awaitable<transport::IOResult> Session::Read(std::span<std::uint8_t> buf) {
  if (closed_) co_return transport::IOResult{0, errs::Closed()};
  read_.Set(Clock::now() + kReadTimeout);
  if (buf.empty()) co_return transport::IOResult{};
  // Keeps the session alive while the coroutine is suspended, even if its owner lets go.
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return transport::IOResult{0, errs::Closed()};
    // Buffered bytes are handed out before the end of stream and errors are looked at, so data
    // that arrived ahead of a reset or a lost connection still reaches the caller.
    if (!recv_.empty()) {
      std::size_t n = 0;
      while (n < buf.size() && !recv_.empty()) {
        auto& front = recv_.front();
        // recvFront_ counts the bytes already taken from the front chunk. With chunks of 10 and 5
        // bytes and room for 12, the first is used up and popped, then 2 bytes of the second are
        // taken and recvFront_ becomes 2.
        const std::size_t take = std::min(buf.size() - n, front.size() - recvFront_);
        std::memcpy(buf.data() + n, front.data() + recvFront_, take);
        n += take;
        recvFront_ += take;
        if (recvFront_ == front.size()) {
          recv_.pop_front();
          recvFront_ = 0;
        }
      }
      // Credit goes back only for bytes the caller has taken, so a slow reader holds the peer
      // back. writeOut then sends the window updates this may have caused.
      extendCredit(n);
      writeOut();
      co_return transport::IOResult{n, {}};
    }
    if (recvFin_) co_return transport::IOResult{0, errs::EndOfStream()};
    if (readErr_) co_return transport::IOResult{0, readErr_};
    if (connErr_) co_return transport::IOResult{0, connErr_};
    const auto gen = readSig_.Gen();
    auto out = co_await read_.Run<boost::system::error_code>([&](auto token) { return readSig_.Wait(token); });
    if (out.timedOut) co_return transport::IOResult{0, errs::Timeout()};
    if (gen == readSig_.Gen()) co_return transport::IOResult{0, transport::FromAsio(asio::error::operation_aborted)};
  }
}

asio::awaitable<transport::IOResult> Session::Write(std::span<const std::uint8_t> buf) {
  if (closed_) co_return transport::IOResult{0, errs::Closed()};
  write_.Set(Clock::now() + kWriteTimeout);
  auto self = shared_from_this();
  std::size_t done = 0;
  while (done < buf.size()) {
    if (closed_) co_return transport::IOResult{done, errs::Closed()};
    if (writeErr_) co_return transport::IOResult{done, writeErr_};
    if (connErr_) co_return transport::IOResult{done, connErr_};
    // Caps what send_ holds at opts_.sendBuffer; onAcked wakes the wait below when
    // acknowledgements may have made room. The comparison comes first because the unsigned
    // subtraction would wrap.
    const std::size_t room = opts_.sendBuffer > send_.Held() ? opts_.sendBuffer - send_.Held() : 0;
    if (room > 0) {
      const std::size_t n = std::min(room, buf.size() - done);
      send_.Append(buf.subspan(done, n));
      // Counts bytes accepted into the buffer, not bytes delivered. A result with an error can
      // therefore cover data that is still to be sent.
      done += n;
      writeOut();
      continue;
    }
    const auto gen = writeSig_.Gen();
    auto out = co_await write_.Run<boost::system::error_code>([&](auto token) { return writeSig_.Wait(token); });
    if (out.timedOut) co_return transport::IOResult{done, errs::Timeout()};
    if (gen == writeSig_.Gen()) co_return transport::IOResult{done, transport::FromAsio(asio::error::operation_aborted)};
  }
  co_return transport::IOResult{done, {}};
}

void Session::SetReadDeadline(TimePoint t) {
  // Hands the change to the executor, so a call from a foreign thread does not touch the deadline
  // directly.
  asio::dispatch(ex_, [self = shared_from_this(), t] { self->read_.Set(t); });
}

void Session::SetWriteDeadline(TimePoint t) {
  asio::dispatch(ex_, [self = shared_from_this(), t] { self->write_.Set(t); });
}

errs::Error Session::Close() {
  // The exchange lets one of several concurrent callers start the close; the others, and calls
  // after Abort, get the closed error.
  if (closed_.exchange(true)) return errs::Closed();
  asio::dispatch(ex_, [self = shared_from_this()] { self->closeOnExecutor(); });
  return {};
}

// Close sends the end of the stream and keeps the connection alive in the background, still
// receiving and acknowledging, until the server closes it, releases the stream (it has read it to
// its end and ended its own side), or the linger time passes; only then CONNECTION_CLOSE goes
// out. Closing at once would lose whatever is unsent or unacknowledged, and the server's library
// drops stream data its application has not read yet when the close arrives.
void Session::closeOnExecutor() {
  // closed_ is already set, so the Read and Write calls woken here return the closed error.
  notifyAll();
  if (done_) return;
  // Without a stream there is no data to finish, so the connection ends at once.
  if (stream_ < 0) {
    Abort(0, "connection closed");
    return;
  }
  // finWanted_ makes writeOut put the end of the stream after the last buffered byte; lingering_
  // lets afterEvents end the session once the server has released the stream.
  finWanted_ = true;
  lingering_ = true;
  // What arrived unread is dropped; its credit goes back so the server can finish its side.
  std::size_t unread = 0;
  for (const auto& c : recv_) unread += c.size();
  // The consumed part of the front chunk was credited by Read, so it must not be counted twice.
  // With chunks of 10 and 5 bytes and 4 read, 11 bytes are returned.
  unread -= recvFront_;
  recv_.clear();
  recvFront_ = 0;
  extendCredit(unread);
  lingerTimer_.expires_after(opts_.linger);
  // Ends the wait if the server does not release the stream in time. terminate cancels the timer,
  // and the handler then receives an error and does nothing.
  lingerTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->Abort(0, "connection closed");
  });
  writeOut();
  // The release may have been seen before Close was called, in which case the session can end now.
  afterEvents();
}

void Session::afterEvents() {
  // Kept apart from onMaxStreams, which runs inside an ngtcp2 call: aborting there would write a
  // close packet while the library is still processing the received one.
  if (!done_ && lingering_ && released_) Abort(0, "connection closed");
}

void Session::extendCredit(std::size_t n) {
  if (!conn_ || n == 0 || stream_ < 0) return;
  // The stream and the connection have separate windows; raising just one would leave the peer
  // blocked on the other in the end.
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

// ---------------------------------------------------------------------------------------------
// Callback bodies

int Session::onStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  if (id != stream_) return 0;
  if (closed_) {
    // Nobody reads any more: acknowledge and give the credit back.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
  } else if (len > 0) {
    // Copied because ngtcp2's buffer is valid only during the callback.
    recv_.emplace_back(data, data + len);
  }
  // Kept apart from the data, since the end of the stream can arrive with zero bytes.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) recvFin_ = true;
  readSig_.Notify();
  return 0;
}

void Session::onAcked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  if (id != stream_) return;
  // ngtcp2 reports acknowledged ranges in order and without gaps, so the end of this one means
  // that everything before it has arrived.
  send_.Ack(offset + len);
  writeSig_.Notify();
}

void Session::onStreamReset(std::int64_t id, std::uint64_t code) {
  // After the end of the stream a reset takes nothing away, so it is ignored. The first error
  // stays, since a reset and the later close of the stream can both lead here.
  if (id != stream_ || recvFin_ || readErr_) return;
  readErr_ = errs::New(strfmt::Sprintf("stream %d was reset with error code %d", id, code));
  readSig_.Notify();
}

void Session::onStopSending(std::int64_t id, std::uint64_t code) {
  // Concerns the sending side alone; Read can go on receiving.
  if (id != stream_ || writeErr_) return;
  writeErr_ = errs::New(strfmt::Sprintf("stream %d was reset with error code %d", id, code));
  writeSig_.Notify();
}

void Session::onMaxStreams(std::uint64_t maxStreams) {
  streamSig_.Notify();
  // Recorded even when nothing is closing yet; afterEvents acts on it only during the linger.
  if (stream_ >= 0 && maxStreams > limitAtOpen_) released_ = true;
}

// ---------------------------------------------------------------------------------------------
// Packets

asio::awaitable<void> Session::receiveLoop() {
  auto self = shared_from_this();
  while (!done_) {
    // Waits for readiness only; drain does the reading, many datagrams per system call.
    auto [ec] = co_await sock_.async_wait(Udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    // terminate closes the socket and so ends this wait with an error. Checking done_ first keeps
    // that from being treated as a new failure.
    if (done_) break;
    if (ec) {
      fail(transport::FromAsio(ec), nullptr);
      break;
    }
    drain();
    if (done_) break;
    // Runs once after the whole drain, so one pass answers all the packets just read.
    writeOut();
    afterEvents();
  }
}

// Reads what the socket holds into buffers of the running thread (no suspension in between, so
// a coroutine that resumes on another thread never shares them) and feeds it to the connection.
void Session::drain() {
  thread_local std::vector<std::uint8_t> buffers(kBatch * kMaxDatagram);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int))];
  for (;;) {
    // Filled in again for each call, because the kernel overwrites the control lengths with what
    // it returned.
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buffers.data() + i * kMaxDatagram, kMaxDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int n = ::recvmmsg(sock_.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // An ICMP refusal of an earlier datagram: that datagram is lost, nothing more.
      if (errno == ECONNREFUSED || errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      fail(errs::FromCode(std::error_code(errno, std::system_category())), nullptr);
      return;
    }
    const ngtcp2_tstamp ts = timestamp();
    for (int i = 0; i < n && !done_; ++i) {
      // Without a UDP_GRO message the buffer holds a single datagram. With one, msg_len 3000 and
      // size 1200 are fed as 1200, 1200 and 600 bytes.
      std::size_t segment = msgs[i].msg_len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      const std::uint8_t* data = buffers.data() + i * kMaxDatagram;
      // done_ is checked on each round because feed can end the session, after which no packet may
      // be processed.
      for (std::size_t off = 0; off < msgs[i].msg_len && !done_; off += segment) {
        feed(data + off, std::min<std::size_t>(segment, msgs[i].msg_len - off), ts);
      }
    }
    // A batch that is not full means the socket was emptied; later datagrams wake receiveLoop
    // again.
    if (done_ || static_cast<std::size_t>(n) < kBatch) return;
  }
}

void Session::feed(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&localSa_), localLen_},
                   {reinterpret_cast<sockaddr*>(&remoteSa_), remoteLen_},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
  if (rv == 0) return;
  // The peer has closed the connection. A draining endpoint sends nothing more, so no close packet
  // is passed to fail.
  if (rv == NGTCP2_ERR_DRAINING) {
    fail(remoteCloseError(), nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    fail(errs::New(ngtcp2_strerror(rv)), nullptr);
    return;
  }
  ngtcp2_connection_close_error ccerr;
  // A TLS failure is reported to the peer as its alert, while the local caller gets the more
  // precise text of handshakeFailure.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    fail(handshakeFailure(rv), &ccerr);
    return;
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  fail(errs::New(ngtcp2_strerror(rv)), &ccerr);
}

// GnuTLS's own reason when it refused the server's certificate, else the handshake's error.
errs::Error Session::handshakeFailure(int liberr) {
  // Stays zero when the certificate check found no fault or did not run; the TLS alert is tried
  // next.
  const unsigned status = gnutls_session_get_verify_cert_status(tls_);
  if (status != 0) {
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      std::string text(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return errs::New(text);
    }
  }
  if (const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_)) {
    return errs::New(strfmt::Sprintf("TLS handshake failed: %s",
                                     gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))));
  }
  return errs::New(ngtcp2_strerror(liberr));
}

errs::Error Session::remoteCloseError() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string text;
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = strfmt::Sprintf("Application error 0x%x (remote)", ccerr.error_code);
  } else if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff) {
    // In this range the low byte is a TLS alert: 0x12a carries alert 42, bad_certificate.
    text = strfmt::Sprintf("CRYPTO_ERROR 0x%x (remote)", ccerr.error_code);
  } else {
    text = strfmt::Sprintf("transport error 0x%x (remote)", ccerr.error_code);
  }
  if (ccerr.reasonlen > 0) text += ": " + std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  return errs::New(text);
}

void Session::writeOut() {
  if (done_ || !conn_) return;
  const std::size_t slot = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t pathMax = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // Limits a run to what ngtcp2 wants sent in one burst. A quantum of 12000 with 1200-byte packets
  // gives 10; the result stays between 1 and kBatch, and the inner max avoids a division by zero.
  const std::size_t maxPackets = std::clamp<std::size_t>(quantum / std::max<std::size_t>(pathMax, 1), 1, kBatch);
  thread_local std::vector<std::uint8_t> out;
  // A packet is written into a full slot behind those already waiting, so the buffer has one slot
  // more than the longest run. It can belong to the thread because this function does not suspend.
  if (out.size() < (kBatch + 1) * slot) out.resize((kBatch + 1) * slot);
  // Packets go back to back into out; a run of equal sizes (the last may be shorter) leaves in
  // one send.
  std::size_t used = 0, count = 0, segment = 0;
  bool streamBlocked = false;
  const ngtcp2_tstamp ts = timestamp();
  for (;;) {
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    // Lets ngtcp2 keep a packet open with NGTCP2_ERR_WRITE_MORE so that more data can join it. The
    // loop then calls again, and with no stream data offered the packet is finished.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t id = -1;
    if (stream_ >= 0 && !streamBlocked && !finSent_) {
      nvec = send_.Unsent(vecs, 16);
      // Unsent stops at 16 pieces, so the offer may fall short of the buffer's end; the sum shows
      // whether the end of the stream may go with it.
      std::uint64_t offered = 0;
      for (std::size_t i = 0; i < nvec; ++i) offered += vecs[i].len;
      // The end of the stream goes with the last of its data.
      if (finWanted_ && send_.Sent() + offered == send_.End()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      // An empty offer still names the stream when only its end remains to be sent.
      if (nvec > 0 || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) id = stream_;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, out.data() + used, slot, &accepted, flags,
                                                     id, nvec ? vecs : nullptr, nvec, ts);
    // Done before n is examined, because stream data can be accepted even when the call returns
    // NGTCP2_ERR_WRITE_MORE. Fewer bytes than offered may be taken, and then the end of the stream
    // is not marked as sent.
    if (accepted >= 0 && id >= 0) {
      send_.MarkSent(static_cast<std::uint64_t>(accepted));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && send_.Sent() == send_.End()) finSent_ = true;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The next rounds offer no stream data, so acknowledgements and window updates still go out.
      streamBlocked = true;
      continue;
    }
    if (n < 0) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      // ngtcp2 already counts these packets as sent, so they leave before the close.
      if (used) sendBatch(out.data(), used, segment);
      fail(errs::New(ngtcp2_strerror(static_cast<int>(n))), &ccerr);
      return;
    }
    // Nothing more to send, or congestion control and pacing allow nothing now.
    if (n == 0) break;
    const std::size_t len = static_cast<std::size_t>(n);
    if (count > 0 && len > segment) {
      // Larger than the run: the run leaves first, this packet starts the next one.
      sendBatch(out.data(), used, segment);
      // memmove, because a packet longer than the run before it overlaps its destination.
      std::memmove(out.data(), out.data() + used, len);
      used = count = 0;
    }
    if (count == 0) segment = len;
    used += len;
    ++count;
    // Only the last packet of a run may be shorter: 1200, 1200 and 300 leave together with a
    // segment of 1200. Reaching maxPackets sends the run, and the loop then goes on.
    if (len < segment || count == maxPackets) {
      sendBatch(out.data(), used, segment);
      used = count = 0;
    }
  }
  if (used) sendBatch(out.data(), used, segment);
  // Gives ngtcp2 the time of this burst, from which it paces the next one.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  armTimer();
}

// One send with UDP segmentation offload for the run, or one sendmmsg of its datagrams where
// the kernel refuses offload. A datagram the socket refuses (ECONNREFUSED from an earlier ICMP
// message, EMSGSIZE for a path MTU probe too large) is lost like any other; so is the rest of a
// run that finds the socket's buffer full.
void Session::sendBatch(const std::uint8_t* base, std::size_t len, std::size_t segment) {
  const int fd = sock_.native_handle();
  // A single datagram needs no segmentation and goes straight to sendmmsg.
  if (gso_ && len > segment) {
    iovec iov{const_cast<std::uint8_t*>(base), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    for (;;) {
      if (::sendmsg(fd, &msg, 0) >= 0) return;
      if (errno == EINTR) continue;
      if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        gso_ = false;  // no offload here: one datagram each from now on
        break;
      }
      return;
    }
  }
  mmsghdr msgs[kBatch + 1];
  iovec iov[kBatch + 1];
  std::size_t count = 0;
  // The last piece may be shorter: len 3000 and segment 1200 give 1200, 1200 and 600. The bound on
  // count keeps the loop inside both arrays.
  for (std::size_t off = 0; off < len && count <= kBatch; off += segment, ++count) {
    iov[count] = {const_cast<std::uint8_t*>(base + off), std::min(segment, len - off)};
    msgs[count] = {};
    msgs[count].msg_hdr.msg_iov = &iov[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
  }
  std::size_t i = 0;
  while (i < count) {
    const int n = ::sendmmsg(fd, msgs + i, static_cast<unsigned>(count - i), 0);
    if (n > 0) {
      // sendmmsg may stop early, so the next call starts at the first datagram not yet sent.
      i += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED || errno == EMSGSIZE) {
      // An error is returned when the first datagram of the call fails, so skipping one leaves out
      // just that datagram.
      ++i;
      continue;
    }
    break;
  }
}

void Session::armTimer() {
  if (done_ || !conn_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2 has nothing scheduled, so a wait still pending is cancelled.
  if (expiry == UINT64_MAX) {
    if (armedAt_ != TimePoint{}) timer_.cancel();
    armedAt_ = {};
    return;
  }
  const TimePoint at{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(expiry))};
  // writeOut calls this on each pass; leaving an unchanged expiry alone saves cancelling and
  // restarting the wait.
  if (at == armedAt_) return;
  armedAt_ = at;
  // Moving the expiry cancels the earlier wait, whose handler then receives an error and does
  // nothing.
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->onTimer();
  });
}

void Session::onTimer() {
  // The wait is over; without the reset, armTimer would take the same expiry for one still armed
  // and start no timer.
  armedAt_ = {};
  if (done_ || !conn_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
  // An idle connection ends silently on both sides, so no close packet is sent.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail(timeoutError("timeout: no recent network activity"), nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail(timeoutError("timeout: handshake did not complete in time"), nullptr);
    return;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    fail(errs::New(ngtcp2_strerror(rv)), &ccerr);
    return;
  }
  // Handling an expiry only updates ngtcp2's state; probes, retransmissions and the next timer
  // come from here.
  writeOut();
}

void Session::fail(errs::Error err, const ngtcp2_connection_close_error* send) {
  if (done_) return;
  // The first error is kept, and it is stored before terminate, which would otherwise put the
  // closed error in its place.
  if (!connErr_) connErr_ = std::move(err);
  if (send) sendClose(*send);
  terminate();
}

void Session::sendClose(const ngtcp2_connection_close_error& ccerr) {
  // In these two periods ngtcp2 writes no new close packet.
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf, sizeof buf, &ccerr, timestamp());
  // Sent once and without checking the result; if it is lost, the peer notices through its idle
  // timeout.
  if (n > 0) ::send(sock_.native_handle(), buf, static_cast<std::size_t>(n), MSG_DONTWAIT);
}

// Frees socket, timers and the connection; operations fail from now on.
void Session::terminate() {
  if (done_) return;
  // Set before the waiters are woken and the socket is closed, so that code resumed by either sees
  // the session as ended.
  done_ = true;
  if (!connErr_) connErr_ = errs::Closed();
  boost::system::error_code ignored;
  // Ends the wait in receiveLoop, which then releases its reference to the session.
  sock_.close(ignored);
  timer_.cancel();
  lingerTimer_.cancel();
  notifyAll();
  // The connection is freed later, outside of whatever ngtcp2 call may be on the stack.
  asio::post(ex_, [self = shared_from_this()] {
    if (self->conn_) ngtcp2_conn_del(self->conn_);
    // Null tells writeOut, armTimer, sendClose, extendCredit and the destructor that the
    // connection is gone.
    self->conn_ = nullptr;
    if (self->tls_) gnutls_deinit(self->tls_);
    self->tls_ = nullptr;
  });
}

void Session::notifyAll() {
  // Waking all four is enough: each waiter checks the stored state again and finds its own reason
  // to return.
  handshakeSig_.Notify();
  streamSig_.Notify();
  readSig_.Notify();
  writeSig_.Notify();
}

}  // namespace quic
