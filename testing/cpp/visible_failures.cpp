// Linked into every GoogleTest executable. A test that captures the console (CaptureStdout) also
// captures gtest's own report of an assertion that fails meanwhile, and the report vanishes with
// the captured text when an ASSERT leaves the test early. While standard output is redirected, this
// listener writes each failure to the console the test binary started with as well.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class VisibleFailures final : public ::testing::EmptyTestEventListener {
 public:
  VisibleFailures() : console_(dup(STDOUT_FILENO)) {}

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed() || console_ < 0 || !Redirected()) return;
    std::string text = std::string(result.file_name() ? result.file_name() : "unknown file") + ":" +
                       std::to_string(result.line_number()) + ": Failure while the console was captured\n" +
                       result.message() + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(console_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  bool Redirected() const {
    struct stat now {}, start {};
    if (fstat(STDOUT_FILENO, &now) != 0 || fstat(console_, &start) != 0) return false;
    return now.st_dev != start.st_dev || now.st_ino != start.st_ino;
  }

  int console_;
};

const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new VisibleFailures);
  return true;
}();

}  // namespace
