/*
 * Talks to a child process over two pipes, ends children in bounded steps, and manages scratch
 * directories. Reads gather in a buffer that ReadLine cuts into lines, so bytes after a newline
 * wait for the next call.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace testpeer {

PeerProcess::PeerProcess(std::vector<std::string> argv) {
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // Kept even when the spawn failed; with no writer left, ReadLine then meets end of output and
  // returns nullopt.
  in_ = inPipe[1];
  out_ = outPipe[0];
}

PeerProcess::~PeerProcess() { Stop(); }

// Input closes first, so a peer watching it can finish before the signal. Resetting each member to
// -1 makes a second call harmless.
void PeerProcess::Stop() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ > 0) EndProcess(pid_);
  pid_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> PeerProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the time-out check, so buffered "a\nb\n" yields "a" then "b"
    // without another read, even after Stop.
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // Unfinished text without a newline stays in the buffer and is not returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void EndProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    // Polling with WNOHANG reaps the child as soon as it exits, without waiting out the full 50
    // rounds.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(100 * 1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string Script(const std::string& name) { return std::string(ORV_TESTING_DIR) + "/" + name; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place; on failure path_ stays empty and the destructor
  // removes nothing.
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  // Taking an error code keeps remove_all from reporting filesystem errors by throwing out of the
  // destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace testpeer
