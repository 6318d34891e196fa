#pragma once
// The fake system tools of testing/fake_tools for one test: their shared state file (named to
// them through ORV_FAKE_TOOLS_STATE) and the log of their argument vectors. Linked by tests only.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_process.h"
#include "proxy_manager/network_service.h"
#include "proxy_manager/system_proxy.h"
#include "proxy_manager/windows_proxy.h"

namespace proxy_manager::testing {

using Call = std::vector<std::string>;  // tool name, then its arguments

// The run bound of tests with a hanging fake: short, yet long enough that a fake tool (a Python
// start) that does not hang still ends inside it on a loaded machine.
inline constexpr std::chrono::seconds kHangBound{3};

class FakeTools {
 public:
  explicit FakeTools(const nlohmann::json& state);

  nlohmann::json state() const;
  void update(const std::function<void(nlohmann::json&)>& change);
  std::vector<Call> log() const;
  void clear_log();
  // Puts a line of our own into the log (a wait between tool runs).
  void mark(const std::string& what);

  macos::Tools macos() const;
  windows::Tools windows() const;
  const std::string& dir() const { return dir_.Path(); }

 private:
  testpeer::TempDir dir_;
  std::string path_;
};

// Collects printed lines.
struct Lines {
  std::vector<std::string> lines;
  Print print() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

std::string fake_tool(const std::string& name);

}  // namespace proxy_manager::testing

namespace proxy_manager::testing {

// Hands runs to another runner; a run that `hold` picks waits until release(), and runs that
// start while one is held are noted.
class GatedRunner : public process::Runner {
 public:
  GatedRunner(process::Runner& inner, std::function<bool(const process::Command&)> hold)
      : inner_(inner), hold_(std::move(hold)) {}
  process::RunResult run(const process::Command& command) override;
  // Waits (bounded) until a run is held.
  bool wait_held();
  void release();
  int runs_while_held() const;

 private:
  process::Runner& inner_;
  std::function<bool(const process::Command&)> hold_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  int while_held_ = 0;
};

// Notes every command it hands on.
class RecordingRunner : public process::Runner {
 public:
  explicit RecordingRunner(process::Runner& inner) : inner_(inner) {}
  process::RunResult run(const process::Command& command) override;
  std::vector<Call> calls() const;

 private:
  process::Runner& inner_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace proxy_manager::testing
