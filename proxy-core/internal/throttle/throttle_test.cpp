#include "internal/throttle/throttle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using throttle::DeferredThrottle;

// A clock that moves only when the test says so.
struct ManualClock {
  DeferredThrottle::Clock::time_point t{std::chrono::hours(1000)};
  DeferredThrottle::NowFunc fn() {
    return [this] { return t; };
  }
};

TEST(DeferredThrottle, RateAndCapacity) {
  struct Case {
    std::uint64_t mbps;
    double factor;
    std::uint64_t rate, capacity;
  };
  const Case cases[] = {
      {1, 0.5, 131072, 65536},       {10, 0.5, 1310720, 655360}, {31, 0.5, 4063232, 2031616},
      {32, 0.5, 4194304, 2097152},   {1000, 0.5, 131072000, 2097152},
      {1, 0.1, 131072, 65536},       // raised to the floor
      {3, 0.3, 393216, 117964},      // 117964.8 truncated
  };
  for (const auto& c : cases) {
    auto t = throttle::NewDeferredThrottle(c.mbps, c.factor);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Rate(), c.rate) << c.mbps;
    EXPECT_EQ(t->Capacity(), c.capacity) << c.mbps;
    EXPECT_EQ(t->Debt(), 0);
  }
  EXPECT_EQ(throttle::NewDeferredThrottle(0, 0.5), nullptr);
}

TEST(DeferredThrottle, ChargesAfterTheFact) {
  ManualClock clock;
  auto t = throttle::NewDeferredThrottle(10, 0.5, clock.fn());
  // One operation larger than the capacity passes when the debt is small at its start ...
  EXPECT_EQ(t->Delay(), 0ns);
  t->Consume(2'000'000);
  // ... and the next one waits for the excess over the capacity at the rate.
  EXPECT_EQ(t->Delay(), 1'025'878'906ns);
  EXPECT_EQ(t->Debt(), 2'000'000);  // waiting does not pay
  clock.t += 2s;
  EXPECT_EQ(t->Delay(), 0ns);
  EXPECT_EQ(t->Debt(), 0);  // repayment never goes below zero

  // A debt exactly at the capacity does not wait; one byte more does.
  t->Consume(655'360);
  EXPECT_EQ(t->Delay(), 0ns);
  t->Consume(1);
  EXPECT_EQ(t->Delay(), 762ns);  // 1 / 1,310,720 s, truncated

  // Repayment is truncated to whole bytes on every step.
  clock.t += 1ns;  // worth 0.0013 bytes
  EXPECT_EQ(t->Delay(), 762ns);
  clock.t += 500ms;  // 655,360 bytes
  t->Consume(0);
  EXPECT_EQ(t->Debt(), 1);
}

TEST(DeferredThrottle, SharedAcrossThreads) {
  ManualClock clock;  // frozen: nothing is repaid
  auto t = throttle::NewDeferredThrottle(1, 0.5, clock.fn());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        t->Consume(3);
        (void)t->Delay();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t->Debt(), 12'000);
}

}  // namespace
