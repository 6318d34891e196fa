#pragma once
// The application's handle on the proxy core: finding, restarting and health-checking the
// process, the control-API client, connect and disconnect, and the speed-test requests. Every
// failure is an error_payload text unless said otherwise. Operations block their (worker)
// thread; the two slots are locked only to read or replace them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "encrypted_http/http_engine.h"
#include "process/child.h"
#include "process/runner.h"
#include "records/node.h"
#include "vpn_manager/config_writer.h"
#include "vpn_manager/control_records.h"
#include "vpn_manager/core_location.h"
#include "vpn_manager/error_payload.h"
#include "vpn_manager/processes.h"
#include "vpn_manager/speed_test_server.h"

namespace vpn_manager {

inline constexpr uint16_t kControlPort = 35229;
inline constexpr uint16_t kSocks5Port = 5080;

// The resource folder of the running application (where resources/bin/ lies), if known.
using ResourceDir = std::optional<std::filesystem::path>;

struct Settings {
  uint16_t port = kControlPort;
  std::shared_ptr<const ProcessSnapshot> snapshot;  // null: every process of the machine
  std::string kill_tool = "/bin/kill";
  process::Runner* runner = nullptr;  // null: the application's runner
  bool development = false;           // also try the relative executable candidates
};

// The build's settings: the control port, all processes, /bin/kill, the application's runner,
// relative candidates only in a development build.
Settings default_settings();

enum class HttpMethod { kGet, kPost };

class VpnManager {
 public:
  explicit VpnManager(Settings settings);
  VpnManager(const VpnManager&) = delete;
  VpnManager& operator=(const VpnManager&) = delete;

  const std::string& base_url() const { return base_url_; }
  uint16_t port() const { return settings_.port; }

  // Supervision of the process.
  common::Result<std::string> find_tavro_client_path(const ResourceDir& resources) const;
  void cleanup_tavro_processes();
  common::Status start_tavro_api_server(const ResourceDir& resources);
  common::Status ensure_api_running(const ResourceDir& resources);
  common::Status check_health();
  // The pid of the core this manager spawned last, if it holds one.
  std::optional<pid_t> child_pid();

  // The control API: the reply body as JSON of any kind (duplicates kept for the readers), or an
  // error_payload text with `code`. The time-out is in whole seconds; 0 fails unsent.
  common::Result<records::Node> tavro_request(HttpMethod method, std::string_view path,
                                              const std::optional<nlohmann::json>& body,
                                              std::string_view code, uint64_t timeout_seconds);
  bool is_connected();
  void disconnect();
  std::optional<std::string> get_connection_id();

  // Connect: the connection identifier, or an error text (plain for the document's failures).
  common::Result<std::string> connect(const ResourceDir& resources, const VpnConfig& config);
  common::Status start_vpn_client(const std::string& document);

  // Speed tests: the proxy core's reply unchanged.
  common::Result<nlohmann::json> speed_test_single(const ResourceDir& resources, const SpeedTestServer& server,
                                                   std::optional<uint64_t> timeout);
  common::Result<nlohmann::json> speed_test_batch(const ResourceDir& resources,
                                                  const std::vector<SpeedTestServer>& servers,
                                                  std::optional<uint64_t> timeout);
  common::Result<nlohmann::json> speed_fastest(const ResourceDir& resources);

 private:
  void set_connection_id(std::optional<std::string> id);
  bool wait_for_api_ready();

  Settings settings_;
  std::string base_url_;
  std::shared_ptr<encrypted_http::HttpClient> http_client_;
  std::mutex child_mu_;
  std::optional<process::Child> child_process_;
  std::mutex id_mu_;
  std::optional<std::string> connection_id_;
};

// "http://127.0.0.1:35229".
const std::string& TAVRO_API_BASE_URL();

// The base with its trailing "/" removed, one "/", the path without its leading ones.
std::string join_url(std::string_view base, std::string_view path);

// The process-wide manager, made on first use with the settings below.
VpnManager& VPN_MANAGER();
// Before the first use of VPN_MANAGER (tests, the probe): the settings it will be made with.
// False when it exists already.
bool set_vpn_manager_settings(Settings settings);

// A version-4 UUID from the secure random source, lower-case with hyphens.
std::string new_connection_id();

}  // namespace vpn_manager
