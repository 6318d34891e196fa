// The manager against the scripted fake core (and, for the restart after a kill, the real one),
// each test in its own folder and on its own port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "vpn_manager/testing/core_folder.h"
#include "vpn_manager/vpn_manager.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace vpn_manager;
using vpn_manager::testing::alive;
using vpn_manager::testing::CoreFolder;

// Each inner pair starts with a string, so nlohmann::json builds an object from the braces and not
// a nested array.
json Reply(json body, int status = 200) { return {{"status", status}, {"body", std::move(body)}}; }
// Carries the body as plain text, for replies a json value cannot hold, such as "<html>" or an
// object with the same key twice.
json Raw(std::string text, int status = 200) { return {{"status", status}, {"raw", std::move(text)}}; }
std::string Code(const std::string& error_text) { return json::parse(error_text, nullptr, false).value("code", ""); }
// An object without a message comes back as the whole text in angle brackets, so a failed match
// shows what arrived.
std::string Message(const std::string& error_text) {
  return json::parse(error_text, nullptr, false).value("message", "<" + error_text + ">");
}

// Gives each test its own folder, port and manager, since GoogleTest builds a new fixture object
// per test. Tests script the fake core first, then drive the manager, and finally compare the
// core's request log, its list of started processes and the captured console text.
class Supervision : public ::testing::Test {
 protected:
  // Built on first use and then kept, so the held child and the connection id carry over between
  // the calls of one test.
  VpnManager& Manager() {
    if (!manager_) manager_ = std::make_unique<VpnManager>(folder.settings(port));
    return *manager_;
  }
  // Starts the installed core directly, as a stray process of this test.
  pid_t RunStray(uint16_t on) {
    // Spawned past the manager, which therefore does not hold this process as its child. The
    // checks are EXPECT because ASSERT needs a function returning void; that is why a failed spawn
    // falls through to -1.
    auto child = process::spawn(folder.bin() + "/tavro-client-darwin", {"-port", std::to_string(on)});
    EXPECT_TRUE(child.ok());
    EXPECT_TRUE(vpn_manager::testing::wait_listening(on));
    return child.ok() ? child->pid() : -1;
  }
  // The fake core's log as "METHOD path" strings in logged order, so a whole exchange can be
  // compared at once.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : folder.requests()) out.push_back(r.at("method").get<std::string>() + " " + r.at("path").get<std::string>());
    return out;
  }
  // GoogleTest allows one capture of a stream at a time, so Captured() must end this one before
  // the next Capture().
  void Capture() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  // Ends both captures: standard output is returned, standard error is left in err for tests that
  // look at it.
  std::string Captured() {
    err = ::testing::internal::GetCapturedStderr();
    return ::testing::internal::GetCapturedStdout();
  }

  CoreFolder folder;
  uint16_t port = vpn_manager::testing::free_port();
  std::string err;

 private:
  // Declared last and so destroyed first, while the folder its settings came from still exists.
  std::unique_ptr<VpnManager> manager_;
};

TEST_F(Supervision, StartWaitsForReadinessAndRestartKillsTheHeldCore) {
  json not_yet = Reply({{"success", false}, {"message", "starting"}}, 503);
  // Three refusals and then a success: the start has to keep polling past replies that arrive but
  // are not healthy.
  folder.install_fake_core({{"GET /api/v1/health", {not_yet, not_yet, not_yet, Reply({{"success", true}})}}});
  Capture();
  ASSERT_TRUE(Manager().start_tavro_api_server(folder.resources()));
  std::string out = Captured();
  const std::string p = std::to_string(port);
  // Checks refused before the fake listens are not in its log; four reached it.
  EXPECT_EQ(Paths(), std::vector<std::string>(4, "GET /api/v1/health"));
  // Checks refused at the connection count as attempts too, so the number printed may be above the
  // four logged ones, up to the limit of 30.
  EXPECT_THAT(out, ::testing::MatchesRegex("检查并清理旧的 tavro 进程...\nTavro API 服务就绪（尝试 ([4-9]|[12][0-9]|30) 次）\n"
                                           "Tavro API 服务已启动，端口: " + p + "\n"));
  ASSERT_EQ(folder.started().size(), 1u);
  const pid_t first = folder.started()[0];
  EXPECT_EQ(Manager().child_pid(), first);

  // Exactly two arguments; the control-API requests carry no user agent.
  std::ifstream cmdline("/proc/" + std::to_string(first) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  // /proc separates and ends the arguments with NUL bytes. They are added as one-character strings
  // because a literal would be cut at its first NUL. EndsWith leaves room for an interpreter in
  // front of the program's path.
  EXPECT_THAT(args, ::testing::EndsWith("/resources/bin/tavro-client-darwin" + std::string(1, '\0') + "-port" +
                                        std::string(1, '\0') + p + std::string(1, '\0')));
  for (const auto& r : folder.requests()) {
    EXPECT_FALSE(r.at("headers").contains("user-agent")) << r.dump();
    EXPECT_EQ(r.at("headers").value("host", ""), "127.0.0.1:" + p);
  }

  // The next start finds the held core by name, kills it and starts a fresh one.
  Capture();
  ASSERT_TRUE(Manager().start_tavro_api_server(folder.resources()));
  out = Captured();
  // The name is the executable's 19 characters cut to the 15 that comm holds. The sweep by name
  // comes before the step for the manager's own child, so the held core is already reported and
  // killed there.
  EXPECT_THAT(out, HasSubstr("发现残留的 tavro 进程: PID=" + std::to_string(first) + ", Name=tavro-client-da\n"
                             "已清理 tavro 进程: PID=" + std::to_string(first) + "\n清理了 1 个残留的 tavro 进程\n"
                             "清理本进程管理的 tavro 子进程...\n"));
  EXPECT_FALSE(alive(first));
  ASSERT_EQ(folder.started().size(), 2u);
  EXPECT_TRUE(alive(folder.started()[1]));
}

// A core is healthy when its envelope parses and success is true. Otherwise the message is the
// core's own, a default text when it sent none, or the parser's error behind a fixed prefix.
TEST_F(Supervision, HealthJudgements) {
  struct Case { json reply; std::string error; };  // error empty: healthy
  const std::vector<Case> cases{
      {Reply({{"success", true}}, 500), ""},  // the HTTP status is never looked at
      {Reply({{"success", false}}), "health check failed"},
      {Reply({{"success", false}, {"message", "degraded"}}), "degraded"},
      {Raw("<html>"), "health response parse failed: "},
      {Reply({{"ok", true}}), "health response parse failed: missing field `success`"},
      {Raw(R"({"success":true,"success":true})"), "health response parse failed: duplicate field `success`"},
  };
  // Replies are queued in the order of the cases and each check_health() in the loop uses one, so
  // an extra health request in between would shift all later cases.
  json script = json::array();
  for (const auto& c : cases) script.push_back(c.reply);
  folder.install_fake_core({{"GET /api/v1/health", script}});

  // Made before a core runs, so the connection itself fails. This has its own prefix, distinct
  // from a reply that cannot be read.
  auto down = Manager().check_health();
  ASSERT_FALSE(down);
  EXPECT_EQ(Code(down.error()), "API_HEALTH_CHECK_FAILED");
  EXPECT_THAT(Message(down.error()), ::testing::StartsWith("health request failed: "));

  // Run directly on the manager's port: start_tavro_api_server() would poll health itself and use
  // up scripted replies.
  RunStray(port);
  for (const auto& c : cases) {
    auto r = Manager().check_health();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.reply.dump() << " " << r.error();
    } else {
      ASSERT_FALSE(r) << c.reply.dump();
      EXPECT_EQ(Code(r.error()), "API_HEALTH_CHECK_FAILED");
      // Only the beginning is compared, because the "<html>" case continues with the JSON parser's
      // own wording.
      EXPECT_THAT(Message(r.error()), ::testing::StartsWith(c.error)) << c.reply.dump();
    }
  }
}

// Connected means success is true and data.running is a real true. Refusals, missing data, wrong
// types, doubled keys and broken JSON all give false rather than an error, and the HTTP status
// does not matter.
TEST_F(Supervision, StatusJudgements) {
  struct Case { json reply; bool connected; };
  // The array case is read in field order: success is true, message is null and data is [true],
  // whose first field is running.
  const std::vector<Case> cases{
      {Reply({{"success", true}}), false},  // no data
      {Reply({{"success", true}, {"data", json::object()}}), false},
      {Reply({{"success", true}, {"data", nullptr}}), false},
      {Reply({{"success", false}, {"data", {{"running", true}}}}), false},
      {Reply({{"success", true}, {"data", {{"running", "yes"}}}}), false},
      {Raw("not json"), false},
      {Raw(R"({"success":true,"data":{"running":true,"running":true}})"), false},
      {Reply({{"success", true}, {"data", {{"running", true}}}}, 400), true},
      {Reply({true, nullptr, {true}}), true},
      {Reply({{"success", true}, {"data", {{"running", false}}}}), false},
  };
  // Only the status route is scripted. The health request ahead of it gets the fake core's default
  // answer, which has to count as healthy for these replies to be reached.
  json script = json::array();
  for (const auto& c : cases) script.push_back(c.reply);
  folder.install_fake_core({{"GET /api/v1/client/status", script}});

  EXPECT_FALSE(Manager().is_connected());  // nothing runs: false at once, nothing sent
  RunStray(port);
  for (const auto& c : cases) EXPECT_EQ(Manager().is_connected(), c.connected) << c.reply.dump();
  std::vector<std::string> expected;
  // Each is_connected() asks for health and then for the status, whatever the reply says: ten
  // cases leave twenty log entries in strict alternation.
  for (size_t i = 0; i < cases.size(); ++i) {
    expected.push_back("GET /api/v1/health");
    expected.push_back("GET /api/v1/client/status");
  }
  EXPECT_EQ(Paths(), expected);
}

// Follows one connection through its life: connect, a refused second connect, disconnect, a
// repeated disconnect and a new connect. The console text, the request log and the number of
// started cores are checked along the way.
TEST_F(Supervision, ConnectDisconnectAndReconnect) {
  folder.install_fake_core();
  // A value that occurs nowhere else, so finding it in the output can only mean that the token was
  // printed.
  const std::string token = "tok-DISTINCT-5e2a91";
  VpnConfig config;
  config.node_ip = "127.0.0.9";
  config.node_port = "9443";
  config.user_token = token;
  // Upper case on purpose: the "tcp" expected in the request body below then proves the
  // conversion.
  config.protocol = "TCP";
  config.socks5_port = 5080;

  Capture();
  auto id = Manager().connect(folder.resources(), config);
  std::string out = Captured();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(Manager().get_connection_id(), *id);
  EXPECT_THAT(out, HasSubstr("=== Tavro VPN 配置 ===\n{\n  \"client\": {\n"));
  EXPECT_THAT(out, HasSubstr("VPN 客户端启动成功: {\"server_addr\":\"127.0.0.9:9443\",\"socks5_port\":5080}\n"));
  // The configuration is printed during connect, yet the token must appear in neither stream. The
  // request body checked further down does have to carry it.
  EXPECT_EQ(out.find(token), std::string::npos) << out;
  EXPECT_EQ(err.find(token), std::string::npos) << err;
  // Nothing ran before: the first check is refused and only the readiness check reaches the core.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /api/v1/health", "POST /api/v1/client/start", "GET /api/v1/health",
                                               "GET /api/v1/client/status"}));
  // Index 1 is the start request: the path list just compared puts the readiness check at 0.
  const json start = folder.requests()[1];
  EXPECT_EQ(start.at("headers").value("content-type", ""), "application/json");
  // The log keeps the body as text, so it takes a second parse to look inside.
  const json body = json::parse(start.at("body").get<std::string>());
  EXPECT_EQ(body.at("config").at("client").at("token"), token);
  EXPECT_EQ(body.at("config").at("client").at("protocol"), "tcp");
  EXPECT_EQ(body.at("config").at("log_level"), "info");

  auto again = Manager().connect(folder.resources(), config);
  // The refusal comes before any start-up work; otherwise the running core would have been swept
  // and a second one listed as started.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), R"({"code":"ALREADY_CONNECTED","message":"already connected"})");
  EXPECT_EQ(folder.started().size(), 1u);  // nothing restarted

  Capture();
  Manager().disconnect();
  EXPECT_EQ(Captured(), "VPN 客户端已停止\nVPN 连接已断开\n");
  EXPECT_EQ(Manager().get_connection_id(), std::nullopt);
  Capture();
  Manager().disconnect();  // the core's refusal counts as stopped
  // The line about the stopped client is missing this time, but the disconnect still finishes with
  // its closing line.
  EXPECT_EQ(Captured(), "VPN 连接已断开\n");

  auto second = Manager().connect(folder.resources(), config);
  ASSERT_TRUE(second);
  // A new connection gets a new id, and connecting again also replaces the core process, hence two
  // starts in total.
  EXPECT_NE(*second, *id);
  EXPECT_EQ(folder.started().size(), 2u);
}

// Each case breaks one step of connect and expects the exact error text, no connection id left
// behind, and a stop request just where the core had accepted the start.
TEST_F(Supervision, ConnectFailures) {
  const json running = Reply({{"success", true}, {"data", {{"running", true}}}});
  const json stopped = Reply({{"success", true}, {"data", {{"running", false}}}});
  struct Case { std::string what; json routes; std::string error; bool stop_sent; };
  // In the first case the start is accepted and the status then says not running, so a stop must
  // follow. In the other three the start is refused or its reply unreadable, and no stop is sent.
  const std::vector<Case> cases{
      {"not running after the start", {{"GET /api/v1/client/status", {stopped}}},
       R"({"code":"VPN_START_FAILED","message":"vpn client failed to start"})", true},
      {"refusal without message", {{"POST /api/v1/client/start", {Reply({{"success", false}})}}},
       R"({"code":"VPN_START_FAILED","message":"start vpn client failed"})", false},
      {"refusal under status 400", {{"POST /api/v1/client/start", {Reply({{"success", false}, {"message", "bad \"cfg\""}}, 400)}}},
       R"({"code":"VPN_START_FAILED","message":"bad \"cfg\""})", false},
      {"not an envelope", {{"POST /api/v1/client/start", {Reply({{"success", "yes"}})}}},
       R"({"code":"VPN_START_FAILED","message":"start response parse failed: invalid type: string \"yes\", expected a boolean"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cores end before their log is removed, so none can write to it again and the counts
    // below belong to this case alone. In the first round there is no log yet; remove() then just
    // returns false.
    folder.end_cores();
    std::filesystem::remove(folder.bin() + "/fake_core.log");
    folder.install_fake_core(c.routes);
    VpnConfig config;
    config.node_ip = "127.0.0.9";
    config.node_port = "1";
    config.protocol = "tcp";
    Capture();
    auto r = Manager().connect(folder.resources(), config);
    // Ends the capture before the assertions, whose failure text would otherwise be swallowed with
    // the rest of the output.
    Captured();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    const auto paths = Paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "POST /api/v1/client/stop"), c.stop_sent ? 1 : 0);
    EXPECT_EQ(Manager().get_connection_id(), std::nullopt);
  }
  (void)running;
}

// Covers a missing executable, a core that runs but is never healthy, and a speed test that meets
// the same failure. The manager is shared, so the process held after the first time-out is there
// for the later start to end.
TEST_F(Supervision, StartUpFailures) {
  // No executable: the port checks run, then the search's text; nothing is spawned.
  auto missing = Manager().start_tavro_api_server(folder.resources());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), error_payload("TAVRO_NOT_FOUND", "找不到Linux (tavro-client-darwin)平台的tavro客户端程序"));

  // Never healthy: API_TIMEOUT after 30 checks, the process held and running; the next start
  // ends it before spawning again.
  folder.install_fake_core({{"GET /api/v1/health", {Reply({{"success", false}})}}});
  // The single scripted refusal answers all the checks of this start, so polling runs to its
  // limit.
  auto timeout = Manager().start_tavro_api_server(folder.resources());
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error(), R"({"code":"API_TIMEOUT","message":"tavro api start timeout"})");
  const auto paths = Paths();  // checks refused before the fake listens are not logged
  // Up to 30 checks are made, but those before the fake core listens leave no entry; the lower
  // bound of 20 allows for a slow start.
  EXPECT_GE(paths.size(), 20u);
  EXPECT_LE(paths.size(), 30u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "GET /api/v1/health"), static_cast<long>(paths.size()));
  ASSERT_EQ(folder.started().size(), 1u);
  const pid_t held = folder.started()[0];
  EXPECT_TRUE(alive(held));
  // The time-out does not let go of the child: its pid stays known, which lets the next start end
  // it.
  EXPECT_EQ(Manager().child_pid(), held);

  // A speed test needs the core: its start-up error comes back unchanged and nothing is sent.
  SpeedTestServer target;
  target.server_addr = "127.0.0.9:1";
  target.test_url = "http://127.0.0.1:9/generate_204";
  // This call starts the core again and runs into the same time-out, so it waits through a second
  // full round of checks.
  auto speed = Manager().speed_test_single(folder.resources(), target, std::nullopt);
  ASSERT_FALSE(speed);
  EXPECT_EQ(Code(speed.error()), "API_TIMEOUT");
  EXPECT_FALSE(alive(held));
  for (const auto& r : folder.requests()) EXPECT_NE(r.at("path"), "/api/v1/speed/test");
}

// The port is held by the test process itself, whose name is not the core's. The sweeps therefore
// find nothing to kill, and the start has to give up with API_PORT_IN_USE.
TEST_F(Supervision, PortHeldByAnotherProgram) {
  folder.install_fake_core();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound without SO_REUSEADDR and then listening, so the probe's bind fails even though the probe
  // sets that option.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_TRUE(is_port_in_use(port));

  Capture();
  auto r = Manager().start_tavro_api_server(folder.resources());
  const std::string out = Captured();
  // Closed before the assertions, since a failing ASSERT returns at once and would leave the
  // socket open.
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error_payload("API_PORT_IN_USE", "port " + std::to_string(port) + " is in use and cannot be freed"));
  std::string expected = "检查并清理旧的 tavro 进程...\n";
  // Ten waits are announced, 1/10 to 10/10, then one last sweep. The text is compared whole, so a
  // line about a found or killed process would fail the test.
  for (int i = 1; i <= 10; ++i) {
    expected += "等待端口 " + std::to_string(port) + " 释放... (" + std::to_string(i) + "/10)\n";
  }
  expected += "端口仍被占用，再次尝试清理 tavro 进程...\n";
  EXPECT_EQ(out, expected);
  // The executable is installed, so an empty list shows that the port check stops the start before
  // anything is spawned.
  EXPECT_TRUE(folder.started().empty());
}

TEST_F(Supervision, SweepKillsStrayCoresAndSparesPartialNames) {
  folder.install_fake_core();
  // Listens on a port other than the manager's: the sweep has to find it by name, not by port.
  const pid_t stray = RunStray(vpn_manager::testing::free_port());
  // "tavro-clien" is one letter short of "tavro-client", so a match on a mere beginning of the
  // name would wrongly kill this process.
  const std::string partial = folder.install("/bin/sleep", "other/tavro-clien");
  auto sleeper = process::spawn(partial, {"60"});
  ASSERT_TRUE(sleeper);

  Capture();
  Manager().cleanup_tavro_processes();
  const std::string s = std::to_string(stray);
  EXPECT_EQ(Captured(), "发现残留的 tavro 进程: PID=" + s + ", Name=tavro-client-da\n已清理 tavro 进程: PID=" + s +
                            "\n清理了 1 个残留的 tavro 进程\n");
  EXPECT_FALSE(alive(stray));
  EXPECT_TRUE(alive(sleeper->pid()));

  // A kill tool that cannot start: the process is reported, not counted.
  const pid_t second = RunStray(vpn_manager::testing::free_port());
  Settings broken = folder.settings(port);
  broken.kill_tool = folder.file("no-such-kill");
  // A second manager, because the fixture's own was built with the working kill tool and keeps it.
  VpnManager manager(broken);
  Capture();
  manager.cleanup_tavro_processes();
  // With no successful kill, both the line for the cleaned process and the closing count are left
  // out.
  EXPECT_EQ(Captured(), "发现残留的 tavro 进程: PID=" + std::to_string(second) + ", Name=tavro-client-da\n");
  EXPECT_TRUE(alive(second));
}

TEST_F(Supervision, RequestsAndSpeedTests) {
  // The two single-test replies are used in order, so the immediate one must belong to the first
  // call and the delayed one to the second.
  folder.install_fake_core({{"POST /api/v1/speed/test", {Reply({{"success", true}}), {{"delay", 3}, {"body", {{"success", true}}}}}},
                            {"POST /api/v1/speed/batch", {Raw("oops")}},
                            {"GET /api/v1/speed/fastest", {Reply({{"success", false}, {"message", "No speed test results available"}}, 404)}}});
  ASSERT_TRUE(Manager().start_tavro_api_server(folder.resources()));
  SpeedTestServer target;
  target.id = "n1";
  target.server_addr = "127.0.0.9:1";
  target.protocol = "WS";
  target.test_url = "http://127.0.0.1:9/generate_204";

  // A time-out of 0 s fails at once, unsent.
  const size_t before = folder.requests().size();
  // The made-up code shows that the caller's code goes into the error unchanged.
  auto zero = Manager().tavro_request(HttpMethod::kGet, "/api/v1/client/status", std::nullopt, "SOME_CODE", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), R"({"code":"SOME_CODE","message":"request failed: Timeout was reached"})");
  EXPECT_EQ(folder.requests().size(), before);

  Capture();
  auto single = Manager().speed_test_single(folder.resources(), target, 3);
  std::string out = Captured();
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, json({{"success", true}}));
  EXPECT_THAT(out, HasSubstr("[单一测速] 返回结果: {\n  \"success\": true\n}\n"));
  // The last logged request is the one just made. It shows single_test_body at work: "WS" became
  // "ws" and the given 3 is the time-out.
  const json sent = json::parse(folder.requests().back().at("body").get<std::string>());
  EXPECT_EQ(sent.at("protocol"), "ws");
  EXPECT_EQ(sent.at("timeout"), 3);

  // The second reply takes 3 s: a 1 s request gives up.
  Capture();
  auto late = Manager().speed_test_single(folder.resources(), target, 1);
  out = Captured();
  ASSERT_FALSE(late);
  EXPECT_EQ(Code(late.error()), "SPEED_TEST_FAILED");
  EXPECT_THAT(Message(late.error()), ::testing::StartsWith("request failed: "));
  // The console line repeats the complete JSON error, the same text the caller receives.
  EXPECT_THAT(out, HasSubstr("单一测速错误: " + late.error() + "\n"));

  Capture();
  auto batch = Manager().speed_test_batch(folder.resources(), {target}, 2);
  out = Captured();
  ASSERT_FALSE(batch);
  EXPECT_EQ(Code(batch.error()), "SPEED_BATCH_FAILED");
  EXPECT_THAT(Message(batch.error()), ::testing::StartsWith("response parse failed: "));
  EXPECT_THAT(out, HasSubstr("批量测速错误: "));
  const json batch_sent = json::parse(folder.requests().back().at("body").get<std::string>());
  // Batch entries keep the protocol as given, unlike the single test. The body's time-out is the
  // caller's 2, not the 12 that batch_request_timeout(2) returns.
  EXPECT_EQ(batch_sent.at("servers").at(0).at("protocol"), "WS");
  EXPECT_EQ(batch_sent.at("timeout"), 2);
  EXPECT_FALSE(batch_sent.contains("test_url"));

  auto fastest = Manager().speed_fastest(folder.resources());
  ASSERT_TRUE(fastest);  // a refusal is an ordinary result for the page
  // The envelope is handed on whole, status 404 notwithstanding; turning it into an error would
  // lose the message.
  EXPECT_EQ(*fastest, json({{"success", false}, {"message", "No speed test results available"}}));
}

// Needs the real core, with a real connection left on the port after its process dies. The restart
// must succeed at once instead of waiting for the kernel to forget that connection.
TEST_F(Supervision, RestartAfterAKillWhileAHealthConnectionLingers) {
  folder.install_real_core(ORV_CORE_BINARY);
  ASSERT_TRUE(Manager().start_tavro_api_server(folder.resources()));
  ASSERT_TRUE(Manager().check_health());  // leaves a kept-alive connection to the core
  const auto pid = Manager().child_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  // Until the listener is gone (the main thread may show as ended before the others).
  for (int i = 0; i < 250; ++i) {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful connect means the listener still exists. The loop allows 250 rounds of 20 ms,
    // about 5 seconds, before it goes on regardless.
    const bool listening = connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(probe);
    if (!listening) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The core's side of that connection lingers on the port: a plain bind fails, the probe's
  // (like the core's listener) does not.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Proves that the port really is in the lingering state; without that, the probe's answer below
  // would show nothing.
  EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  EXPECT_FALSE(is_port_in_use(port));

  Capture();
  auto again = Manager().start_tavro_api_server(folder.resources());
  const std::string out = Captured();
  ASSERT_TRUE(again) << again.error();
  // No waiting line means the first port check already passed.
  EXPECT_THAT(out, Not(HasSubstr("等待端口")));
  // The connection kept from before the kill is dead, so this check has to reach the new core over
  // a fresh one.
  EXPECT_TRUE(Manager().check_health());
}

}  // namespace
