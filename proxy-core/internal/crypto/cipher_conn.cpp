/*
 * Puts a cipher and optional rate limits around a transport connection. Each direction waits on
 * its limiter, moves bytes through the transport and then charges the number really moved. Closing
 * and writing share the pooled buffer pointer under a mutex, and a null pointer marks the
 * connection as closed for later writes.
 */
#include "internal/crypto/cipher_conn.h"

#include <algorithm>
#include <cstring>

namespace crypto {

CipherConn::CipherConn(std::shared_ptr<transport::Connection> conn, const Cipher& cipher,
                       std::shared_ptr<throttle::DeferredThrottle> readThrottle,
                       std::shared_ptr<throttle::DeferredThrottle> writeThrottle)
    : conn_(std::move(conn)),
      readCipher_(cipher),
      writeCipher_(cipher),
      readThrottle_(std::move(readThrottle)),
      writeThrottle_(std::move(writeThrottle)),
      writeBuf_(GetWriteBuffer()) {}

errs::Error CipherConn::Close() {
  auto err = conn_->Close();
  // Declared outside the locked block so that the buffer goes back to the pool, which takes its
  // own lock, only after mu_ is free.
  std::shared_ptr<WriteBuffer> released;
  {
    std::lock_guard lock(mu_);
    released = std::move(writeBuf_);
  }
  // A write still running holds its own reference; the buffer returns when that write ends.
  return err;
}

transport::asio::awaitable<transport::IOResult> CipherConn::Read(std::span<std::uint8_t> buf) {
  if (readThrottle_) co_await readThrottle_->WaitIfNeeded();
  auto r = co_await conn_->Read(buf);
  // Tested before any error, because bytes can arrive together with the end of the stream and must
  // still be deciphered and charged.
  if (r.n > 0) {
    readCipher_.XORInPlace(buf.first(r.n));
    if (readThrottle_) readThrottle_->Consume(r.n);
  }
  co_return r;
}

transport::asio::awaitable<transport::IOResult> CipherConn::Write(std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return transport::IOResult{};
  if (writeThrottle_) co_await writeThrottle_->WaitIfNeeded();
  std::shared_ptr<WriteBuffer> wb;
  {
    std::lock_guard lock(mu_);
    // This copy keeps the buffer alive across the co_await below, even if Close empties the member
    // meanwhile.
    wb = writeBuf_;
  }
  if (!wb) co_return transport::IOResult{0, errs::Closed()};

  std::size_t total = 0;
  while (total < buf.size()) {
    // 600000 bytes go out as 262144, 262144 and 75712.
    const std::size_t chunk = std::min(buf.size() - total, kWriteBufferSize);
    std::memcpy(wb->bytes, buf.data() + total, chunk);
    std::span<std::uint8_t> out(wb->bytes, chunk);
    writeCipher_.XORInPlace(out);
    auto r = co_await conn_->Write(out);
    total += r.n;
    if (r.err) {
      // If the second chunk fails after 1000 bytes, 262144 + 1000 = 263144 are charged and
      // reported.
      if (writeThrottle_ && total > 0) writeThrottle_->Consume(total);
      co_return transport::IOResult{total, r.err};
    }
  }
  if (writeThrottle_) writeThrottle_->Consume(total);
  co_return transport::IOResult{total, {}};
}

std::shared_ptr<CipherConn> NewCipherConnWithThrottle(
    std::shared_ptr<transport::Connection> conn, const Cipher& cipher,
    std::shared_ptr<throttle::DeferredThrottle> readThrottle,
    std::shared_ptr<throttle::DeferredThrottle> writeThrottle) {
  return std::make_shared<CipherConn>(std::move(conn), cipher, std::move(readThrottle),
                                      std::move(writeThrottle));
}

}  // namespace crypto
