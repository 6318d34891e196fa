#pragma once
// Average byte-rate limit of one direction of all of a client's tunnel traffic. Charges after
// the fact: an operation first waits while the bytes already moved are too far ahead of the
// allowed rate, then moves its bytes, then charges them; one large operation may overdraw and
// the following ones pay for it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace throttle {

class DeferredThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // rate in bytes per second (above 0); capacity is the debt tolerated without waiting.
  DeferredThrottle(std::uint64_t rate, std::uint64_t capacity, NowFunc now);

  // Charges n bytes moved.
  void Consume(std::uint64_t n);
  // Repays the debt for the time elapsed and says how long the caller must sleep before its
  // next operation (zero while the debt is within the capacity). The sleep itself does not
  // change the debt: the next repayment counts the time slept.
  std::chrono::nanoseconds Delay();
  // Sleeps for Delay() on the awaiting coroutine's executor.
  boost::asio::awaitable<void> WaitIfNeeded();

  std::uint64_t Rate() const { return rate_; }
  std::uint64_t Capacity() const { return capacity_; }
  std::int64_t Debt() const;

 private:
  void repayLocked();

  mutable std::mutex mu_;
  const std::uint64_t rate_;
  const std::uint64_t capacity_;
  std::int64_t debt_ = 0;
  Clock::time_point lastTime_;
  const NowFunc now_;
};

// One Mbit/s counts as 131,072 bytes per second.
inline constexpr std::uint64_t kBytesPerMbit = 131072;

// A limiter of limitMbps with burst capacity rate x burstFactor, kept within 64 KiB..2 MiB;
// null when the limit is 0 (no limiter: callers skip it).
std::shared_ptr<DeferredThrottle> NewDeferredThrottle(std::uint64_t limitMbps, double burstFactor,
                                                      DeferredThrottle::NowFunc now = {});

}  // namespace throttle
