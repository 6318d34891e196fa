#pragma once
// While speed-test batches run, each with its temporary clients, memory freed by them is handed
// back to the system every tick instead of staying in the allocator's free lists. This process
// has no garbage collector whose growth target or heap limit could be lowered; returning free
// memory is the whole of what can be done.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace speedy {

// The default trim: malloc_trim(0) and the idle pooled write buffers.
void TrimMemory();

class MemoryLimiter {
 public:
  MemoryLimiter(boost::asio::any_io_executor ex, std::chrono::milliseconds interval,
                std::function<void()> trim);
  ~MemoryLimiter();

  // A batch begins: the first of overlapping batches starts the ticker. Does nothing once the
  // limiter was shut down.
  void Acquire();
  // A batch ends: with the last one the ticker ends, trims once more, and this returns after it.
  boost::asio::awaitable<void> Release();
  // The manager stops: the ticker ends now and no later batch starts it; then one Release.
  boost::asio::awaitable<void> Shutdown();

  bool TickerRunning() const;

 private:
  struct Ticker;
  boost::asio::awaitable<void> endTicker(std::shared_ptr<Ticker> t);

  const boost::asio::any_io_executor ex_;
  const std::chrono::milliseconds interval_;
  const std::function<void()> trim_;

  mutable std::mutex mu_;  // guards the three below; never held while waiting
  int refs_ = 0;
  bool shutDown_ = false;
  std::shared_ptr<Ticker> ticker_;
};

}  // namespace speedy
