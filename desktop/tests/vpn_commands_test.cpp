// The VPN commands through the dispatcher, end to end: the real proxy core, the test tunnel
// server and HTTP target, and the system proxy on the real gsettings (a key file in the test's
// folder, no session bus). Also a connect whose start is still under way when the application's
// exit clean-up runs, against the fake core.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "lib/commands.h"
#include "lib/commands/vpn.h"
#include "lib/dispatcher.h"
#include "peer_process.h"
#include "process/runner.h"
#include "proxy_manager/macos_proxy.h"
#include "proxy_manager/proxy_manager.h"
#include "proxy_manager/testing/fake_tools.h"
#include "command_support.h"
#include "vpn_manager/testing/core_folder.h"
#include "vpn_manager/vpn_manager.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing_support::Invoke;

// The mode lives in the parent schema, while the SOCKS host and port live in its child, so one
// proxy state takes three separate gsettings calls to read or write.
const char* kProxy = "org.gnome.system.proxy";
const char* kSocks = "org.gnome.system.proxy.socks";
// The tunnel server is started with the same token. The distinctive text means that finding it in
// captured output can only come from the token being printed.
const std::string kToken = "vpn-DISTINCT-token-3c9d";

// Returns the first line the tool prints, or an empty string when it prints nothing, as with
// "set". A failed run is recorded as a non-fatal failure, so the test goes on with the empty
// string.
std::string Gsettings(std::vector<std::string> args) {
  auto r = process::default_runner().run({"/usr/bin/gsettings", std::move(args)});
  EXPECT_TRUE(r.ok() && r->success());
  const auto lines = process::split_lines(r.ok() ? r->out : "");
  return lines.empty() ? "" : lines.front();
}
// The order is mode, host, port. Write's indexes and the two constants below rely on it.
std::vector<std::string> Setting() {
  return {Gsettings({"get", kProxy, "mode"}), Gsettings({"get", kSocks, "host"}), Gsettings({"get", kSocks, "port"})};
}
// Takes a state in Setting's order. The mode goes last, so when it changes, the host and port
// already belong to the new state.
void Write(const std::vector<std::string>& s) {
  Gsettings({"set", kSocks, "host", s[1]});
  Gsettings({"set", kSocks, "port", s[2]});
  Gsettings({"set", kProxy, "mode", s[0]});
}
// The values are in gsettings' own text form, strings in single quotes and the port bare, so what
// "get" prints compares equal and can be handed back to "set". All three fields differ from kOwn,
// so a restore that misses one shows up.
const std::vector<std::string> kOriginal{"'auto'", "'proxy.example'", "1080"};
const std::vector<std::string> kOwn{"'manual'", "'127.0.0.1'", "5080"};

// The port travels as a string, so 9 becomes "9", and everything sits inside one "params" member.
json Params(int tunnel_port, const std::string& mode) {
  return {{"params",
           {{"domain", "127.0.0.1"}, {"port", std::to_string(tunnel_port)}, {"group_name", "HK"},
            {"agent_protocol", "TCP"}, {"user_token", kToken}, {"smart_mode", mode}, {"extra", nullptr}}}};
}

// Gives each test its own folder and a desktop proxy reset to kOriginal, the state every test
// expects to find again at its end.
class VpnCommands : public ::testing::Test {
 protected:
  // The environment is set before Write, because the gsettings processes must already use the key
  // file in the test's folder; otherwise they would change the settings of whoever runs the test.
  // A fatal failure here keeps the test body from running.
  void SetUp() override {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("HOME", folder.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder.file("config").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    Write(kOriginal);
    ASSERT_TRUE(vpn_manager::set_vpn_manager_settings(folder.settings(vpn_manager::testing::free_port())));
  }

  // Must stay declared before shell, whose initializer reads folder.path(); members are
  // initialized in declaration order.
  vpn_manager::testing::CoreFolder folder;
  testing_support::FakeShell shell = testing_support::ShellIn(folder.path());
};

TEST_F(VpnCommands, ConnectThroughTheTunnelStatusDisconnectAndReconnect) {
  folder.install_real_core(ORV_CORE_BINARY);
  testpeer::PeerProcess target({"/usr/bin/python3", testpeer::Script("http_target.py")});
  // The peer announces its port as a line of JSON. With no line, "{}" is parsed instead and the
  // port becomes 0, which the assertions below catch before any connect.
  const int target_port = json::parse(target.ReadLine().value_or("{}")).value("port", 0);
  testpeer::PeerProcess tunnel({"/usr/bin/python3", testpeer::Script("tunnel_server.py"), "--token", kToken,
                                "--host", "far.test=127.0.0.1"});
  const int tunnel_port = json::parse(tunnel.ReadLine().value_or("{}")).value("port", 0);
  ASSERT_GT(target_port, 0);
  ASSERT_GT(tunnel_port, 0);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const json connected = Invoke(shell, "vpn_connect", Params(tunnel_port, "smart2"));
  ASSERT_EQ(connected.value("ok", false), true) << connected.dump();
  const std::string id = connected["value"].value("connection_id", "");
  // The whole value is compared with its own id put back in, so an extra or missing member fails
  // as well.
  EXPECT_EQ(connected["value"], json({{"connection_id", id}, {"proxy_port", 5080}, {"success", true}}));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(Setting(), kOwn);

  // A name that only the tunnel server knows: the request went through the tunnel.
  auto curl = process::default_runner().run(
      {"/usr/bin/curl", {"-s", "-S", "-m", "20", "--socks5-hostname", "127.0.0.1:5080", "-o", "/dev/null", "-w",
                         "%{http_code} %{size_download}", "http://far.test:" + std::to_string(target_port) + "/bytes/4096"}});
  ASSERT_TRUE(curl.ok());
  // curl throws the body away and prints only the status and size: 200, and the 4096 bytes asked
  // for in the path.
  EXPECT_EQ(curl->out, "200 4096") << curl->err;

  EXPECT_EQ(Invoke(shell, "vpn_status"), testing_support::Ok({{"connected", true}, {"connection_id", id}}));
  EXPECT_EQ(Invoke(shell, "vpn_connect", Params(tunnel_port, "smart2")),
            testing_support::Err(R"({"code":"ALREADY_CONNECTED","message":"already connected"})"));
  // The client is still connected, yet the answer concerns the mode: the mode is checked before
  // the connection state, and its case matters.
  EXPECT_EQ(Invoke(shell, "vpn_connect", Params(tunnel_port, "Smart2")), testing_support::Err("无效的智能模式"));
  EXPECT_EQ(Invoke(shell, "check_proxy_status"), testing_support::Ok({{"status", "非Windows系统"}}));

  EXPECT_EQ(Invoke(shell, "vpn_disconnect"), testing_support::Ok({{"message", "已断开连接"}, {"success", true}}));
  EXPECT_EQ(Setting(), kOriginal);
  EXPECT_EQ(Invoke(shell, "vpn_status"), testing_support::Ok({{"connected", false}, {"connection_id", nullptr}}));

  // Connecting again takes local port 5080 a second time, so this also shows that the disconnect
  // gave it up.
  const json again = Invoke(shell, "vpn_connect", Params(tunnel_port, "smart1"));
  ASSERT_EQ(again.value("ok", false), true) << again.dump();
  EXPECT_NE(again["value"]["connection_id"], id);
  EXPECT_EQ(Setting(), kOwn);
  // No vpn_disconnect comes first: the exit clean-up has to end the connection and restore the
  // settings by itself.
  EXPECT_EQ(Invoke(shell, "cleanup_on_exit"), testing_support::Ok({{"message", "清理完成"}, {"success", true}}));
  EXPECT_EQ(Setting(), kOriginal);
  EXPECT_EQ(Invoke(shell, "vpn_status"), testing_support::Ok({{"connected", false}, {"connection_id", nullptr}}));

  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("VPN已连接并设置系统代理: 127.0.0.1:5080\n"));
  // Matched as one unbroken text, so the order of the messages is checked too.
  EXPECT_THAT(out, HasSubstr("开始断开VPN连接...\nVPN 客户端已停止\nVPN 连接已断开\n断开前代理状态:\n非Windows系统\n"));
  EXPECT_THAT(out, HasSubstr("正在执行应用退出清理...\nVPN 客户端已停止\nVPN 连接已断开\nVPN连接已清理\n"));
  EXPECT_THAT(out, HasSubstr("代理设置已清理\n"));
  // Both streams were captured from before the first connect, so this covers both connects, the
  // refused ones, the disconnect and the clean-up.
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(err.find(kToken), std::string::npos);
}

TEST_F(VpnCommands, ConnectEndingAfterTheExitCleanupLeavesTheSettingsRestored) {
  const json stopped = {{"body", {{"success", true}, {"data", {{"running", false}}}}}};
  const json running = {{"body", {{"success", true}, {"data", {{"running", true}}}}}};
  // The start reply is held until a file named "release" appears in the core's folder. Status
  // replies are used in order, so the clean-up sees a stopped client and connect then sees a
  // running one.
  folder.install_fake_core({{"POST /api/v1/client/start", {{{"wait_for", "release"}, {"body", {{"success", true}}}}}},
                            // the clean-up's check, connect's confirmation (connect's first check
                            // found no core and asked nothing)
                            {"GET /api/v1/client/status", {stopped, running}}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The async policy is needed: a deferred call would run only at get(), and the loop below would
  // never see the start request.
  auto connect = std::async(std::launch::async, [&] { return Invoke(shell, "vpn_connect", Params(9, "smart1")); });
  bool waiting = false;
  // Waits until the core has received the start request, for at most 500 rounds of 20 ms, about 10
  // seconds.
  for (int i = 0; i < 500 && !waiting; ++i) {
    for (const auto& r : folder.requests()) waiting = waiting || r.at("path") == "/api/v1/client/start";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting);
  lib::cleanup_vpn_on_close();
  // The temporary stream closes at the end of this statement, so the file is complete before get()
  // waits for connect.
  std::ofstream(folder.bin() + "/release") << "go";
  const json result = connect.get();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  // The connect itself still succeeds; only setting the system proxy is refused, since nothing
  // would restore it after the clean-up.
  ASSERT_EQ(result.value("ok", false), true) << result.dump();
  EXPECT_EQ(Setting(), kOriginal);
  EXPECT_THAT(out, HasSubstr("Executing VPN cleanup on window close...\nVPN not connected, skipping VPN disconnect\n"));
  EXPECT_THAT(out, HasSubstr("Proxy settings cleaned up successfully\nWindow close cleanup completed\n"));
  EXPECT_THAT(err, HasSubstr("设置系统代理失败: 应用正在退出，未设置系统代理\n"));
  EXPECT_THAT(out, HasSubstr("VPN已连接，但系统代理设置失败，请手动配置代理: 127.0.0.1:5080\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("VPN已连接并设置系统代理")));
}

// The same road with the macOS variant over the fake networksetup and route.
TEST_F(VpnCommands, MacosVariantOverFakeTools) {
  const json users = {{"enabled", true}, {"server", "10.0.0.9"}, {"port", 1080}};
  // The route names en0 and the port list maps en0 to Wi-Fi, so Wi-Fi is the service whose SOCKS
  // record should change.
  proxy_manager::testing::FakeTools fakes(
      {{"route", "  interface: en0\n"},
       {"hardware_ports", "Hardware Port: Wi-Fi\nDevice: en0\n\nHardware Port: Ethernet\nDevice: en1\n"},
       {"services", "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n"},
       {"socks", {{"Wi-Fi", users}, {"Ethernet", {{"enabled", false}, {"server", ""}, {"port", 0}}}}}});
  proxy_manager::testing::Lines lines;
  // Installed before the first VPN command, so the commands act on the fake tools. The factory
  // holds fakes and lines by reference, so both must outlive any call to it.
  ASSERT_TRUE(proxy_manager::preset_proxy_manager([&] {
    return std::make_unique<proxy_manager::ProxyManager>(
        std::make_unique<proxy_manager::macos::MacosProxy>(fakes.macos(), process::default_runner(), lines.print()));
  }));
  folder.install_fake_core();
  const json connected = Invoke(shell, "vpn_connect", Params(9, "smart1"));
  ASSERT_EQ(connected.value("ok", false), true) << connected.dump();
  EXPECT_EQ(fakes.state()["socks"]["Wi-Fi"], json({{"enabled", true}, {"server", "127.0.0.1"}, {"port", 5080}}));
  EXPECT_EQ(Invoke(shell, "vpn_status"),
            testing_support::Ok({{"connected", true}, {"connection_id", connected["value"]["connection_id"]}}));
  EXPECT_EQ(Invoke(shell, "vpn_disconnect"), testing_support::Ok({{"message", "已断开连接"}, {"success", true}}));
  // The user's own proxy was enabled beforehand, so a disconnect that merely switched the proxy
  // off would fail here.
  EXPECT_EQ(fakes.state()["socks"]["Wi-Fi"], users);
  EXPECT_EQ(Setting(), kOriginal);  // the desktop's own settings were never touched
}

}  // namespace
