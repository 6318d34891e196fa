#include "internal/crypto/buffer_pool.h"

#include <mutex>
#include <vector>

namespace crypto {

namespace {

// 64 idle buffers are 16 MiB: enough for bursts of connections, bounded after they close.
constexpr std::size_t kMaxIdle = 64;

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<WriteBuffer>> idle;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: buffers may come back during exit
  return *p;
}

void giveBack(WriteBuffer* b) {
  std::unique_ptr<WriteBuffer> owned(b);
  auto& p = pool();
  std::lock_guard lock(p.mu);
  if (p.idle.size() < kMaxIdle) p.idle.push_back(std::move(owned));
}

}  // namespace

std::shared_ptr<WriteBuffer> GetWriteBuffer() {
  auto& p = pool();
  std::unique_ptr<WriteBuffer> b;
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      b = std::move(p.idle.back());
      p.idle.pop_back();
    }
  }
  if (!b) b.reset(new WriteBuffer);  // contents are always overwritten before use
  return std::shared_ptr<WriteBuffer>(b.release(), giveBack);
}

std::size_t IdleWriteBuffers() {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  return p.idle.size();
}

std::size_t ReleaseIdleWriteBuffers() {
  auto& p = pool();
  std::vector<std::unique_ptr<WriteBuffer>> freed;
  {
    std::lock_guard lock(p.mu);
    freed.swap(p.idle);
  }
  return freed.size();  // freed here, outside the lock
}

}  // namespace crypto
