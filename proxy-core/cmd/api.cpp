#include "cmd/api.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/speedy/records.h"
#include "pkg/jsonread/jsonread.h"
#include "pkg/strfmt/sprintf.h"

namespace cmd {

namespace asio = boost::asio;
using jsonread::Json;
using jsonread::Object;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kStartWait = 2s;
constexpr std::chrono::milliseconds kRestartPause = 500ms;
constexpr std::int64_t kDefaultProbeTimeout = 10;
constexpr const char* kNoClient = "No Tavro client is running";

Reply plain(int status, std::string text) {
  return Reply{status, "text/plain; charset=utf-8", std::move(text)};
}

// The reply envelope: success, then message (left out when empty), then data (when given).
Reply envelope(int status, bool success, std::string_view message, const Json* data = nullptr) {
  Json j = Json::object();
  j["success"] = success;
  if (!message.empty()) j["message"] = message;
  if (data != nullptr) j["data"] = *data;
  return Reply{status, "application/json", jsonread::DumpEscaped(j) + "\n"};
}

Reply fail(int status, std::string_view message) { return envelope(status, false, message); }

Reply invalidBody(std::string_view why) {
  return fail(400, strfmt::Sprintf("Invalid request body: %v", why));
}

// Parses the body as one JSON value; an empty body fails with the parser's end-of-input error.
std::optional<Reply> parseBody(const Request& req, Json& out) {
  try {
    out = jsonread::Parse(req.body);
  } catch (const jsonread::Error& e) {
    return invalidBody(e.what());
  }
  return std::nullopt;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// {server_addr, socks5_port} of a started client, as its document gave them.
Json startedData(const config::Config& cfg) {
  Json d = Json::object();
  d["server_addr"] = cfg.client.server_addr;
  d["socks5_port"] = cfg.client.socks5_port;
  return d;
}

// The configuration as the config route shows it: never the token, and only the members a
// caller needs to recognise the running client. Members in alphabetical order.
Json echoConfig(const config::Config& cfg) {
  const config::ClientConfig& c = cfg.client;
  Json routing = Json::object();
  routing["builtin_mode"] = c.routing.builtin_mode;
  routing["routing_mode"] = c.routing.routing_mode;
  if (c.routing.rules) {
    Json rules = Json::array();
    for (const config::Rule& r : *c.routing.rules) {
      Json rule = Json::object();  // the rule record's own order
      rule["type"] = r.type;
      rule["match"] = r.match;
      rule["action"] = r.action;
      rules.push_back(std::move(rule));
    }
    routing["rules"] = std::move(rules);
  } else {
    routing["rules"] = nullptr;
  }
  Json client = Json::object();
  client["enable_udp"] = c.enable_udp;
  client["encrypt"] = true;
  client["fakedns"] = nullptr;  // the raw member goes in after writing (spliceFakeDNS)
  client["protocol"] = c.protocol;
  client["routing"] = std::move(routing);
  client["server_addr"] = c.server_addr;
  client["socks5_port"] = c.socks5_port;
  client["ws_path"] = c.ws_path;
  Json out = Json::object();
  out["client"] = std::move(client);
  out["log_level"] = cfg.log_level;
  return out;
}

// Puts the stored fakedns text in place of the echo's null. Only fixed names and booleans come
// before that member, so its null is the first one in the reply.
void spliceFakeDNS(Reply& r, const std::optional<std::string>& raw) {
  if (!raw) return;
  constexpr std::string_view kMember = "\"fakedns\":null";
  const auto at = r.body.find(kMember);
  if (at != std::string::npos) r.body.replace(at + kMember.size() - 4, 4, *raw);
}

}  // namespace

struct Api::Route {
  const char* method;
  const char* path;
  asio::awaitable<Reply> (Api::*handler)(const Request&);
};

Api::Api(asio::io_context& io, ApiSettings settings)
    : io_(io),
      settings_(std::move(settings)),
      port_(settings_.port),
      speedy_(speedy::Manager::NewManager("[]", io)) {}

void Api::SetListenPort(std::int64_t port) { port_ = port; }

bool Api::allowed(const Request& req) const {
  // A web page in a browser can reach 127.0.0.1 too (form posts need no preflight, and DNS
  // rebinding reaches GET routes); browsers mark such requests, local programs do not.
  if (req.hasOrigin) return false;
  if (req.secFetchSite && *req.secFetchSite != "none") return false;
  const std::string port = std::to_string(port_.load());
  return equalFoldAscii(req.host, "127.0.0.1:" + port) || equalFoldAscii(req.host, "localhost:" + port);
}

asio::awaitable<Reply> Api::Handle(Request req) {
  static const std::array<Route, 11> kRoutes = {{
      {"GET", "/api/v1/health", &Api::health},
      {"POST", "/api/v1/client/start", &Api::start},
      {"POST", "/api/v1/client/stop", &Api::stop},
      {"POST", "/api/v1/client/restart", &Api::restart},
      {"GET", "/api/v1/client/status", &Api::status},
      {"GET", "/api/v1/client/config", &Api::getConfig},
      {"POST", "/api/v1/client/ping", &Api::ping},
      {"POST", "/api/v1/speed/test", &Api::speedTest},
      {"POST", "/api/v1/speed/batch", &Api::batchSpeedTest},
      {"GET", "/api/v1/speed/results", &Api::getResults},
      {"GET", "/api/v1/speed/fastest", &Api::getFastest},
  }};
  if (!allowed(req)) co_return fail(403, "Forbidden");
  auto it = std::find_if(kRoutes.begin(), kRoutes.end(), [&](const Route& r) { return req.path == r.path; });
  if (it == kRoutes.end()) co_return plain(404, "404 page not found\n");
  if (req.method != it->method) co_return plain(405, "Method not allowed\n");
  co_return co_await (this->*(it->handler))(req);
}

asio::awaitable<Reply> Api::health(const Request&) {
  Json d = Json::object();
  d["status"] = "healthy";
  // The precise wall clock: time() reads the coarse one, which can still show the previous second
  // just after a boundary, so a caller that read its clock first would see a stamp from its past.
  d["timestamp"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  co_return envelope(200, true, "OK", &d);
}

asio::awaitable<errs::Error> Api::launch(const config::Config& cfg) {
  auto c = client::New(cfg, io_);
  running_ = c;
  errs::Error err;
  try {
    err = c->Start();
  } catch (const std::exception& e) {
    // Whatever escaped the start is its failure, answered like any other.
    err = errs::New(e.what());
  }
  if (err) {
    // Stopped before it is dropped, so nothing it opened keeps a port.
    c->Stop();
    running_.reset();
    co_return err;
  }
  // A start error can only surface within this wait; one that came later would not be reported.
  co_await sleepFor(kStartWait);
  co_return errs::Error();
}

asio::awaitable<Reply> Api::start(const Request& req) {
  Json body;
  if (auto bad = parseBody(req, body)) co_return *bad;
  const Json* raw = nullptr;
  try {
    raw = Object(body, "").Raw("config");
  } catch (const jsonread::Error& e) {
    co_return invalidBody(e.what());
  }
  config::Config cfg;
  const std::string_view rawText = raw ? jsonread::RawMember(req.body, "config").value_or("") : "";
  // An absent config reads like an empty document text, and fails the same way.
  if (auto err = raw ? config::Decode(*raw, cfg, rawText) : config::DecodeText("", cfg)) {
    co_return fail(400, strfmt::Sprintf("Invalid config JSON: %v", *err));
  }

  auto guard = co_await mu_.Lock();
  if (running_) co_return fail(409, "Tavro client is already running");
  if (client::ProbeLocalPort(cfg.client.socks5_port)) {
    co_return fail(409, strfmt::Sprintf("socks5_port %d is already in use", cfg.client.socks5_port));
  }
  if (errs::Error err = co_await launch(cfg)) {
    co_return fail(500, strfmt::Sprintf("Failed to start Tavro client: %v", err.Text()));
  }
  runningConfig_ = cfg;
  const Json d = startedData(cfg);
  co_return envelope(200, true, "Tavro client started successfully", &d);
}

asio::awaitable<Reply> Api::stop(const Request&) {
  auto guard = co_await mu_.Lock();
  if (!running_) co_return fail(200, kNoClient);
  running_->Stop();
  running_.reset();
  runningConfig_.reset();
  co_return envelope(200, true, "Tavro client stopped successfully");
}

asio::awaitable<Reply> Api::restart(const Request&) {
  auto guard = co_await mu_.Lock();
  if (!running_ || !runningConfig_) co_return fail(200, kNoClient);
  const config::Config cfg = *runningConfig_;
  running_->Stop();
  running_.reset();
  runningConfig_.reset();
  co_await sleepFor(kRestartPause);
  if (errs::Error err = co_await launch(cfg)) {
    co_return fail(500, strfmt::Sprintf("Failed to restart Tavro client: %v", err.Text()));
  }
  runningConfig_ = cfg;
  const Json d = startedData(cfg);
  co_return envelope(200, true, "Tavro client restarted successfully", &d);
}

asio::awaitable<Reply> Api::status(const Request&) {
  bool running;
  {
    auto guard = co_await mu_.Lock();
    running = running_ != nullptr;
  }
  Json d = Json::object();
  d["running"] = running;
  co_return envelope(200, true, "Status retrieved successfully", &d);
}

asio::awaitable<Reply> Api::getConfig(const Request&) {
  std::optional<config::Config> cfg;
  {
    auto guard = co_await mu_.Lock();
    cfg = runningConfig_;
  }
  if (!cfg) co_return fail(200, kNoClient);
  const Json d = echoConfig(*cfg);
  Reply r = envelope(200, true, "Config retrieved successfully", &d);
  spliceFakeDNS(r, cfg->client.fakedns);
  co_return r;
}

asio::awaitable<Reply> Api::ping(const Request& req) {
  Json body;
  if (auto bad = parseBody(req, body)) co_return *bad;
  std::int64_t timeout = 0;
  std::string testUrl;
  try {
    Object o(body, "");
    o.Int("timeout", timeout);
    o.Text("test_url", testUrl);
  } catch (const jsonread::Error& e) {
    co_return invalidBody(e.what());
  }
  std::shared_ptr<client::Client> c;
  std::optional<config::Config> cfg;
  {
    auto guard = co_await mu_.Lock();
    c = running_;
    cfg = runningConfig_;
  }
  if (!c || !cfg) co_return fail(200, kNoClient);
  if (timeout == 0) timeout = kDefaultProbeTimeout;
  if (testUrl.empty()) testUrl = settings_.defaultProbeUrl;
  // With socks5_port 0 the system chose the port; the probe must go where the client listens.
  const std::int64_t port = cfg->client.socks5_port != 0 ? cfg->client.socks5_port : c->ListenPort();
  std::string proxyUrl = strfmt::Sprintf("socks5://127.0.0.1:%d", port);
  // Awaitables are made in their own statements: g++ 12 may destroy the temporaries of a
  // co_await expression twice.
  auto probe = client::MeasureDelay(timeout, std::move(testUrl), std::move(proxyUrl));
  const client::Delay delay = co_await std::move(probe);
  if (delay.error) co_return fail(500, strfmt::Sprintf("Ping failed: %v", delay.error.Text()));
  Json d = Json::object();
  d["delay_ms"] = delay.ms;
  d["server_addr"] = cfg->client.server_addr;
  d["socks5_port"] = cfg->client.socks5_port;
  co_return envelope(200, true, "Ping completed", &d);
}

asio::awaitable<Reply> Api::speedTest(const Request& req) {
  Json body;
  if (auto bad = parseBody(req, body)) co_return *bad;
  speedy::SpeedyServer server;
  std::int64_t timeout = 0;
  std::string testUrl;
  try {
    Object o(body, "");
    server = speedy::ReadServer(o);
    o.Int("timeout", timeout);
    o.Text("test_url", testUrl);
  } catch (const jsonread::Error& e) {
    co_return invalidBody(e.what());
  }
  if (server.id.empty()) co_return fail(400, "id is required");
  if (server.server_addr.empty()) co_return fail(400, "server_addr is required");
  if (server.protocol.empty()) server.protocol = "tcp";
  if (timeout == 0) timeout = kDefaultProbeTimeout;
  if (testUrl.empty()) testUrl = settings_.defaultProbeUrl;
  std::string id = server.id;
  speedy_->AddServerConfig(id, std::move(server));
  auto test = speedy_->TestServerSpeed(std::move(id), timeout, std::move(testUrl));
  const speedy::TestOutcome out = co_await std::move(test);
  if (out.err || !out.result) co_return fail(500, strfmt::Sprintf("Speed test failed: %v", out.err.Text()));
  const Json d = speedy::ToJson(*out.result);
  co_return envelope(200, true, "Speed test completed", &d);
}

namespace {

Json resultMap(const std::map<std::string, speedy::SpeedyResult>& results) {
  Json d = Json::object();
  for (const auto& [id, r] : results) d[id] = speedy::ToJson(r);  // ids in sorted order
  return d;
}

}  // namespace

asio::awaitable<Reply> Api::batchSpeedTest(const Request& req) {
  Json body;
  if (auto bad = parseBody(req, body)) co_return *bad;
  std::vector<speedy::SpeedyServer> servers;
  std::int64_t timeout = 0;
  std::string testUrl;
  try {
    Object o(body, "");
    if (const Json* list = o.Member("servers")) {
      if (!list->is_array()) {
        throw jsonread::Error("cannot read " + std::string(jsonread::TypeName(*list)) +
                              " into field servers of type array");
      }
      for (std::size_t i = 0; i < list->size(); ++i) {
        servers.push_back(speedy::ReadServer(Object((*list)[i], "servers[" + std::to_string(i) + "]")));
      }
    }
    o.Int("timeout", timeout);
    o.Text("test_url", testUrl);
  } catch (const jsonread::Error& e) {
    co_return invalidBody(e.what());
  }
  if (servers.empty()) co_return fail(400, "servers list cannot be empty");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (servers[i].id.empty()) {
      co_return fail(400, strfmt::Sprintf("server[%d] missing required field 'id'", i));
    }
  }
  if (timeout == 0) timeout = kDefaultProbeTimeout;
  if (testUrl.empty()) testUrl = settings_.defaultProbeUrl;
  // Batch servers keep their protocol as given: an empty one is not made "tcp".
  std::vector<std::string> ids;
  ids.reserve(servers.size());
  for (speedy::SpeedyServer& s : servers) {
    ids.push_back(s.id);
    speedy_->AddServerConfig(ids.back(), std::move(s));
  }
  auto batch = speedy_->BatchTestServerSpeed(std::move(ids), timeout, std::move(testUrl));
  const auto results = co_await std::move(batch);
  const Json d = resultMap(results);
  co_return envelope(200, true, strfmt::Sprintf("Batch speed test completed for %d servers", results.size()), &d);
}

asio::awaitable<Reply> Api::getResults(const Request&) {
  const Json d = resultMap(speedy_->GetAllSpeedResults());
  co_return envelope(200, true, "Results retrieved successfully", &d);
}

asio::awaitable<Reply> Api::getFastest(const Request&) {
  const auto [id, result] = speedy_->GetFastestServer();
  if (id.empty()) co_return fail(200, "No speed test results available");
  Json d = Json::object();
  d["result"] = speedy::ToJson(result);
  d["server_addr"] = id;
  co_return envelope(200, true, "Fastest server retrieved successfully", &d);
}

asio::awaitable<void> Api::Shutdown() {
  auto guard = co_await mu_.Lock();
  if (running_) {
    std::fputs("正在停止 Tavro 客户端...\n", stdout);
    std::fflush(stdout);
    running_->Stop();
    running_.reset();
    runningConfig_.reset();
  }
  guard.Unlock();
  co_await speedy_->Stop();
}

}  // namespace cmd
