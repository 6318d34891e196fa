/*
 * Starts child programs with posix_spawn, either collecting their standard output through a pipe
 * until it ends or the deadline passes, or leaving them running with output in a log file. Both
 * routes build null-terminated pointer arrays over local string copies, which must stay alive and
 * unchanged until the spawn call returns.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peer_process.h"

extern char** environ;

namespace e2e {

namespace {

// The pointers borrow each string's buffer, so argv must not grow or be destroyed while the result
// is in use.
std::vector<char*> cargs(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argvIn, std::chrono::seconds limit) {
  RunResult r;
  std::vector<std::string> argv = argvIn;
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copy on descriptor 1
  // survives exec. The parent closes its own write end after spawning, otherwise read would never
  // report end of output.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  auto args = cargs(argv);
  const int spawned = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A poll time-out or interruption goes back to the deadline check, which alone decides whether
    // to kill.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (killed) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Output read before the deadline is kept, while exitCode stays -1.
    return r;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exiting with 3 gives 3; death by a signal gives -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Background::Background(const std::vector<std::string>& argvIn, const std::string& logPath,
                       const std::vector<std::string>& env) {
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> envStrings = env;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);  // earlier entries win
  // Built only once envStrings is complete, since appending could move the strings and leave
  // dangling pointers.
  auto envp = cargs(envStrings);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, so that both streams share the log file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  auto args = cargs(argv);
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
}

Background::~Background() { Stop(); }

void Background::Stop() {
  if (pid_ > 0) testpeer::EndProcess(pid_);
  pid_ = -1;
}

}  // namespace e2e
