/*
 * Runs one tool under a time bound and returns its exit status and decoded output. After the
 * launch, a single poll loop collects both streams and watches for the exit, ending when the pipes
 * are finished and the child is gone. The child is reaped only after that or after a kill, so its
 * pid and group number stay valid for signalling throughout the loop. Without capture, the loop
 * waits for the exit alone.
 */
#include "process/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8.h"
#include "process/launch.h"

namespace process {
namespace {

// Sole owner of a descriptor, with -1 for none, so every early return in run closes what it
// opened.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Writing through this pointer closes nothing, so use it only on an empty Fd.
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
  int open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    *read.out() = fds[0];
    *write.out() = fds[1];
    return 0;
  }
};

// Reads what is there; false at end of output. Bytes beyond the cap are read and dropped so the
// tool never blocks on a full pipe.
bool drain(int fd, std::string& kept) {
  char buf[65536];
  for (;;) {
    // One read per call: the pipe is blocking, so a second read could hang past the deadline.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (kept.size() < kStreamCap) {
        // With 10 bytes of room left and 4096 read, 10 are kept.
        kept.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kStreamCap - kept.size()));
      }
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
}

// True once the child has ended (it stays a zombie, so its pid and process group stay reserved).
bool has_ended(pid_t pid) {
  // Zeroed because WNOHANG reports a running child as success with si_pid 0.
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) return true;
  }
}

int reap(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

std::string timed_out_text(std::chrono::seconds bound) {
  return "timed out after " + std::to_string(bound.count()) + " s";
}

}  // namespace

RunResult PosixRunner::run(const Command& command) {
  const bool capture = command.streams == Streams::kCapture;
  Fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return common::Err{detail::error_text(errno)};
  Pipe out_pipe;
  Pipe err_pipe;
  if (capture) {
    if (int e = out_pipe.open()) return common::Err{detail::error_text(e)};
    if (int e = err_pipe.open()) return common::Err{detail::error_text(e)};
  }
  detail::LaunchSetup setup;
  setup.stdin_fd = null_in.get();
  setup.stdout_fd = capture ? out_pipe.write.get() : -1;
  setup.stderr_fd = capture ? err_pipe.write.get() : -1;
  setup.own_process_group = true;
  auto pid = detail::launch(command.program, command.args, setup);
  if (!pid) return common::Err{pid.error()};
  null_in.reset();
  // While the parent holds a write end, the read end never reaches end of output.
  out_pipe.write.reset();
  err_pipe.write.reset();

  // A pidfd lets one poll wait for output and exit together; without one, exit is polled.
  Fd exit_fd(static_cast<int>(syscall(SYS_pidfd_open, *pid, 0)));
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  std::string out_bytes;
  std::string err_bytes;
  bool out_open = capture;
  bool err_open = capture;
  bool ended = false;
  // A descendant holding a pipe open keeps this loop going after the child has ended, up to the
  // deadline.
  while (out_open || err_open || !ended) {
    // Rounding up turns 0.4 ms into 1 ms, so poll is not called with a zero wait just before the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                   std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The negative pid signals the whole group, including descendants that stayed in it. Output
      // gathered so far is discarded.
      kill(-*pid, SIGKILL);
      reap(*pid);
      return common::Err{timed_out_text(bound_)};
    }
    pollfd fds[3];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1, exit_slot = -1;
    if (out_open) {
      out_slot = static_cast<int>(n);
      fds[n++] = {out_pipe.read.get(), POLLIN, 0};
    }
    if (err_open) {
      err_slot = static_cast<int>(n);
      fds[n++] = {err_pipe.read.get(), POLLIN, 0};
    }
    // The cap keeps the value within int; with 90 s left, poll waits at most 60 s and the loop
    // works out the rest.
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
    if (!ended && exit_fd.get() >= 0) {
      exit_slot = static_cast<int>(n);
      fds[n++] = {exit_fd.get(), POLLIN, 0};
    } else if (!ended) {
      wait_ms = std::min(wait_ms, 10);
    }
    int rc = poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) {
      const int e = errno;
      kill(-*pid, SIGKILL);
      reap(*pid);
      return common::Err{detail::error_text(e)};
    }
    // Without a pidfd, a timeout must fall through to has_ended below; revents are then zero, so
    // nothing is drained.
    if (rc <= 0 && exit_fd.get() >= 0) continue;
    // A hang-up also sets revents; once the pipe is empty, drain reads 0 and closes the stream's
    // part of the loop.
    if (out_slot >= 0 && fds[out_slot].revents) out_open = drain(out_pipe.read.get(), out_bytes);
    if (err_slot >= 0 && fds[err_slot].revents) err_open = drain(err_pipe.read.get(), err_bytes);
    if (!ended && (exit_fd.get() < 0 ? has_ended(*pid) : (exit_slot >= 0 && fds[exit_slot].revents))) {
      ended = true;
    }
  }
  const int st = reap(*pid);
  Completed done;
  done.exited = WIFEXITED(st);
  // Exit code 3 gives exited true and status 3; death by SIGKILL gives false and 9.
  done.status = done.exited ? WEXITSTATUS(st) : WTERMSIG(st);
  // Decoding waits for the whole stream because a character may be split between two reads.
  done.out = common::utf8::decode_lossy(out_bytes);
  done.err = common::utf8::decode_lossy(err_bytes);
  return done;
}

Runner& default_runner() {
  // Never deleted, so the reference stays valid during static destruction.
  static PosixRunner* runner = new PosixRunner();
  return *runner;
}

// A final newline adds no empty line, and a carriage return is dropped only before a newline:
// "a\r\nb\r" gives "a" and "b\r".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace process
