#include "cmd/limits.h"

#include <gtest/gtest.h>

namespace {

// A system that takes soft limits up to `max` (never above the hard limit).
struct FakeSystem {
  cmd::FileLimit limit;
  std::uint64_t max;
  cmd::FileLimitOps ops() {
    return {[this](cmd::FileLimit& out) {
              out = limit;
              return true;
            },
            [this](std::uint64_t soft) {
              if (soft > max || soft > limit.hard) return false;
              limit.soft = soft;
              return true;
            }};
  }
};

TEST(OpenFileLimit, RaisedToTheLargestValueTaken) {
  struct Row {
    std::uint64_t soft, hard, max, want;
  };
  const Row rows[] = {
      {1024, 4096, UINT64_MAX, 4096},          // to the hard limit
      {1024, UINT64_MAX, 10240, 10240},        // unlimited hard limit refused: the largest taken
      {1024, UINT64_MAX, 1048576, 1048576},
      {1024, 524288, 524287, 524287},
      {1024, 4096, 1024, 1024},                // every higher value refused: unchanged
      {8192, 8192, UINT64_MAX, 8192},          // nothing to raise
  };
  for (const Row& r : rows) {
    FakeSystem sys{{r.soft, r.hard}, r.max};
    EXPECT_EQ(cmd::RaiseOpenFileLimit(sys.ops()), r.want) << r.soft << " " << r.hard << " " << r.max;
    EXPECT_EQ(sys.limit.soft, r.want);
  }
}

}  // namespace
