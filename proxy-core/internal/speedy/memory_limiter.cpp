/*
 * Runs a trim callback at a fixed interval while at least one batch holds a reference. The first
 * Acquire creates a Ticker; the last Release, or Shutdown, takes it out under the mutex, cancels
 * it on its strand and waits on its channel until the final trim is done. The coroutine shares
 * ownership of the Ticker and has copies of the callback and interval, so it can outlive the
 * limiter.
 */
#include "internal/speedy/memory_limiter.h"

#include <malloc.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/crypto/buffer_pool.h"

namespace speedy {

namespace asio = boost::asio;

void TrimMemory() {
  // Pooled buffers are freed first so that malloc_trim can hand back their memory too.
  crypto::ReleaseIdleWriteBuffers();
  ::malloc_trim(0);
}

// One run of the ticker. Its timer is touched only on its strand; `done` tells waiters it ended.
struct MemoryLimiter::Ticker {
  explicit Ticker(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), timer(strand), done(ex, 1) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool cancelled = false;  // on the strand
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

MemoryLimiter::MemoryLimiter(asio::any_io_executor ex, std::chrono::milliseconds interval,
                             std::function<void()> trim)
    : ex_(std::move(ex)), interval_(interval), trim_(std::move(trim)) {}

MemoryLimiter::~MemoryLimiter() {
  std::lock_guard lock(mu_);
  if (ticker_) {
    auto t = ticker_;
    asio::post(t->strand, [t] {
      t->cancelled = true;
      t->timer.cancel();
    });
  }
}

bool MemoryLimiter::TickerRunning() const {
  std::lock_guard lock(mu_);
  return ticker_ != nullptr;
}

void MemoryLimiter::Acquire() {
  std::lock_guard lock(mu_);
  if (shutDown_) return;
  if (refs_++ > 0) return;
  auto t = std::make_shared<Ticker>(ex_);
  ticker_ = t;
  auto trim = trim_;
  auto interval = interval_;
  asio::co_spawn(t->strand, [t, trim, interval]() -> asio::awaitable<void> {
    for (;;) {
      t->timer.expires_after(interval);
      co_await t->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // The flag is needed because cancel() can't stop a wait whose timer has already expired.
      if (t->cancelled) break;
      trim();
    }
    trim();  // once more at the end
    // The channel buffers one message, so the signal is kept even if nobody is waiting yet.
    t->done.try_send(boost::system::error_code());
  }, asio::detached);
}

asio::awaitable<void> MemoryLimiter::endTicker(std::shared_ptr<Ticker> t) {
  if (!t) co_return;
  asio::post(t->strand, [t] {
    t->cancelled = true;
    t->timer.cancel();
  });
  co_await t->done.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> MemoryLimiter::Release() {
  std::shared_ptr<Ticker> ending;
  {
    std::lock_guard lock(mu_);
    if (refs_ == 0) co_return;
    if (--refs_ == 0) ending = std::move(ticker_);
  }
  co_await endTicker(std::move(ending));
}

asio::awaitable<void> MemoryLimiter::Shutdown() {
  std::shared_ptr<Ticker> ending;
  {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    ending = std::move(ticker_);
  }
  co_await endTicker(std::move(ending));
  // With one open batch this takes refs_ from 1 to 0, and that batch's own Release then finds 0
  // and returns.
  co_await Release();
}

}  // namespace speedy
