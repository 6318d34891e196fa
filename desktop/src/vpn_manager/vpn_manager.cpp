/*
 * Runs a separate proxy core process and talks to its HTTP control API on loopback. Connecting
 * restarts the core, waits until its health endpoint answers, posts the generated configuration
 * and then confirms the status; speed tests reuse a healthy core and start one when the health
 * check fails. Requests other than the health check pass through tavro_request, which returns
 * parsed JSON without judging it. The child process and the connection identifier have a mutex
 * each, held for the access but not across waits or requests. Settings for the shared manager must
 * be given before its first use.
 */
#include "vpn_manager/vpn_manager.h"

#include <openssl/rand.h>

#include <chrono>
#include <climits>
#include <thread>

#include "vpn_manager/console.h"

namespace vpn_manager {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// With kPortWait this allows 10 x 500 ms = 5 s for the port to come free. The progress message
// spells out "/10", so the two change together.
constexpr int kPortChecks = 10;
constexpr milliseconds kPortWait{500};
constexpr milliseconds kSecondCleanupPause{1000};
// With kReadyWait this adds up to 30 x 200 ms = 6 s of pauses; a health request that hangs can add
// its own time-out to each try.
constexpr int kReadyChecks = 30;
constexpr milliseconds kReadyWait{200};
constexpr milliseconds kCleanupPause{1000};
constexpr uint64_t kHealthTimeout = 2;
constexpr uint64_t kStatusTimeout = 2;
constexpr uint64_t kStopTimeout = 5;
constexpr uint64_t kStartTimeout = 10;
constexpr uint64_t kFastestTimeout = 5;
constexpr std::string_view kNotRunning = "No Tavro client is running";

void sleep_for(milliseconds d) { std::this_thread::sleep_for(d); }

common::Err fail(std::string_view code, std::string_view message) {
  return common::Err{error_payload(code, message)};
}

// libcurl counts in milliseconds of a long; a longer time-out is no limit at all.
milliseconds curl_timeout(uint64_t seconds) {
  // The check also keeps the multiplication below from overflowing: 2 s becomes 2000 ms, while the
  // largest uint64_t, which a batch time-out can reach, becomes 0.
  if (seconds > static_cast<uint64_t>(LONG_MAX) / 1000) return milliseconds(0);
  return milliseconds(static_cast<int64_t>(seconds) * 1000);
}

// Gives null when the client cannot be created. The constructor still succeeds then, and
// check_health and tavro_request turn the null into an error text.
std::shared_ptr<encrypted_http::HttpClient> make_client() {
  auto client = encrypted_http::HttpClient::create({});
  return client ? std::move(client).value() : nullptr;
}

}  // namespace

Settings default_settings() {
  Settings s;
#ifdef ORV_DEV_PAGE_SERVER
  s.development = true;
#endif
  return s;
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  // Added even for an empty path, so a bare base comes back with one closing slash.
  url += '/';
  url += path;
  return url;
}

std::string new_connection_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The secure source failing is not something to paper over with a weaker one.
    throw std::runtime_error("secure random source unavailable");
  }
  // The top four bits become the version: a random 0xab turns into 0x4b, so the third group starts
  // with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become the variant 10: 0xff turns into 0xbf, so the fourth group starts with
  // 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// base_url_ and http_client_ are declared after settings_, so the port is read from the member
// once the parameter has been moved into it. Reordering the members would break this.
VpnManager::VpnManager(Settings settings)
    : settings_(std::move(settings)),
      base_url_("http://127.0.0.1:" + std::to_string(settings_.port)),
      http_client_(make_client()) {
  // The null defaults are filled in here once, so the other methods use the snapshot and the
  // runner without checking them.
  if (!settings_.snapshot) settings_.snapshot = std::make_shared<ProcSnapshot>();
  if (settings_.runner == nullptr) settings_.runner = &process::default_runner();
}

common::Result<std::string> VpnManager::find_tavro_client_path(const ResourceDir& resources) const {
  return vpn_manager::find_tavro_client_path(resources, settings_.development);
}

// Kills each process in the snapshot whose name contains "tavro-client", whoever started it. How
// far this reaches depends on the snapshot: a test passes one limited to its own folder.
void VpnManager::cleanup_tavro_processes() {
  int killed = 0;
  for (const ProcessInfo& p : settings_.snapshot->take()) {
    if (p.name.find("tavro-client") == std::string::npos) continue;
    const std::string pid = std::to_string(p.pid);
    print_out("发现残留的 tavro 进程: PID=" + pid + ", Name=" + p.name);
    process::Command kill{settings_.kill_tool, {"-9", pid}, process::Streams::kInherit};
    if (!settings_.runner->run(kill)) continue;  // could not be started: not counted
    ++killed;
    print_out("已清理 tavro 进程: PID=" + pid);
  }
  // One pause for the whole round, and none when no kill command ran, so a clean start is not
  // delayed.
  if (killed >= 1) {
    print_out("清理了 " + std::to_string(killed) + " 个残留的 tavro 进程");
    sleep_for(kCleanupPause);
  }
}

std::optional<pid_t> VpnManager::child_pid() {
  std::lock_guard lock(child_mu_);
  // The slot is emptied by a restart, not by the core's exit, so a pid returned here does not
  // prove that the core still runs.
  if (!child_process_) return std::nullopt;
  return child_process_->pid();
}

// Replaces whatever core is there with a fresh one: leftover processes go first, then the child
// held here, then the port must be free before the new core is spawned on it. It returns success
// only after the health check has passed.
common::Status VpnManager::start_tavro_api_server(const ResourceDir& resources) {
  print_out("检查并清理旧的 tavro 进程...");
  cleanup_tavro_processes();

  std::optional<process::Child> held;
  {
    std::lock_guard lock(child_mu_);
    // The child is taken out under the lock but ended outside it, so child_pid does not block
    // during the wait and reports no child meanwhile.
    held.swap(child_process_);
  }
  if (held) {
    print_out("清理本进程管理的 tavro 子进程...");
    held->kill();
    // The core is our own child, so without this wait it would stay behind as a zombie after the
    // kill.
    held->wait();
  }

  const uint16_t port = settings_.port;
  const std::string port_text = std::to_string(port);
  // The port is tested before each pause, so a free port costs no waiting.
  for (int count = 0; is_port_in_use(port) && count < kPortChecks; ++count) {
    print_out("等待端口 " + port_text + " 释放... (" + std::to_string(count + 1) + "/10)");
    sleep_for(kPortWait);
  }
  // A second cleanup catches a core that appeared or survived since the first. A port still taken
  // after that is reported as an error instead of spawning a core that could not listen.
  if (is_port_in_use(port)) {
    print_out("端口仍被占用，再次尝试清理 tavro 进程...");
    cleanup_tavro_processes();
    sleep_for(kSecondCleanupPause);
    if (is_port_in_use(port)) {
      return fail(codes::kApiPortInUse, "port " + port_text + " is in use and cannot be freed");
    }
  }

  auto path = find_tavro_client_path(resources);
  if (!path) return fail(codes::kTavroNotFound, path.error());

  auto child = process::spawn(*path, {"-port", port_text});
  if (!child) return fail(codes::kApiStartFailed, "failed to start tavro api: " + child.error());
  {
    std::lock_guard lock(child_mu_);
    // Stored before the readiness wait, so after a time-out the child is still held and the next
    // start ends it.
    child_process_.emplace(*child);
  }

  if (!wait_for_api_ready()) return fail(codes::kApiTimeout, "tavro api start timeout");
  print_out("Tavro API 服务已启动，端口: " + port_text);
  return common::ok_status();
}

bool VpnManager::wait_for_api_ready() {
  for (int attempt = 1; attempt <= kReadyChecks; ++attempt) {
    if (check_health()) {
      print_out("Tavro API 服务就绪（尝试 " + std::to_string(attempt) + " 次）");
      return true;
    }
    sleep_for(kReadyWait);
  }
  return false;
}

// A healthy core is left as it is, including any connection it carries; otherwise
// start_tavro_api_server replaces it, and its error is returned unchanged.
common::Status VpnManager::ensure_api_running(const ResourceDir& resources) {
  if (check_health()) return common::ok_status();
  if (auto started = start_tavro_api_server(resources); !started) return started;
  return check_health();
}

common::Status VpnManager::check_health() {
  const std::string_view code = codes::kApiHealthCheckFailed;
  if (!http_client_) return fail(code, "health request failed: failed to initialise the HTTP library");
  encrypted_http::HttpRequest req;
  req.url = base_url_ + "/api/v1/health";
  req.timeout = curl_timeout(kHealthTimeout);
  req.send_user_agent = false;
  auto reply = http_client_->send(req);
  if (reply.outcome == encrypted_http::HttpReply::Outcome::kSendFailed) {
    return fail(code, "health request failed: " + reply.error);
  }
  // Any outcome besides success and a failed send is reported as an unreadable reply, so the error
  // text tells whether the request or its answer went wrong.
  if (reply.outcome != encrypted_http::HttpReply::Outcome::kOk) {
    return fail(code, "health response parse failed: " + reply.error);
  }
  // Repeated keys are kept so that read_envelope can refuse them; a parser that merged them would
  // hide a contradictory "success".
  auto body = records::parse(reply.body, records::Duplicates::kKept);
  if (!body) return fail(code, "health response parse failed: " + body.error());
  auto envelope = read_envelope(*body);
  if (!envelope) return fail(code, "health response parse failed: " + envelope.error());
  if (envelope->success) return common::ok_status();
  // The core's own message wins; the fixed text stands in when the message is missing or null.
  return fail(code, envelope->message.value_or("health check failed"));
}

// Success here means just that the reply was readable JSON: one with "success": false is still
// returned as a value, and callers that care must read the envelope themselves.
common::Result<records::Node> VpnManager::tavro_request(HttpMethod method, std::string_view path,
                                                        const std::optional<json>& body,
                                                        std::string_view code, uint64_t timeout_seconds) {
  // libcurl reads a time-out of 0 as none: a request allowed no time at all fails here, unsent.
  if (timeout_seconds == 0) return fail(code, "request failed: Timeout was reached");
  if (!http_client_) return fail(code, "request failed: failed to initialise the HTTP library");
  encrypted_http::HttpRequest req;
  req.method = method == HttpMethod::kPost ? encrypted_http::Method::kPost : encrypted_http::Method::kGet;
  req.url = join_url(base_url_, path);
  req.timeout = curl_timeout(timeout_seconds);
  req.send_user_agent = false;
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    // Invalid UTF-8 in the body is replaced by U+FFFD; the default handler would throw instead.
    req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  auto reply = http_client_->send(req);
  if (reply.outcome == encrypted_http::HttpReply::Outcome::kSendFailed) {
    return fail(code, "request failed: " + reply.error);
  }
  if (reply.outcome != encrypted_http::HttpReply::Outcome::kOk) {
    return fail(code, "response parse failed: " + reply.error);
  }
  auto parsed = records::parse(reply.body, records::Duplicates::kKept);
  if (!parsed) return fail(code, "response parse failed: " + parsed.error());
  return std::move(parsed).value();
}

// True only when health, status request, envelope and status record all succeed and "running" is
// true. Any failure on the way counts as not connected, so false does not prove that the core is
// stopped.
bool VpnManager::is_connected() {
  if (!check_health()) return false;
  auto reply = tavro_request(HttpMethod::kGet, "/api/v1/client/status", std::nullopt,
                             codes::kVpnStatusFailed, kStatusTimeout);
  if (!reply) return false;
  auto envelope = read_envelope(*reply);
  if (!envelope || !envelope->success) return false;
  const records::Node* data = envelope_data(*reply);
  if (data == nullptr) return false;
  auto status = records::read<TavroStatusData>(*data);
  return status && status->running;
}

void VpnManager::disconnect() {
  // An unhealthy core is not asked to stop, which spares the 5 s time-out of that request; the
  // identifier is cleared either way. The core process itself is not ended here.
  if (check_health()) {
    auto reply = tavro_request(HttpMethod::kPost, "/api/v1/client/stop", std::nullopt,
                               codes::kVpnStopFailed, kStopTimeout);
    if (reply) {
      if (auto envelope = read_envelope(*reply)) {
        if (envelope->success) print_out("VPN 客户端已停止");
        // Any other answer (also the core's "No Tavro client is running") counts as done: a
        // failed stop is dropped here.
      }
    }
  }
  set_connection_id(std::nullopt);
  print_out("VPN 连接已断开");
}

std::optional<std::string> VpnManager::get_connection_id() {
  std::lock_guard lock(id_mu_);
  return connection_id_;
}

void VpnManager::set_connection_id(std::optional<std::string> id) {
  std::lock_guard lock(id_mu_);
  connection_id_ = std::move(id);
}

// Order matters: an existing connection is refused before the restart, which would cut it, and the
// core must answer before the configuration is posted. The identifier is created only once the
// core has accepted the start.
common::Result<std::string> VpnManager::connect(const ResourceDir& resources, const VpnConfig& config) {
  if (is_connected()) return fail(codes::kAlreadyConnected, "already connected");
  if (auto started = start_tavro_api_server(resources); !started) return common::Err{started.error()};
  auto document = generate_tavro_config(config);
  if (!document) return common::Err{document.error()};
  if (auto client = start_vpn_client(*document); !client) return common::Err{client.error()};
  const std::string id = new_connection_id();
  set_connection_id(id);
  // Acceptance of the start does not yet mean that the client stays up, so the status is read
  // after half a second. If it is not running, disconnect clears the identifier set above.
  sleep_for(milliseconds(500));
  if (is_connected()) return id;
  disconnect();
  return fail(codes::kVpnStartFailed, "vpn client failed to start");
}

common::Status VpnManager::start_vpn_client(const std::string& document) {
  // This parse does not throw and serves the echo, which leaves the token out; the second parse
  // below throws, to supply the error text for a malformed document.
  const json parsed = json::parse(document, nullptr, false);
  print_out("=== Tavro VPN 配置 ===");
  print_out(parsed.is_discarded() ? std::string() : echo_text(parsed, TokenInEcho::kLeftOut));
  print_out("=====================");
  json config;
  try {
    config = json::parse(document);
  } catch (const json::exception& e) {
    return common::Err{std::string("配置 JSON 解析失败: ") + e.what()};
  }
  const std::string_view code = codes::kVpnStartFailed;
  auto reply = tavro_request(HttpMethod::kPost, "/api/v1/client/start", json{{"config", std::move(config)}},
                             code, kStartTimeout);
  if (!reply) return common::Err{reply.error()};
  auto envelope = read_envelope(*reply);
  if (!envelope) return fail(code, "start response parse failed: " + envelope.error());
  if (!envelope->success) return fail(code, envelope->message.value_or("start vpn client failed"));
  print_out("VPN 客户端启动成功: " + (envelope->data ? envelope->data->dump(-1, ' ', false, json::error_handler_t::replace)
                                                   : std::string("null")));
  return common::ok_status();
}

common::Result<json> VpnManager::speed_test_single(const ResourceDir& resources, const SpeedTestServer& server,
                                                   std::optional<uint64_t> timeout) {
  if (auto running = ensure_api_running(resources); !running) return common::Err{running.error()};
  // A given time-out of 0 yields a request time-out of 0, which tavro_request refuses unsent,
  // though the core may already have been started above.
  auto reply = tavro_request(HttpMethod::kPost, "/api/v1/speed/test", single_test_body(server, timeout),
                             codes::kSpeedTestFailed, single_request_timeout(timeout));
  if (!reply) {
    print_out("单一测速错误: " + reply.error());
    return common::Err{reply.error()};
  }
  json value = records::to_json(*reply);
  print_out("[单一测速] 返回结果: " + value.dump(2, ' ', false, json::error_handler_t::replace));
  return value;
}

common::Result<json> VpnManager::speed_test_batch(const ResourceDir& resources,
                                                  const std::vector<SpeedTestServer>& servers,
                                                  std::optional<uint64_t> timeout) {
  if (auto running = ensure_api_running(resources); !running) return common::Err{running.error()};
  // The request is allowed 10 s more than the time-out in the body, so a given 0 is still sent,
  // with 10 s to answer.
  auto reply = tavro_request(HttpMethod::kPost, "/api/v1/speed/batch", batch_body(servers, timeout),
                             codes::kSpeedBatchFailed, batch_request_timeout(timeout));
  if (!reply) {
    print_out("批量测速错误: " + reply.error());
    return common::Err{reply.error()};
  }
  return records::to_json(*reply);
}

common::Result<json> VpnManager::speed_fastest(const ResourceDir& resources) {
  if (auto running = ensure_api_running(resources); !running) return common::Err{running.error()};
  auto reply = tavro_request(HttpMethod::kGet, "/api/v1/speed/fastest", std::nullopt,
                             codes::kSpeedFastestFailed, kFastestTimeout);
  if (!reply) return common::Err{reply.error()};
  return records::to_json(*reply);
}

// Built from the fixed control port. A manager made with another port has its own address in
// base_url().
const std::string& TAVRO_API_BASE_URL() {
  static const std::string url = "http://127.0.0.1:" + std::to_string(kControlPort);
  return url;
}

namespace {

std::mutex g_manager_mu;
// This and manager_slot hand out references to shared state, so callers must hold g_manager_mu
// while they use them.
std::optional<Settings>& pending_settings() {
  static std::optional<Settings> s;
  return s;
}
VpnManager*& manager_slot() {
  static VpnManager* m = nullptr;
  return m;
}

}  // namespace

VpnManager& VPN_MANAGER() {
  std::lock_guard lock(g_manager_mu);
  VpnManager*& m = manager_slot();
  // Never destroyed: worker tasks may still use it while the process exits.
  if (m == nullptr) m = new VpnManager(pending_settings().value_or(default_settings()));
  return *m;
}

// Shares the lock with VPN_MANAGER, so settings are either stored in time or refused, never
// silently ignored. Called twice before the first use, the later settings win.
bool set_vpn_manager_settings(Settings settings) {
  std::lock_guard lock(g_manager_mu);
  if (manager_slot() != nullptr) return false;
  pending_settings() = std::move(settings);
  return true;
}

}  // namespace vpn_manager
