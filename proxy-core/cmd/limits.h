#pragma once
// The process's open-file limit: every relayed connection costs descriptors, and the usual soft
// limit of 1,024 is far below what a busy machine opens.
#include <cstdint>
#include <functional>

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

}  // namespace cmd
