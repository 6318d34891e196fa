/*
 * Builds the argument vector, descriptor actions and signal attributes for posix_spawn and returns
 * the new pid. Failures come back as system text, and the two wrapper classes release the spawn
 * objects on every return path.
 */
#include "process/launch.h"

#include <signal.h>
#include <spawn.h>

#include <cstring>

extern char** environ;

namespace process::detail {

std::string error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which need not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

namespace {

// Owns the spawn actions; copying is disabled because two owners would destroy the same object
// twice.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class Attributes {
 public:
  Attributes() { posix_spawnattr_init(&attr_); }
  ~Attributes() { posix_spawnattr_destroy(&attr_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Returns 0 or an error number. A negative fd adds no action, so the child inherits the parent's
// target descriptor.
int put_on(FileActions& fa, int fd, int target) {
  if (fd < 0) return 0;
  return posix_spawn_file_actions_adddup2(fa.get(), fd, target);
}

}  // namespace

common::Result<pid_t> launch(const std::string& program, const std::vector<std::string>& args,
                             const LaunchSetup& setup) {
  std::vector<char*> argv;
  // Two extra slots hold the program name and the closing null: three arguments need five. The
  // pointers borrow from program and args, which outlive the spawn call.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  FileActions fa;
  // Actions run in the order added, so the copies must precede the close. With /dev/null on 5, it
  // is copied to 1 and 2, then 5 is closed.
  int rc = put_on(fa, setup.stdin_fd, 0);
  if (rc == 0) rc = put_on(fa, setup.stdout_fd, 1);
  if (rc == 0) rc = put_on(fa, setup.stderr_fd, 2);
  // Descriptors opened by other threads without O_CLOEXEC must not reach the tool either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  if (rc != 0) return common::Err{error_text(rc)};

  Attributes attr;
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  // Blocked and ignored signals survive exec, so both are reset explicitly.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setsigmask(attr.get(), &empty);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  // Group 0 means a new group numbered as the child's pid; it takes effect only with the SETPGROUP
  // flag.
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setflags(attr.get(), flags);

  pid_t pid = -1;
  rc = posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return common::Err{error_text(rc)};
  return pid;
}

}  // namespace process::detail
