#pragma once
// Runs a test peer (a Python script of testing/) as a child process: its standard input is a
// pipe that the peer may watch (closing it asks the peer to end), its standard output is read
// line by line with a time-out. The destructor ends the peer (SIGTERM, then SIGKILL).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testpeer {

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Running() const { return pid_ > 0; }
  // The next line of standard output without its newline; nullopt on time-out or end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Ends a child process and reaps it: SIGTERM, then SIGKILL when it is still there after 5 s.
void EndProcess(pid_t pid);

// Path of a peer script in testing/ (ORV_TESTING_DIR is set by the build).
std::string Script(const std::string& name);
// A fresh private directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testpeer
