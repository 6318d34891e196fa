#include "internal/throttle/throttle.h"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace throttle {

namespace {
constexpr std::uint64_t kMinCapacity = 65536;
constexpr std::uint64_t kMaxCapacity = 2097152;

// Seconds of a duration as a double, whole seconds and the nanosecond rest converted apart so
// that long idle periods keep nanosecond precision.
double seconds(std::chrono::nanoseconds d) {
  const auto sec = d.count() / 1'000'000'000;
  const auto nsec = d.count() % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}
}  // namespace

DeferredThrottle::DeferredThrottle(std::uint64_t rate, std::uint64_t capacity, NowFunc now)
    : rate_(rate), capacity_(capacity), now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })) {
  lastTime_ = now_();
}

void DeferredThrottle::repayLocked() {
  const auto t = now_();
  const double elapsed = seconds(t - lastTime_);
  lastTime_ = t;
  const double repaid = elapsed * static_cast<double>(rate_);
  // A clock that stepped back repays nothing; an idle period beyond the range repays all.
  if (repaid >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    debt_ = 0;
    return;
  }
  if (repaid > 0) debt_ -= static_cast<std::int64_t>(repaid);
  if (debt_ < 0) debt_ = 0;
}

void DeferredThrottle::Consume(std::uint64_t n) {
  std::lock_guard lock(mu_);
  repayLocked();
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - debt_);
  debt_ += static_cast<std::int64_t>(n < room ? n : room);
}

std::chrono::nanoseconds DeferredThrottle::Delay() {
  std::lock_guard lock(mu_);
  repayLocked();
  const auto cap = static_cast<std::int64_t>(capacity_);
  if (debt_ <= cap) return std::chrono::nanoseconds(0);
  const double secs = static_cast<double>(debt_ - cap) / static_cast<double>(rate_);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}

boost::asio::awaitable<void> DeferredThrottle::WaitIfNeeded() {
  const auto d = Delay();
  if (d.count() <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  // A cancelled sleep just ends early; the next repayment sees the true elapsed time.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

std::int64_t DeferredThrottle::Debt() const {
  std::lock_guard lock(mu_);
  return debt_;
}

std::shared_ptr<DeferredThrottle> NewDeferredThrottle(std::uint64_t limitMbps, double burstFactor,
                                                      DeferredThrottle::NowFunc now) {
  if (limitMbps == 0) return nullptr;
  // Saturate instead of wrapping for absurd limits.
  const std::uint64_t maxMbps = std::numeric_limits<std::uint64_t>::max() / kBytesPerMbit;
  const std::uint64_t rate = (limitMbps > maxMbps ? maxMbps : limitMbps) * kBytesPerMbit;
  const double c = static_cast<double>(rate) * burstFactor;
  std::uint64_t capacity = c <= 0 ? 0
                           : c >= static_cast<double>(kMaxCapacity) ? kMaxCapacity
                                                                      : static_cast<std::uint64_t>(c);
  if (capacity < kMinCapacity) capacity = kMinCapacity;
  if (capacity > kMaxCapacity) capacity = kMaxCapacity;
  return std::make_shared<DeferredThrottle>(rate, capacity, std::move(now));
}

}  // namespace throttle
