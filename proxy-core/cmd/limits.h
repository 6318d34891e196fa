#pragma once
// Process-wide resource settings of the entry: the open-file limit (every relayed connection
// costs descriptors, and the usual soft limit of 1,024 is far below what a busy machine opens)
// and the allocator's hold on freed memory.
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace cmd {

struct FileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;  // UINT64_MAX for unlimited
};

struct FileLimitOps {
  std::function<bool(FileLimit&)> get;             // false when the limit cannot be read
  std::function<bool(std::uint64_t soft)> setSoft;  // false when the system refuses the value
};

// getrlimit/setrlimit of RLIMIT_NOFILE.
FileLimitOps SystemFileLimit();

// Raises the soft limit to the hard one or, where the system refuses that value (an unlimited
// hard limit, say), to the largest value it takes. A refusal of every value leaves the limit as
// it was. Returns the soft limit in force afterwards.
std::uint64_t RaiseOpenFileLimit(const FileLimitOps& ops = SystemFileLimit());

// The allocator keeps one arena per thread that allocates, and memory freed in one arena is not
// reused by another: a few arenas for all the connection threads keep freed memory reusable.
void BoundAllocatorArenas();

// Every few seconds, returns the allocator's free memory and the idle pooled write buffers to
// the system. Runs until the process ends.
boost::asio::awaitable<void> TrimFreeMemory();

}  // namespace cmd
