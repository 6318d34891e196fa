#pragma once
// A speed-test target as the application sends it to the proxy core, and the request bodies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vpn_manager {

struct SpeedTestServer {
  std::optional<std::string> id;
  std::string server_addr;
  std::optional<std::string> token;
  bool encrypt = true;
  std::string protocol = "tcp";
  std::optional<std::string> ws_ip;
  std::optional<bool> ws_tls;
  std::string test_url;
};

// All eight keys, absent values as null.
nlohmann::json to_json(const SpeedTestServer& server);

// The single test's body: the protocol lower-cased, the token "" when absent, id, ws_ip and
// ws_tls only when present, "timeout" the given one or 10.
nlohmann::json single_test_body(const SpeedTestServer& server, std::optional<uint64_t> timeout);
// {"servers": [...], "timeout": the given one or 4}; no top-level test URL.
nlohmann::json batch_body(const std::vector<SpeedTestServer>& servers, std::optional<uint64_t> timeout);

// Request time-outs in seconds: the given one or 4; the given one plus 10 (saturating) or 14.
uint64_t single_request_timeout(std::optional<uint64_t> timeout);
uint64_t batch_request_timeout(std::optional<uint64_t> timeout);

}  // namespace vpn_manager
