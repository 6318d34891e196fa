#include "internal/speedy/memory_limiter.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "internal/crypto/buffer_pool.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Fixture {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::atomic<int> trims{0};
  speedy::MemoryLimiter limiter{io.get_executor(), 10ms, [this] { ++trims; }};
  std::thread thread{[this] { io.run(); }};
  ~Fixture() {
    work.reset();
    io.stop();
    thread.join();
  }
  void release() { asio::co_spawn(io, limiter.Release(), asio::use_future).get(); }
  void shutdown() { asio::co_spawn(io, limiter.Shutdown(), asio::use_future).get(); }
  // Waits (bounded) until the ticker has trimmed more than `than` times.
  bool ticksPast(int than) {
    for (int i = 0; i < 500 && trims.load() <= than; ++i) std::this_thread::sleep_for(2ms);
    return trims.load() > than;
  }
};

TEST(MemoryLimiter, OneTickerAcrossOverlappingBatches) {
  Fixture f;
  EXPECT_FALSE(f.limiter.TickerRunning());
  f.limiter.Acquire();  // batch 1
  EXPECT_TRUE(f.limiter.TickerRunning());
  EXPECT_TRUE(f.ticksPast(2));
  f.limiter.Acquire();  // batch 2 overlaps
  f.release();          // batch 1 ends: batch 2 still runs
  EXPECT_TRUE(f.limiter.TickerRunning());
  const int mid = f.trims.load();
  EXPECT_TRUE(f.ticksPast(mid + 1)) << "still ticking for the second batch";
  f.release();  // the last batch ends: the ticker has ended (after one final trim) on return
  EXPECT_FALSE(f.limiter.TickerRunning());
  const int atEnd = f.trims.load();
  std::this_thread::sleep_for(50ms);  // five intervals
  EXPECT_EQ(f.trims.load(), atEnd) << "no tick after the last batch";
  f.release();  // an extra release does nothing
  EXPECT_FALSE(f.limiter.TickerRunning());

  // A new batch starts a new ticker.
  f.limiter.Acquire();
  EXPECT_TRUE(f.ticksPast(atEnd));
  f.release();
  EXPECT_FALSE(f.limiter.TickerRunning());
}

TEST(MemoryLimiter, ShutdownEndsTheTickerForGood) {
  Fixture f;
  f.limiter.Acquire();
  EXPECT_TRUE(f.ticksPast(0));
  f.shutdown();
  EXPECT_FALSE(f.limiter.TickerRunning());
  f.limiter.Acquire();
  EXPECT_FALSE(f.limiter.TickerRunning()) << "a stopped manager starts no ticker";
  const int atEnd = f.trims.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.trims.load(), atEnd);
}

TEST(MemoryLimiter, DefaultTrimReleasesIdlePooledBuffers) {
  {
    auto a = crypto::GetWriteBuffer();
    auto b = crypto::GetWriteBuffer();
  }  // both back in the pool, idle
  ASSERT_GE(crypto::IdleWriteBuffers(), 2u);
  auto inUse = crypto::GetWriteBuffer();
  speedy::TrimMemory();
  EXPECT_EQ(crypto::IdleWriteBuffers(), 0u);
  inUse.reset();  // a buffer in use was left alone and still returns to the pool
  EXPECT_EQ(crypto::IdleWriteBuffers(), 1u);
}

}  // namespace
