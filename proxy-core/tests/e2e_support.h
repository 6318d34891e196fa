#pragma once
// Shared set-up of the end-to-end tests: the test peers (their first line names their port,
// later lines are events) and a fixture that runs the proxy-core binary on a free control port
// and calls its control API with curl.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peer_process.h"
#include "tests/loopback.h"
#include "tests/process.h"

namespace e2e {

inline const std::string kCurl = "/usr/bin/curl";

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// A peer script run with python3 and its arguments; port is 0 when it named none.
struct Peer {
  explicit Peer(std::vector<std::string> args);
  // Every event line printed so far (read until the peer stays quiet for 300 ms).
  std::vector<nlohmann::json> Events();
  testpeer::PeerProcess proc;
  int port = 0;
};

struct Reply {
  int status = 0;  // 0 when curl got no answer
  nlohmann::json body;
};

// The binary with its log in dir; SetUp of a derived fixture calls StartCore last. TearDown
// ends the binary and prints its log when the test failed.
class CoreTest : public ::testing::Test {
 protected:
  // Starts `binary` (env: "NAME=value" entries for it) and waits up to 10 s for its control
  // API to answer.
  void StartCore(const std::string& binary, const std::vector<std::string>& env = {});
  void TearDown() override;
  Reply Api(const std::string& method, const std::string& route, const nlohmann::json& body = nullptr);
  std::string Log() const { return ReadFile(dir.File("core.log")); }

  testpeer::TempDir dir;
  int apiPort = 0;
  int socksPort = loopback::ClosedPort();
  std::unique_ptr<Background> core;
};

}  // namespace e2e
