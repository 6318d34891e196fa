#pragma once
// Start of every tunnelled connection: the client sends its token and a fresh random key in
// clear, reads the server's enciphered verdict, and sends the enciphered target record; then
// both directions carry the raw stream through the cipher. Each message is one frame: a 4-byte
// big-endian length and that many bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/client/socks5/wire.h"
#include "internal/crypto/cipher.h"
#include "internal/transport/transport.h"
#include "pkg/errs/errs.h"

namespace protocol {

// Largest frame payload accepted; exactly this much is allowed.
inline constexpr std::uint32_t kMaxFrame = 1048576;

// Writes the length and then the payload, as two writes. A write error is returned unchanged.
boost::asio::awaitable<errs::Error> sendDataWithLength(transport::Connection& conn,
                                                       std::span<const std::uint8_t> payload);

struct Frame {
  std::vector<std::uint8_t> payload;
  errs::Error err;
};
// Reads one whole frame, however the bytes are split across reads. A length above kMaxFrame
// fails with "数据包过大: %d 字节" before anything more is read; read errors come back unchanged.
boost::asio::awaitable<Frame> receiveDataWithLength(transport::Connection& conn);

// Fills its argument with cryptographically secure random bytes, or fails.
using RandomSource = std::function<errs::Error(std::span<std::uint8_t>)>;
// The system's source (OpenSSL's generator).
errs::Error SystemRandom(std::span<std::uint8_t> out);

struct HandshakeResult {
  std::optional<crypto::Cipher> cipher;  // at position 0; set exactly when err is not
  errs::Error err;
};
// Sends the handshake record with token and a fresh 16-byte key, reads the verdict and returns
// the cipher of the key, or fails: "生成随机密钥失败: %w", a frame or decoding error, or
// "认证失败: %s" with the server's message.
boost::asio::awaitable<HandshakeResult> performHandshake(transport::Connection& conn,
                                                          std::string_view token,
                                                          const RandomSource& random = SystemRandom);

// The target record of a request: address, port, command, and protocol type 1 for UDP
// ASSOCIATE (the stream then carries UDP packets), else 0.
std::vector<std::uint8_t> TargetRecord(const socks5::Request& req);

// Sends the request's target record, enciphered from stream position 0, as one frame. Nothing
// is read back.
boost::asio::awaitable<errs::Error> sendTargetInfo(transport::Connection& conn,
                                                   const socks5::Request& req,
                                                   const crypto::Cipher& cipher);

}  // namespace protocol
