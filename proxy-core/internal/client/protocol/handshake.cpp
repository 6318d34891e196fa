/*
 * Opens a tunnel in two layers: framing helpers move length-prefixed payloads over a Connection,
 * and the handshake steps fill those frames with MessagePack records. performHandshake draws the
 * key, sends it, and turns the verdict into a cipher or an error. The caller then passes that
 * cipher to sendTargetInfo on the same connection. Errors travel as values and each step stops at
 * the first one, so a failed handshake hands out no cipher.
 */
#include "internal/client/protocol/handshake.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/base64.h"
#include "internal/client/protocol/msgpack.h"
#include "pkg/strfmt/sprintf.h"

namespace protocol {

namespace {

// 16 bytes become 24 Base64 characters, the text sent as random_key.
constexpr std::size_t kKeySize = 16;

// Reads until buf is full. Bytes that arrive together with an error still count, so a frame
// whose last bytes come with the end of the stream is whole.
boost::asio::awaitable<errs::Error> readFull(transport::Connection& conn, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  // An empty span skips the loop, so a zero-length payload costs no read.
  while (got < buf.size()) {
    // Only the unfilled tail is offered: with 2 of 4 length bytes in, the next read can take at
    // most 2 and cannot swallow payload bytes.
    auto r = co_await conn.Read(buf.subspan(got));
    got += r.n;
    // Has to precede the error check; swapped, a buffer filled by the final read would be reported
    // as a failure.
    if (got == buf.size()) break;
    if (r.err) co_return r.err;
  }
  co_return errs::Error();
}

}  // namespace

boost::asio::awaitable<errs::Error> sendDataWithLength(transport::Connection& conn,
                                                       std::span<const std::uint8_t> payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::uint8_t head[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  auto w = co_await conn.Write(head);
  if (w.err) co_return w.err;
  w = co_await conn.Write(payload);
  co_return w.err;
}

boost::asio::awaitable<Frame> receiveDataWithLength(transport::Connection& conn) {
  Frame f;
  std::uint8_t head[4];
  if (auto err = co_await readFull(conn, head)) {
    f.err = err;
    co_return f;
  }
  // Widening each byte to uint32_t first keeps a head[0] of 0x80 or more from being shifted into
  // the sign bit of an int.
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // Tested before resize, so a length claimed by the server cannot allocate more than kMaxFrame
  // bytes.
  if (n > kMaxFrame) {
    f.err = errs::New(strfmt::Sprintf("数据包过大: %d 字节", n));
    co_return f;
  }
  f.payload.resize(n);
  if (auto err = co_await readFull(conn, f.payload)) {
    // Drops a partly filled buffer, so a Frame that carries an error has an empty payload.
    f.payload.clear();
    f.err = err;
  }
  co_return f;
}

errs::Error SystemRandom(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return errs::New(text);
}

boost::asio::awaitable<HandshakeResult> performHandshake(transport::Connection& conn,
                                                          std::string_view token,
                                                          const RandomSource& random) {
  std::uint8_t key[kKeySize];
  if (auto err = random(key)) {
    co_return HandshakeResult{std::nullopt, errs::Wrap("生成随机密钥失败: ", err)};
  }
  const std::string randomKey =
      common::base64::encode(std::string_view(reinterpret_cast<const char*>(key), kKeySize));
  auto cipher = crypto::NewCipher(key);
  HandshakeResult res;

  const auto record = EncodeHandshake(token, randomKey);
  if (auto err = co_await sendDataWithLength(conn, record)) {
    res.err = err;
    co_return res;
  }
  auto frame = co_await receiveDataWithLength(conn);
  if (frame.err) {
    res.err = frame.err;
    co_return res;
  }
  // Encrypt also deciphers: applied to enciphered bytes it restores the clear ones, as long as
  // both sides start at position 0.
  const auto clear = cipher.Encrypt(frame.payload);
  Verdict v;
  if (auto err = DecodeVerdict(clear, v)) {
    res.err = err;
    co_return res;
  }
  // An absent "success" decodes as false, so a verdict of the single byte 0x80 (empty map) counts
  // as a refusal with an empty message.
  if (!v.success) {
    res.err = errs::New(strfmt::Sprintf("认证失败: %s", v.message));
    co_return res;
  }
  res.cipher = std::move(cipher);
  co_return res;
}

std::vector<std::uint8_t> TargetRecord(const socks5::Request& req) {
  return EncodeTarget({req.Address, req.Port, req.Command,
                       static_cast<std::uint8_t>(req.Command == socks5::kCmdUdpAssociate ? 1 : 0)});
}

boost::asio::awaitable<errs::Error> sendTargetInfo(transport::Connection& conn,
                                                   const socks5::Request& req,
                                                   const crypto::Cipher& cipher) {
  const auto enciphered = cipher.Encrypt(TargetRecord(req));
  co_return co_await sendDataWithLength(conn, enciphered);
}

}  // namespace protocol
