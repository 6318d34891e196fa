#pragma once
// Unawaited children (the proxy core): started with exactly the given program and arguments,
// standard output and standard error on /dev/null, standard input and working directory
// inherited, no descriptor above 2, in the application's own process group, with no time bound.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace process {

// Handle on a spawned child. Dropping it neither kills nor reaps the process.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Sends SIGKILL; false when the signal could not be sent (the child is already reaped).
  bool kill();
  // Waits for the child to end and reaps it; false when there was nothing to reap.
  bool wait();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// The child, or the system's error text when the process could not be created.
common::Result<Child> spawn(const std::string& program, const std::vector<std::string>& args);

}  // namespace process
