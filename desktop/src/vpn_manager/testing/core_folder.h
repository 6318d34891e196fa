#pragma once
// A test's own folder for proxy cores: the scripted fake core or a copy of the real one placed
// under the core's name in <folder>/resources/bin/, a snapshot that sees only processes whose
// program lies in the folder, and the end of every such process when the test is done.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_process.h"
#include "vpn_manager/vpn_manager.h"

namespace vpn_manager::testing {

class CoreFolder {
 public:
  CoreFolder();
  ~CoreFolder();  // ends every process under the folder

  const std::string& path() const { return dir_.Path(); }
  std::string file(const std::string& name) const { return dir_.File(name); }
  // The resource folder to hand to the manager (holds resources/bin/).
  ResourceDir resources() const { return std::filesystem::path(path()); }
  std::string bin() const { return file("resources/bin"); }

  // The fake core as <folder>/resources/bin/tavro-client-darwin, with its route script.
  void install_fake_core(const nlohmann::json& routes = nlohmann::json::object());
  // The real core copied (not linked) to the same place.
  void install_real_core(const std::string& binary);
  // Copies `source` to <folder>/<relative> with execute rights.
  std::string install(const std::string& source, const std::string& relative);

  // The fake core's request log, without its start lines.
  std::vector<nlohmann::json> requests() const;
  // pids of the fake cores started so far, from their start lines.
  std::vector<pid_t> started() const;

  // Settings of a manager on `port` that only sees this folder's processes.
  Settings settings(uint16_t port) const;
  std::shared_ptr<const ProcessSnapshot> snapshot() const { return snapshot_; }
  void end_cores() const;

 private:
  testpeer::TempDir dir_;
  std::shared_ptr<const ProcessSnapshot> snapshot_;
};

// A loopback port that nobody listens on.
uint16_t free_port();
// Whether the process exists (a zombie counts as gone).
bool alive(pid_t pid);
// Waits up to 10 s for a listener on 127.0.0.1:port.
bool wait_listening(uint16_t port);

}  // namespace vpn_manager::testing
