/*
 * Starts a child with silenced outputs and lets its owner kill or reap it through the handle. The
 * reaped flag links the two calls: after wait, neither touches the pid again.
 */
#include "process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "process/launch.h"

namespace process {

bool Child::kill() {
  // A reaped pid may already belong to another process.
  if (reaped_) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

bool Child::wait() {
  if (reaped_) return false;
  int st = 0;
  pid_t rc;
  while ((rc = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  // Set even when waitpid fails, so kill cannot signal a pid that is not ours.
  reaped_ = true;
  return rc == pid_;
}

common::Result<Child> spawn(const std::string& program, const std::vector<std::string>& args) {
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_out < 0) return common::Err{detail::error_text(errno)};
  detail::LaunchSetup setup;
  setup.stdout_fd = null_out;
  setup.stderr_fd = null_out;
  auto pid = detail::launch(program, args, setup);
  // The child has its own copies on 1 and 2.
  close(null_out);
  if (!pid) return common::Err{pid.error()};
  return Child(*pid);
}

}  // namespace process
