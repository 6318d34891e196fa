/*
 * Raises the soft open-file limit as far as the system allows and keeps freed heap memory from
 * piling up. The limit is read and set through a pair of callbacks, so the search does not depend
 * on the real system calls. BoundAllocatorArenas sets a process-wide option once, while
 * TrimFreeMemory is a coroutine that repeats on its executor.
 */
#include "cmd/limits.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/speedy/memory_limiter.h"

namespace cmd {

FileLimitOps SystemFileLimit() {
  return FileLimitOps{
      [](FileLimit& out) {
        rlimit r{};
        if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
        out.soft = r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : r.rlim_cur;
        out.hard = r.rlim_max == RLIM_INFINITY ? UINT64_MAX : r.rlim_max;
        return true;
      },
      [](std::uint64_t soft) {
        rlimit r{};
        // Read again so that the hard limit is written back unchanged.
        if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
        r.rlim_cur = soft == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(soft);
        return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
      }};
}

std::uint64_t RaiseOpenFileLimit(const FileLimitOps& ops) {
  FileLimit l;
  if (!ops.get(l)) return 0;
  if (l.soft >= l.hard) return l.soft;
  if (ops.setSoft(l.hard)) return l.hard;
  // The largest value taken, by bisection: accepted values form a range from the current one up.
  std::uint64_t ok = l.soft;
  std::uint64_t bad = std::min<std::uint64_t>(l.hard, std::uint64_t{1} << 40);
  // Under an unlimited hard limit this cap is still untried, and the search needs a refused upper
  // end.
  if (bad < l.hard && ops.setSoft(bad)) return bad;
  // ok stays an accepted value and bad a refused one: from 1024 and 4096, mid is 2560, and the
  // loop ends once the two are neighbours.
  while (bad - ok > 1) {
    const std::uint64_t mid = ok + (bad - ok) / 2;
    if (ops.setSoft(mid)) {
      ok = mid;
    } else {
      bad = mid;
    }
  }
  return ok;  // the last value taken is the one in force
}

void BoundAllocatorArenas() {
#if defined(M_ARENA_MAX)
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

boost::asio::awaitable<void> TrimFreeMemory() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  for (;;) {
    t.expires_after(std::chrono::seconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
    speedy::TrimMemory();
  }
}

}  // namespace cmd
