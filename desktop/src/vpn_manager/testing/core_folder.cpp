/*
 * Gives a test a private folder in which proxy cores are installed, run and ended. Installing
 * copies a program under resources/bin; a manager built from settings() then starts it from there
 * and, through the shared snapshot, sees processes of this folder alone. The fake core's log is
 * read back as JSON lines to learn what it was asked and which pids it had. The free functions
 * pick a port and poll for a listener or a process.
 */
#include "vpn_manager/testing/core_folder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vpn_manager::testing {

namespace fs = std::filesystem;
using nlohmann::json;

CoreFolder::CoreFolder() : snapshot_(std::make_shared<ProcSnapshot>(fs::path(dir_.Path()))) {
  fs::create_directories(bin());
}

// Runs before the members are destroyed, so the cores are ended while dir_ still exists.
CoreFolder::~CoreFolder() { end_cores(); }

std::string CoreFolder::install(const std::string& source, const std::string& relative) {
  const fs::path target = fs::path(path()) / relative;
  fs::create_directories(target.parent_path());
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
  return target.string();
}

void CoreFolder::install_fake_core(const json& routes) {
  install(testpeer::Script("fake_core.py"), "resources/bin/tavro-client-darwin");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before a core can start.
  std::ofstream(bin() + "/fake_core.json") << json{{"routes", routes}}.dump();
}

void CoreFolder::install_real_core(const std::string& binary) {
  install(binary, "resources/bin/tavro-client-darwin");
}

namespace {
std::vector<json> log_lines(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    // A line that does not parse, such as one still being written, is skipped; a missing log gives
    // an empty list.
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}
}  // namespace

std::vector<json> CoreFolder::requests() const {
  std::vector<json> out;
  for (auto& j : log_lines(bin() + "/fake_core.log")) {
    if (!j.contains("event")) out.push_back(std::move(j));
  }
  return out;
}

std::vector<pid_t> CoreFolder::started() const {
  std::vector<pid_t> out;
  for (auto& j : log_lines(bin() + "/fake_core.log")) {
    if (j.value("event", "") == "started") out.push_back(j.at("pid").get<pid_t>());
  }
  return out;
}

Settings CoreFolder::settings(uint16_t port) const {
  Settings s;
  s.port = port;
  s.snapshot = snapshot_;
  return s;
}

void CoreFolder::end_cores() const {
  for (const auto& p : snapshot_->take()) {
    // The test process itself may be in the snapshot and must not be killed.
    if (p.pid == getpid()) continue;
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, nullptr, 0);  // ours to reap when we spawned it; harmless otherwise
  }
}

uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks a port and getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold ")", so the last one counts: in "12 (a) b) Z 1" the
  // state is two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool wait_listening(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    // Each try needs a new socket, since one whose connect failed cannot be reused portably; 200
    // tries 50 ms apart make the 10 s.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace vpn_manager::testing
