/*
 * Gives a test its fake system tools and two runners that wrap another runner. The test writes a
 * JSON state file, the tools find it through an environment variable, and the test reads the state
 * and the log of runs back from disk. The runners guard their own records with a mutex, because
 * operations may run on several threads.
 */
#include "proxy_manager/testing/fake_tools.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace proxy_manager::testing {

std::string fake_tool(const std::string& name) { return testpeer::Script("fake_tools/" + name); }

FakeTools::FakeTools(const nlohmann::json& state) : path_(dir_.File("state.json")) {
  std::ofstream(path_) << state.dump();
  // The variable belongs to the whole process, so the FakeTools made last decides which state file
  // newly started tools use.
  setenv("ORV_FAKE_TOOLS_STATE", path_.c_str(), 1);
}

nlohmann::json FakeTools::state() const {
  std::ifstream in(path_);
  return nlohmann::json::parse(in);
}

void FakeTools::update(const std::function<void(nlohmann::json&)>& change) {
  auto s = state();
  change(s);
  // Written aside and then renamed over the old file, so a reader does not meet a half-written
  // state.
  std::ofstream(path_ + ".tmp") << s.dump();
  std::filesystem::rename(path_ + ".tmp", path_);
}

std::vector<Call> FakeTools::log() const {
  std::vector<Call> calls;
  // Without a log file, as before the first run or after clear_log(), the loop reads nothing and
  // the list is empty.
  std::ifstream in(path_ + ".log");
  for (std::string line; std::getline(in, line);) {
    const auto entry = nlohmann::json::parse(line);
    Call call{entry.at("tool").get<std::string>()};
    for (const auto& a : entry.at("args")) call.push_back(a.get<std::string>());
    calls.push_back(std::move(call));
  }
  return calls;
}

void FakeTools::clear_log() { std::filesystem::remove(path_ + ".log"); }

void FakeTools::mark(const std::string& what) {
  // Same shape as a tool's line, so log() turns mark("wait 100 ms") into a Call with that single
  // element.
  std::ofstream(path_ + ".log", std::ios::app)
      << nlohmann::json{{"tool", what}, {"args", nlohmann::json::array()}}.dump() << "\n";
}

macos::Tools FakeTools::macos() const { return {fake_tool("networksetup"), fake_tool("route")}; }

windows::Tools FakeTools::windows() const {
  return {fake_tool("reg"), fake_tool("rundll32.exe"), fake_tool("powershell.exe")};
}

}  // namespace proxy_manager::testing

namespace proxy_manager::testing {

process::RunResult GatedRunner::run(const process::Command& command) {
  {
    std::unique_lock lock(mu_);
    // Counted before the hold below, so the held run does not count itself.
    if (held_ && !released_) ++while_held_;
    // held_ is never reset, so only the first matching run is stopped.
    if (!held_ && hold_(command)) {
      held_ = true;
      cv_.notify_all();
      // Waiting gives up mu_, which lets other threads enter run() and be counted, and lets
      // release() set the flag.
      cv_.wait(lock, [&] { return released_; });
    }
  }
  // Runs outside the lock, so the gate itself does not make overlapping runs take turns.
  return inner_.run(command);
}

bool GatedRunner::wait_held() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
}

void GatedRunner::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

int GatedRunner::runs_while_held() const {
  std::lock_guard lock(mu_);
  return while_held_;
}

process::RunResult RecordingRunner::run(const process::Command& command) {
  {
    std::lock_guard lock(mu_);
    // Keeps only the file name, so calls compare by tool whatever directory it is in.
    Call call{std::filesystem::path(command.program).filename().string()};
    call.insert(call.end(), command.args.begin(), command.args.end());
    calls_.push_back(std::move(call));
  }
  return inner_.run(command);
}

std::vector<Call> RecordingRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace proxy_manager::testing
