#pragma once
// Child processes for the end-to-end tests: a command run to its end with its output captured
// and a time bound, and a long-running program whose output goes to a file.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

struct RunResult {
  int exitCode = -1;  // -1 when it was killed for running too long or could not start
  std::string out;    // standard output
};

// Runs argv[0] (an absolute path) with the rest as arguments, standard input from /dev/null,
// standard error discarded; kills it after `limit`.
RunResult Run(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60));

// A program running in the background, standard output and error appended to logPath, ended
// (SIGTERM, then SIGKILL) by Stop or the destructor. env ("NAME=value") goes before the
// test's own environment.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& logPath,
             const std::vector<std::string>& env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool Running() const { return pid_ > 0; }
  void Stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace e2e
