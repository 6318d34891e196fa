#pragma once
// Process-wide pool of the 256 KiB write buffers of enciphered connections: a connection holds
// one for its lifetime, so a busy proxy reuses buffers instead of allocating one per connection.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace crypto {

inline constexpr std::size_t kWriteBufferSize = 256 * 1024;

struct WriteBuffer {
  std::uint8_t bytes[kWriteBufferSize];
};

// A buffer from the pool (a new one when the pool has none idle); it goes back to the pool when
// the last reference to it is dropped. The pool keeps a bounded number of idle buffers and
// frees the rest.
std::shared_ptr<WriteBuffer> GetWriteBuffer();

// Idle buffers held right now (for tests and diagnostics).
std::size_t IdleWriteBuffers();

// Frees every idle buffer (buffers in use are untouched); returns how many were freed. Used to
// give memory back to the system while speed tests run.
std::size_t ReleaseIdleWriteBuffers();

}  // namespace crypto
