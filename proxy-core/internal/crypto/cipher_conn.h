#pragma once
// A transport connection with both directions enciphered and rate-limited: what the relays use
// once the tunnel handshake is done. Reads decipher in place in the caller's buffer; writes
// encipher through the connection's pooled 256 KiB buffer, one transport write per chunk, and
// never change the caller's bytes.
#include <memory>
#include <mutex>

#include "internal/crypto/buffer_pool.h"
#include "internal/crypto/cipher.h"
#include "internal/throttle/throttle.h"
#include "internal/transport/transport.h"

namespace crypto {

class CipherConn final : public transport::Connection {
 public:
  // Read and write start from cipher's position, each with its own copy. Either limiter may
  // be null.
  CipherConn(std::shared_ptr<transport::Connection> conn, const Cipher& cipher,
             std::shared_ptr<throttle::DeferredThrottle> readThrottle,
             std::shared_ptr<throttle::DeferredThrottle> writeThrottle);

  // Closes the transport connection (failing a write in progress) and gives the write buffer
  // back to the pool once no write uses it; the result is the transport's.
  errs::Error Close() override;
  transport::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  transport::asio::awaitable<transport::IOResult> Read(std::span<std::uint8_t> buf) override;
  transport::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  errs::Error SetDeadline(transport::TimePoint t) override { return conn_->SetDeadline(t); }
  errs::Error SetReadDeadline(transport::TimePoint t) override { return conn_->SetReadDeadline(t); }
  errs::Error SetWriteDeadline(transport::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  transport::asio::awaitable<transport::IOResult> Write(std::span<const std::uint8_t> buf) override;
  // The transport's own wait: the cipher holds no bytes of its own.
  transport::asio::awaitable<errs::Error> WaitReadable() override { return conn_->WaitReadable(); }

 private:
  const std::shared_ptr<transport::Connection> conn_;
  Cipher readCipher_;
  Cipher writeCipher_;
  const std::shared_ptr<throttle::DeferredThrottle> readThrottle_;
  const std::shared_ptr<throttle::DeferredThrottle> writeThrottle_;
  std::mutex mu_;  // guards writeBuf_ against a Close from another thread
  std::shared_ptr<WriteBuffer> writeBuf_;
};

std::shared_ptr<CipherConn> NewCipherConnWithThrottle(
    std::shared_ptr<transport::Connection> conn, const Cipher& cipher,
    std::shared_ptr<throttle::DeferredThrottle> readThrottle,
    std::shared_ptr<throttle::DeferredThrottle> writeThrottle);

}  // namespace crypto
