/*
 * Runs the lookup service against substitute lookups, so no test name reaches the system's
 * resolver. A gated lookup holds answers back to show that lookups overlap and that a deadline
 * ends the wait; a replaced thread starter shows what happens when no thread can be made.
 */
#include "internal/resolve/resolve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/resolve/fake_lookup.h"
#include "pkg/threads/threads.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The last octet is the name's length, which ties an answer to its question: late.test gives
// 192.0.2.9.
resolve::Answer answerFor(const std::string& host) {
  return resolve::Answer{{asio::ip::make_address("192.0.2." + std::to_string(host.size()))}, {}};
}

// Drives one lookup to its end on a private io_context; run() returns once the coroutine has
// finished, so get() does not block.
resolve::Answer run(resolve::Service& s, std::string host,
                    std::optional<resolve::Clock::time_point> deadline = std::nullopt) {
  asio::io_context io;
  auto f = asio::co_spawn(io, s.Lookup(std::move(host), deadline), asio::use_future);
  io.run();
  return f.get();
}

// No lookup waits for another: none of 100 is answered before all 100 have started.
TEST(Resolve, LookupsRunConcurrently) {
  // The gate opens at the 100th start. If lookups queued behind each other, the first would sit
  // until the gate's own time limit and return an error.
  resolve::GatedLookup gate(answerFor, 100);
  resolve::Service s(gate.Func());
  asio::io_context io;
  std::atomic<int> answered{0};
  const auto ioThread = std::this_thread::get_id();
  std::atomic<bool> onCallerThread{true};
  for (int i = 0; i < 100; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      const std::string host = "host" + std::string(i % 7, 'x') + ".test";
      auto a = co_await s.Lookup(host);
      // The lookup ran on another thread, but the coroutine must resume on the one running io.
      if (std::this_thread::get_id() != ioThread) onCallerThread = false;
      if (!a.error && a.addresses == answerFor(host).addresses) ++answered;
    }, asio::detached);
  }
  io.run();
  EXPECT_EQ(answered.load(), 100);
  EXPECT_TRUE(onCallerThread.load());
}

TEST(Resolve, DeadlineEndsTheWaitAndDropsTheLateAnswer) {
  // With 0 the start count never matches, so the gate stays shut until Release.
  resolve::GatedLookup gate(answerFor, 0);
  resolve::Service s(gate.Func());
  const auto a = run(s, "silent.test", resolve::Clock::now() + 50ms);
  EXPECT_EQ(a.error, asio::error::timed_out);
  EXPECT_TRUE(a.addresses.empty());
  gate.Release();  // the late answer finds nobody waiting
  // A caller without a deadline gets the answer however long it takes.
  EXPECT_EQ(run(s, "late.test").addresses, answerFor("late.test").addresses);
}

TEST(Resolve, LiteralsAndErrors) {
  std::atomic<int> calls{0};
  resolve::Service s([&](const std::string& host) {
    ++calls;
    return host == "missing.test" ? resolve::Answer{{}, asio::error::host_not_found} : answerFor(host);
  });
  for (const char* literal : {"127.0.0.1", "::1", "2001:db8::7", "fe80::1%1"}) {
    const auto a = run(s, literal);
    ASSERT_EQ(a.addresses.size(), 1u) << literal;
    EXPECT_EQ(a.addresses[0], asio::ip::make_address(literal));
  }
  // Literals, including one with a scope id, must be answered without calling the lookup.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(run(s, "missing.test").error, asio::error::host_not_found);
  EXPECT_EQ(run(s, "name.test").addresses, answerFor("name.test").addresses);
  EXPECT_EQ(calls.load(), 2);
}

TEST(Resolve, NoThreadForALookupIsItsFailure) {
  // A fresh service has no idle thread to reuse, so its first lookup must start one and meets the
  // throwing starter.
  resolve::Service s(answerFor);
  threads::SetStarterForTesting([](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  });
  const auto a = run(s, "name.test");
  threads::SetStarterForTesting(nullptr);
  EXPECT_EQ(a.error, boost::system::errc::resource_unavailable_try_again);
  // The same service recovers once threads can start again.
  EXPECT_EQ(run(s, "name.test").addresses, answerFor("name.test").addresses);
}

}  // namespace
