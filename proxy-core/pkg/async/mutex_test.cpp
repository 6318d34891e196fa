#include "pkg/async/mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One I/O thread: a holder that sleeps inside the lock must not stop other coroutines from
// running, and the waiters get the lock in the order they asked for it.
TEST(AsyncMutex, WaitersSuspendAndAreServedInOrder) {
  asio::io_context io;
  async::Mutex mu;
  std::vector<std::string> events;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto g = co_await mu.Lock();
    events.push_back("holder in");
    co_await sleepFor(50ms);
    events.push_back("holder out");
  }, asio::detached);
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      co_await sleepFor(std::chrono::milliseconds(5 + i));  // ask in a fixed order
      auto g = co_await mu.Lock();
      events.push_back("waiter " + std::to_string(i));
    }, asio::detached);
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleepFor(20ms);
    events.push_back("bystander");  // runs while the lock is held
    co_return;
  }, asio::detached);
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"holder in", "bystander", "holder out", "waiter 0",
                                              "waiter 1", "waiter 2"}));
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  async::Mutex mu;
  int inside = 0;  // deliberately not atomic: the mutex alone must order the accesses
  int maxInside = 0;
  long total = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < 16; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      for (int k = 0; k < 20; ++k) {
        auto g = co_await mu.Lock();
        ++inside;
        maxInside = std::max(maxInside, inside);
        if (k % 5 == 0) co_await sleepFor(1ms);
        ++total;
        --inside;
      }
      ++done;
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), 16);
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(total, 16 * 20);
}

TEST(AsyncMutex, TryLockAndGuardRelease) {
  async::Mutex mu;
  auto g = mu.TryLock();
  ASSERT_TRUE(g.owns());
  EXPECT_FALSE(mu.TryLock().owns());
  async::Mutex::Guard moved = std::move(g);
  EXPECT_FALSE(g.owns());
  moved.Unlock();
  EXPECT_TRUE(mu.TryLock().owns());
}

}  // namespace
