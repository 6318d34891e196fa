#pragma once
// Awaited runs of system tools. A tool is started by its absolute path with an argument vector
// (never through a shell or a search of PATH), reads /dev/null as standard input and inherits no
// descriptor above 2. Its outputs are captured (UTF-8 with replacement, at most 1 MiB kept per
// stream, the rest read and dropped) or inherited. Each run is bounded, output included: at the
// deadline the tool's process group is killed and reaped and the run counts as not started.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace process {

enum class Streams { kCapture, kInherit };

struct Command {
  std::string program;  // absolute path
  std::vector<std::string> args;
  Streams streams = Streams::kCapture;
};

// A run that started and ended by itself.
struct Completed {
  bool exited = false;  // false: ended by a signal
  int status = -1;      // exit status when `exited`, else the signal number
  std::string out;      // captured standard output (empty when inherited)
  std::string err;      // captured standard error (empty when inherited)

  bool success() const { return exited && status == 0; }
};

// The tool's outcome, or why it counts as not started: the system's error text, or the time-out.
using RunResult = common::Result<Completed>;

class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunResult run(const Command& command) = 0;
};

inline constexpr std::chrono::seconds kRunBound{10};
inline constexpr std::size_t kStreamCap = 1 << 20;

class PosixRunner : public Runner {
 public:
  explicit PosixRunner(std::chrono::seconds bound = kRunBound) : bound_(bound) {}
  RunResult run(const Command& command) override;

 private:
  std::chrono::seconds bound_;
};

// The application's runner (a PosixRunner with the 10 s bound).
Runner& default_runner();

// Lines split at LF, a CR right before the LF dropped; a last line without LF counts, an empty
// text has no lines.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace process
