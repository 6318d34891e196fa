// The bench tunnel server behind a QUIC listener on ngtcp2's server side, sharing the proxy
// core's QUIC connection code (no Retry, no address validation: a benchmark on loopback). Each
// client's first packet makes a session with a socket of its own, bound to the listener's port
// and connected to the client, so the kernel hands that client's later packets to it.
#include <gnutls/gnutls.h>

#include <cstring>
#include <fstream>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/relay_session.h"
#include "internal/transport/quic/session.h"

namespace relaybench {

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// Each direction of a session allocates a buffer of this size, so one relaying session holds 512
// KiB.
constexpr std::size_t kBuf = 256 * 1024;
// Gives an operation's error code as the first tuple element instead of throwing, so the relay
// loops can leave with a break and still run their closing steps.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A read may return fewer bytes than asked for, so this repeats until n have arrived. False means
// that the stream gave nothing more before then. With n = 0 it returns true without reading, which
// lets an empty frame through.
asio::awaitable<bool> readExact(quic::Session& s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = co_await s.Read(std::span(p, n));
    if (r.n == 0) co_return false;
    p += r.n;
    n -= r.n;
  }
  co_return true;
}

// A frame is a four-byte big-endian length and then that many bytes: 00 00 01 02 announces 258.
// The limit is tested before the resize, so a peer cannot make this allocate more than 1 MiB; a
// length of exactly 1048576 still passes. After a refusal the payload is left unread, so the
// caller has to close the session.
asio::awaitable<bool> readFrame(quic::Session& s, std::vector<std::uint8_t>& out) {
  std::uint8_t len[4];
  if (!co_await readExact(s, len, 4)) co_return false;
  const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
  if (n > 1048576) co_return false;
  out.resize(n);
  co_return co_await readExact(s, out.data(), n);
}

// Runs one client from handshake to the end of the relay. It is spawned detached, so the session
// and the token are held by value in the coroutine frame and outlive the accept loop's own
// pointer.
asio::awaitable<void> serve(std::shared_ptr<quic::Session> s, std::string token) {
  std::vector<std::uint8_t> hs, target;
  if (!co_await readFrame(*s, hs)) co_return (void)s->Close();
  const auto cipher = AcceptHandshake(hs, token);
  if (!cipher) co_return (void)s->Close();
  auto verdict = Verdict(*cipher);
  // The length is taken before the prefix is inserted, so it counts the enciphered payload without
  // its own four bytes.
  const std::uint32_t n = static_cast<std::uint32_t>(verdict.size());
  verdict.insert(verdict.begin(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
  co_await s->Write(verdict);
  if (!co_await readFrame(*s, target)) co_return (void)s->Close();
  Tcp::socket out(co_await asio::this_coro::executor);
  // Encrypt deciphers here: the cipher XORs, so applying it to enciphered bytes gives the plain
  // record that TargetPort searches.
  auto [cec] = co_await out.async_connect({asio::ip::address_v4::loopback(),
                                           static_cast<unsigned short>(TargetPort(cipher->Encrypt(target)))},
                                          tuple);
  if (cec) co_return (void)s->Close();
  out.set_option(Tcp::no_delay(true));

  // The cipher comes in by value, so each direction advances an object of its own, starting from
  // the handshake cipher's state.
  auto up = [&](crypto::Cipher ci) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kBuf);
    for (;;) {
      auto r = co_await s->Read(buf);
      if (r.n == 0) break;
      ci.XORInPlace(std::span(buf.data(), r.n));
      auto [ec, w] = co_await asio::async_write(out, asio::buffer(buf.data(), r.n), tuple);
      if (ec) break;
    }
    boost::system::error_code ignored;
    // Closes the sending half only: the target sees the end of the client's data while down can
    // still carry the rest of its answer.
    out.shutdown(Tcp::socket::shutdown_send, ignored);
  };
  auto down = [&](crypto::Cipher ci) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kBuf);
    for (;;) {
      auto [ec, got] = co_await out.async_read_some(asio::buffer(buf), tuple);
      // Bytes are forwarded before the error is looked at, so data that arrives together with an
      // error is not dropped.
      if (got > 0) {
        ci.XORInPlace(std::span(buf.data(), got));
        auto w = co_await s->Write(std::span<const std::uint8_t>(buf.data(), got));
        if (w.err) break;
      }
      if (ec) break;
    }
    s->Close();  // the end of the stream; the session lingers until the client is done
  };
  // Waits for both directions. up and down capture locals of this coroutine by reference, so it
  // must not return while either is still running.
  co_await (up(*cipher) && down(*cipher));
}

}  // namespace

int QUICTunnel(const char* portFile, const std::string& token, const std::string& certDir) {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_allocate_credentials(&cred);
  // Owns the credentials from here on, so the early return below frees them too; every session
  // started later is handed this pointer.
  std::shared_ptr<gnutls_certificate_credentials_st> creds(cred, gnutls_certificate_free_credentials);
  const std::string pem = certDir + "/pinned.pem", key = certDir + "/pinned.key";
  if (int rv = gnutls_certificate_set_x509_key_file(cred, pem.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM); rv < 0) {
    std::fprintf(stderr, "quic-tunnel: %s\n", gnutls_strerror(rv));
    return 2;
  }
  // One thread runs the listener and the sessions, so the session map and the receive buffer need
  // no lock.
  asio::io_context io(1);
  Udp::socket listener(io);
  listener.open(Udp::v4());
  // The option has to be set before bind, or the kernel would refuse the sessions' sockets on the
  // same port.
  const int one = 1;
  ::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  listener.bind({asio::ip::address_v4::loopback(), 0});
  const Udp::endpoint local = listener.local_endpoint();
  // The socket is already bound, so packets sent as soon as the port is read wait in its queue.
  // The temporary stream closes the file at the end of the statement.
  std::ofstream(portFile) << local.port() << "\n";

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Weak pointers leave the lifetime to serve. Once a session is gone its entry no longer
        // locks, and the next packet from that address starts a new session, just as for an
        // unknown address.
        std::map<Udp::endpoint, std::weak_ptr<quic::Session>> sessions;
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          Udp::endpoint from;
          auto [ec, n] = co_await listener.async_receive_from(asio::buffer(buf), from, tuple);
          if (ec) co_return;
          const std::span<const std::uint8_t> packet(buf.data(), n);
          if (auto s = sessions[from].lock()) {
            s->Deliver(packet);  // arrived before the session's own socket was connected
            continue;
          }
          auto s = std::make_shared<quic::Session>(io.get_executor(), quic::SessionOptions{});
          // A true result means the packet could not start a session; it is skipped, and nothing
          // is registered or spawned for it.
          if (s->StartServer(local, from, packet, creds)) continue;
          sessions[from] = s;
          asio::co_spawn(io, serve(s, token), asio::detached);
        }
      },
      asio::detached);
  io.run();
  return 1;
}

}  // namespace relaybench
