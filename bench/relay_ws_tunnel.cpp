// The bench tunnel server behind a WebSocket front end, from the project's libraries (Beast,
// Asio's TLS): the client's messages are read as one byte stream, every block of the forwarded
// stream goes back as one binary message. Each connection runs on a thread and
// io_context of its own, so one stream never waits on another.
#include <cstring>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench/relay_session.h"

namespace relaybench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Allocated once per direction, so a relaying connection holds two of these.
constexpr std::size_t kBuf = 256 * 1024;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Turns the client's messages into a byte stream: msg holds the current message and off counts the
// bytes already handed out. A frame may therefore span several messages, or share one with the
// next frame. The handshake steps and then the upward relay use the same reader, so bytes left
// over from a message are not lost between them.
template <class WS>
struct Reader {
  WS& ws;
  beast::flat_buffer msg;
  std::size_t off = 0;

  // Up to n bytes of the client's stream; 0 at its end. Whole messages are read at a time
  // (Beast's read_some returns a few KiB per call, which halves the rate).
  asio::awaitable<std::size_t> readSome(std::uint8_t* p, std::size_t n) {
    // A loop and not a single test, because an empty message leaves off equal to the size again,
    // and returning 0 for it would look like the end of the stream.
    while (off == msg.size()) {
      // async_read appends to the buffer, so the used-up message has to go first, and the offset
      // with it.
      msg.clear();
      off = 0;
      auto [ec, got] = co_await ws.async_read(msg, tuple);
      if (ec) co_return 0;
    }
    // A 10-byte message read with n = 4 comes out as 4, 4 and 2 bytes.
    const std::size_t k = std::min(n, msg.size() - off);
    std::memcpy(p, static_cast<const std::uint8_t*>(msg.cdata().data()) + off, k);
    off += k;
    co_return k;
  }

  // Reads a big-endian length and then the payload. Lengths above 1 MiB are refused before the
  // buffer grows to fit them.
  asio::awaitable<bool> readFrame(std::vector<std::uint8_t>& out) {
    std::uint8_t len[4];
    if (!co_await readExact(len, 4)) co_return false;
    // The first byte is widened before its shift, since a value of 128 or more shifted by 24 would
    // not fit a signed int.
    const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
    if (n > 1048576) co_return false;
    out.resize(n);
    co_return co_await readExact(out.data(), n);
  }

  asio::awaitable<bool> readExact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const std::size_t k = co_await readSome(p, n);
      if (k == 0) co_return false;
      p += k;
      n -= k;
    }
    co_return true;
  }
};

// The stream and the token are moved into the coroutine frame, because the caller goes on to the
// next connection at once. An early co_return destroys the stream and with it the socket.
template <class WS>
asio::awaitable<void> serve(WS ws, std::string token) {
  // Must be decided at compile time: a plain TCP socket has no async_handshake, so this branch
  // would not compile for it. TLS has to be up before the WebSocket upgrade is read.
  if constexpr (!std::is_same_v<typename WS::next_layer_type, Tcp::socket>) {
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
    if (ec) co_return;
  }
  if (auto [ec] = co_await ws.async_accept(tuple); ec) co_return;
  ws.binary(true);
  ws.auto_fragment(false);
  // A message above 4 MiB fails the read, which readSome reports as the end of the stream.
  ws.read_message_max(4 << 20);
  ws.write_buffer_bytes(64 * 1024);
  Reader<WS> in{ws};
  std::vector<std::uint8_t> hs, target;
  if (!co_await in.readFrame(hs)) co_return;
  const auto cipher = AcceptHandshake(hs, token);
  if (!cipher) co_return;
  auto verdict = Verdict(*cipher);
  // Counted before the insertion, so the prefix covers the payload alone.
  const std::uint32_t n = static_cast<std::uint32_t>(verdict.size());
  verdict.insert(verdict.begin(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
  if (auto [ec, w] = co_await ws.async_write(asio::buffer(verdict), tuple); ec) co_return;
  if (!co_await in.readFrame(target)) co_return;
  // Deciphers the record by applying the XOR cipher again.
  const int forward = TargetPort(cipher->Encrypt(target));

  // Uses the WebSocket's executor, so both directions run on this connection's one thread and
  // share the reader and sockets without locks.
  Tcp::socket out(ws.get_executor());
  if (auto [ec] = co_await out.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(forward)},
                                             tuple);
      ec) {
    co_return;
  }
  out.set_option(Tcp::no_delay(true));
  // The client's end becomes a half-close towards the target, whose remaining answer still goes
  // back through down.
  auto up = [&](crypto::Cipher ci) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kBuf);
    for (;;) {
      const std::size_t k = co_await in.readSome(buf.data(), buf.size());
      if (k == 0) break;
      ci.XORInPlace(std::span(buf.data(), k));
      if (auto [ec, w] = co_await asio::async_write(out, asio::buffer(buf.data(), k), tuple); ec) break;
    }
    boost::system::error_code ignored;
    out.shutdown(Tcp::socket::shutdown_send, ignored);
  };
  // Whether the target ended or a write failed, the loop leads to the WebSocket close. That also
  // ends a read still pending in up, so both halves finish.
  auto down = [&](crypto::Cipher ci) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kBuf);
    for (;;) {
      auto [ec, k] = co_await out.async_read_some(asio::buffer(buf), tuple);
      if (ec) break;
      ci.XORInPlace(std::span(buf.data(), k));
      if (auto [wec, w] = co_await ws.async_write(asio::buffer(buf.data(), k), tuple); wec) break;
    }
    // The end of the forwarded stream ends the WebSocket connection.
    co_await ws.async_close(websocket::close_code::normal, tuple);
  };
  // Keeps the locals that both lambdas capture by reference alive until the two are done.
  co_await (up(*cipher) && down(*cipher));
}

}  // namespace

int WSTunnel(const char* portFile, const std::string& token, const std::string& certDir) {
  asio::io_context acceptIo;
  Tcp::acceptor acceptor(acceptIo, {asio::ip::address_v4::loopback(), 0});
  // Stays null for an empty certDir, which selects plain WebSocket below. One context serves all
  // TLS connections.
  std::shared_ptr<asio::ssl::context> tls;
  if (!certDir.empty()) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(certDir + "/server.pem");
    tls->use_private_key_file(certDir + "/server.key", asio::ssl::context::pem);
  }
  // Written once the acceptor is listening, so a client that reads the port can connect straight
  // away.
  std::ofstream(portFile) << acceptor.local_endpoint().port() << "\n";
  for (;;) {
    auto io = std::make_shared<asio::io_context>();
    boost::system::error_code ec;
    // The accepted socket is tied to the connection's own context and not to acceptIo, so its
    // operations complete on the thread started below.
    Tcp::socket sock = acceptor.accept(*io, ec);
    if (ec) return 1;
    sock.set_option(Tcp::no_delay(true));
    if (tls) {
      asio::co_spawn(*io, serve(websocket::stream<asio::ssl::stream<Tcp::socket>>(std::move(sock), *tls), token),
                     asio::detached);
    } else {
      asio::co_spawn(*io, serve(websocket::stream<Tcp::socket>(std::move(sock)), token), asio::detached);
    }
    // The coroutine is spawned before run is called, since run returns at once when it has no
    // work. The captured pointers keep the context and the TLS settings alive after this loop has
    // moved on.
    std::thread([io, tls] { io->run(); }).detach();
  }
}

}  // namespace relaybench
