/*
 * Drives MacosProxy, mostly through a ProxyManager, against fake route and networksetup tools. A
 * test seeds a JSON state, runs a set and a restore or clean-up, then compares the recorded tool
 * calls, the printed lines, the resulting SOCKS settings and the saved original. Entries under
 * "script" replace the outcome of a tool, so a test can move the default route between two lookups
 * or make one step fail or hang. Where only the restore is of interest, the calls and lines
 * recorded by the set are cleared first.
 */
#include "proxy_manager/macos_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "proxy_manager/proxy_manager.h"
#include "proxy_manager/testing/fake_tools.h"

namespace {

using nlohmann::json;
using proxy_manager::OriginalProxyState;
using proxy_manager::ProxyManager;
using proxy_manager::testing::Call;
using proxy_manager::testing::kHangBound;
using proxy_manager::testing::FakeTools;
using proxy_manager::testing::Lines;

// One service's entry in the fake's "socks" map. Settings are read back in the same shape, so the
// state before and after a run can be compared with a plain ==.
json socks(bool on, const std::string& server, int port) {
  return {{"enabled", on}, {"server", server}, {"port", port}};
}
// An empty server with port 0 is read as no server at all, so a set saves this as off with no
// server text.
const json kOff = socks(false, "", 0);
// Host and port equal kOwnHost and kOwnPort, and the tests pass the same address to
// set_system_proxy, so this is also what a service holds after a set.
const json kOwn = socks(true, "127.0.0.1", 5080);
const json kUsers = socks(true, "10.0.0.9", 1080);

// The leading blanks are deliberate: the parser trims a route line before it looks for
// "interface:".
const std::string kWifiRoute = "  interface: en0\n";
const std::string kEthernetRoute = "  interface: en1\n";

// Wi-Fi sits on en0 and Ethernet on en1, so changing the route text alone changes which service a
// lookup finds. The service list is needed only when the route leads to no hardware port.
json mac_state(const json& wifi, const json& ethernet = kOff) {
  return {{"route", kWifiRoute},
          {"hardware_ports", "Hardware Port: Wi-Fi\nDevice: en0\n\nHardware Port: Ethernet\nDevice: en1\n"},
          {"services", "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n"},
          {"socks", {{"Wi-Fi", wifi}, {"Ethernet", ethernet}}}};
}

const Call kRoute = {"route", "get", "default"};
const Call kPorts = {"networksetup", "-listallhardwareports"};
Call read_socks(const std::string& service) {
  return {"networksetup", "-getsocksfirewallproxy", service};
}
// The port is text because it is compared with a command-line argument.
Call set_server(const std::string& service, const std::string& host, const std::string& port) {
  return {"networksetup", "-setsocksfirewallproxy", service, host, port};
}
Call set_state(const std::string& service, const std::string& on) {
  return {"networksetup", "-setsocksfirewallproxystate", service, on};
}

// MacosProxy keeps the runner by reference, so a test that passes its own must declare it before
// the manager to have it destroyed after.
std::unique_ptr<ProxyManager> mac_manager(const FakeTools& fakes, Lines& lines,
                                          process::Runner& runner = process::default_runner()) {
  return std::make_unique<ProxyManager>(
      std::make_unique<proxy_manager::macos::MacosProxy>(fakes.macos(), runner, lines.print()));
}

// The bypass and mode fields stay empty. OriginalProxyState compares all its fields, so a stray
// value in either would fail a comparison with this.
OriginalProxyState state(bool enabled, std::optional<std::string> server,
                         std::optional<std::string> service) {
  OriginalProxyState s;
  s.enabled = enabled;
  s.server = std::move(server);
  s.service = std::move(service);
  return s;
}

// Pins the full call sequence, since an extra lookup or a changed order could write to another
// service or leave the proxy in the wrong state.
TEST(MacosProxy, SetRestoreAndCleanUpRunExactlyTheseTools) {
  FakeTools fakes(mac_state(kUsers));
  Lines lines;
  auto manager = mac_manager(fakes, lines);

  ASSERT_TRUE(manager->set_system_proxy("127.0.0.1", 5080).ok());
  // Route and ports appear twice because read_current and target each look up the service. The two
  // reads between them belong to one reading of the setting, and the server is written before the
  // switch-on.
  EXPECT_EQ(fakes.log(), (std::vector<Call>{kRoute, kPorts, read_socks("Wi-Fi"), read_socks("Wi-Fi"),
                                            kRoute, kPorts, set_server("Wi-Fi", "127.0.0.1", "5080"),
                                            set_state("Wi-Fi", "on")}));
  EXPECT_EQ(lines.lines, std::vector<std::string>{"macOS系统代理已设置为: 127.0.0.1:5080"});
  // The read leaves the service empty; set_system_proxy fills it in from target, which is how the
  // restore later knows where to write.
  EXPECT_EQ(manager->original_state(), state(true, "10.0.0.9:1080", "Wi-Fi"));
  EXPECT_EQ(fakes.state()["socks"]["Wi-Fi"], kOwn);

  // Restore writes the saved server to the kept service: no lookup, no switch-on.
  fakes.clear_log();
  lines.lines.clear();
  ASSERT_TRUE(manager->restore_system_proxy().ok());
  ASSERT_TRUE(manager->cleanup().ok());
  // A restore keeps the saved state, so the clean-up writes the same server a second time and only
  // then empties the slot. One write is enough for a proxy that was on, because setting a server
  // also enables it.
  EXPECT_EQ(fakes.log(), (std::vector<Call>{set_server("Wi-Fi", "10.0.0.9", "1080"),
                                            set_server("Wi-Fi", "10.0.0.9", "1080")}));
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"macOS系统代理已恢复到原始状态",
                                                   "macOS系统代理已恢复到原始状态"}));
  EXPECT_EQ(fakes.state()["socks"]["Wi-Fi"], kUsers);
  EXPECT_EQ(manager->original_state(), std::nullopt);
  // MacosProxy does not override status_report, so this is the base class's text.
  EXPECT_EQ(manager->check_current_proxy_status(), "非Windows系统");
}

// One Wi-Fi setting taken through a set and a restore. The setting after can differ from the one
// before: with no saved server the restore only switches off, and the address written by the set
// stays behind, disabled.
struct RestoreCase {
  std::string name;
  json before;                  // Wi-Fi's setting found by the set
  OriginalProxyState saved;
  std::vector<Call> restore;    // tools run by the restore
  std::vector<std::string> lines;
  json after;                   // Wi-Fi's setting after the restore
};

TEST(MacosProxy, RestoreNeverLeavesThisProgramsSetting) {
  // Switching off prints its own line, and the restore then adds its line, so these cases expect
  // two.
  const std::vector<std::string> off_lines = {"macOS系统代理已禁用", "macOS系统代理已恢复到原始状态"};
  // The saved text joins host and port, so it has to be cut at the last colon: "fd00::1:1080"
  // gives fd00::1 and 1080, while the first colon would give fd00. A disabled proxy with a server
  // takes two calls in this order, because writing the server enables the proxy and the switch-off
  // must come last.
  const RestoreCase cases[] = {
      {"on with a server", kUsers, state(true, "10.0.0.9:1080", "Wi-Fi"),
       {set_server("Wi-Fi", "10.0.0.9", "1080")}, {"macOS系统代理已恢复到原始状态"}, kUsers},
      {"IPv6 server split at its last colon", socks(true, "fd00::1", 1080),
       state(true, "fd00::1:1080", "Wi-Fi"), {set_server("Wi-Fi", "fd00::1", "1080")},
       {"macOS系统代理已恢复到原始状态"}, socks(true, "fd00::1", 1080)},
      {"off with a server: the server survives", socks(false, "10.0.0.9", 1080),
       state(false, "10.0.0.9:1080", "Wi-Fi"),
       {set_server("Wi-Fi", "10.0.0.9", "1080"), set_state("Wi-Fi", "off")}, off_lines,
       socks(false, "10.0.0.9", 1080)},
      {"off and empty", kOff, state(false, std::nullopt, "Wi-Fi"), {set_state("Wi-Fi", "off")},
       off_lines, socks(false, "127.0.0.1", 5080)},
      {"on without a server switches off", socks(true, "", 0), state(true, std::nullopt, "Wi-Fi"),
       {set_state("Wi-Fi", "off")}, off_lines, socks(false, "127.0.0.1", 5080)},
      {"this program's own leftover is saved as off", kOwn, state(false, std::nullopt, "Wi-Fi"),
       {set_state("Wi-Fi", "off")}, off_lines, socks(false, "127.0.0.1", 5080)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fakes(mac_state(c.before));
    Lines lines;
    auto manager = mac_manager(fakes, lines);
    ASSERT_TRUE(manager->set_system_proxy("127.0.0.1", 5080).ok());
    EXPECT_EQ(manager->original_state(), c.saved);
    // Drops what the set recorded, so the comparisons below see the restore alone.
    fakes.clear_log();
    lines.lines.clear();
    ASSERT_TRUE(manager->restore_system_proxy().ok());
    EXPECT_EQ(fakes.log(), c.restore);
    EXPECT_EQ(lines.lines, c.lines);
    EXPECT_EQ(fakes.state()["socks"]["Wi-Fi"], c.after);
  }
}

TEST(MacosProxy, RestoreWritesTheServiceTheSetChanged) {
  // The set reads Wi-Fi, then its second lookup finds Ethernet, which it changes.
  FakeTools fakes(mac_state(kUsers, socks(true, "10.1.1.1", 1081)));
  // Successive route runs take successive array entries: the read's lookup gets en0, the lookup in
  // target gets en1. With the entries used up, later runs fall back to the seeded route, en0.
  fakes.update([](json& s) {
    s["script"]["route"] = json::array({{{"stdout", kWifiRoute}}, {{"stdout", kEthernetRoute}}});
  });
  Lines lines;
  auto manager = mac_manager(fakes, lines);
  ASSERT_TRUE(manager->set_system_proxy("127.0.0.1", 5080).ok());
  // The server comes from the first lookup's service and the service name from the second, which
  // is the one apply wrote to.
  EXPECT_EQ(manager->original_state(), state(true, "10.0.0.9:1080", "Ethernet"));
  EXPECT_EQ(fakes.state()["socks"]["Ethernet"], kOwn);

  // The default route moves back to Wi-Fi: the restore still puts Ethernet back.
  ASSERT_TRUE(manager->cleanup().ok());
  EXPECT_EQ(fakes.state()["socks"]["Ethernet"], kUsers);
  EXPECT_EQ(fakes.state()["socks"]["Wi-Fi"], kUsers);
}

TEST(MacosProxy, MoveFromWifiToEthernetRestoresWifi) {
  FakeTools fakes(mac_state(kUsers, kOff));
  Lines lines;
  auto manager = mac_manager(fakes, lines);
  ASSERT_TRUE(manager->set_system_proxy("127.0.0.1", 5080).ok());
  fakes.update([](json& s) { s["route"] = kEthernetRoute; });
  ASSERT_TRUE(manager->cleanup().ok());
  EXPECT_EQ(fakes.state()["socks"]["Wi-Fi"], kUsers);
  EXPECT_EQ(fakes.state()["socks"]["Ethernet"], kOff);
}

TEST(MacosProxy, SecondSetKeepsTheFirstOriginal) {
  FakeTools fakes(mac_state(kUsers));
  Lines lines;
  auto manager = mac_manager(fakes, lines);
  ASSERT_TRUE(manager->set_system_proxy("127.0.0.1", 5080).ok());
  ASSERT_TRUE(manager->set_system_proxy("127.0.0.1", 5080).ok());
  EXPECT_EQ(manager->original_state(), state(true, "10.0.0.9:1080", "Wi-Fi"));
  ASSERT_TRUE(manager->cleanup().ok());
  EXPECT_EQ(fakes.state()["socks"]["Wi-Fi"], kUsers);
}

// No set has run, so the clean-up goes to switch_off_own instead of restore. It changes the
// service only when the proxy is both enabled and on this program's address; failing either
// condition means no write and no printed line.
TEST(MacosProxy, SwitchOffWithNothingSavedTouchesOnlyThisProgramsSetting) {
  struct Case {
    std::string name;
    json before;
    std::vector<Call> changes;  // tools run after the lookup and the two reads
    std::vector<std::string> lines;
    json after;
  } cases[] = {
      {"own leftover", kOwn, {set_state("Wi-Fi", "off")}, {"macOS系统代理已禁用"},
       socks(false, "127.0.0.1", 5080)},
      {"the user's proxy", kUsers, {}, {}, kUsers},
      {"own server but off", socks(false, "127.0.0.1", 5080), {}, {},
       socks(false, "127.0.0.1", 5080)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fakes(mac_state(c.before));
    Lines lines;
    auto manager = mac_manager(fakes, lines);
    ASSERT_TRUE(manager->cleanup().ok());
    // The lookup and both reads run in each case, as the decision needs the current setting.
    std::vector<Call> want = {kRoute, kPorts, read_socks("Wi-Fi"), read_socks("Wi-Fi")};
    want.insert(want.end(), c.changes.begin(), c.changes.end());
    EXPECT_EQ(fakes.log(), want);
    EXPECT_EQ(lines.lines, c.lines);
    EXPECT_EQ(fakes.state()["socks"]["Wi-Fi"], c.after);
    EXPECT_EQ(manager->original_state(), std::nullopt);
  }
}

// The on/off flag comes from the first read, the server and port from the second. "Enabled: Yes"
// may stand anywhere in a line, but "Server:" and "Port:" must start one. For "Server: bServer:c"
// both markers are removed and the rest trimmed, giving bc, and with port 7 the result is "bc:7".
// A missing host or port leaves no server.
TEST(MacosProxy, ReadsTheSettingTwiceAndTestsLinesUntrimmed) {
  struct Case {
    std::string name;
    std::vector<json> reads;  // outcomes of the two reads
    OriginalProxyState want;
  } cases[] = {
      {"server from the second read",
       {{{"stdout", "Enabled: Yes\nServer: a\nPort: 1\n"}},
        {{"stdout", "Enabled: Yes\nServer:  b.example \r\nPort: 2\r\n"}}},
       state(true, "b.example:2", std::nullopt)},
      {"indented lines are not read", 
       {{{"stdout", "Enabled: Yes\n"}}, {{"stdout", " Server: b\n Port: 2\n"}}},
       state(true, std::nullopt, std::nullopt)},
      {"later lines win and every marker is removed",
       {{{"stdout", "x Enabled: Yes y"}}, {{"stdout", "Server: a\nServer: bServer:c\nPort: 7\n"}}},
       state(true, "bc:7", std::nullopt)},
      {"failed first read is off, the server is still read",
       {{{"status", 1}, {"stdout", "Enabled: Yes\n"}}, {{"stdout", "Server: a\nPort: 1\n"}}},
       state(false, "a:1", std::nullopt)},
      {"failed second read leaves no server",
       {{{"stdout", "Enabled: Yes\n"}}, {{"status", 1}, {"stdout", "Server: a\nPort: 1\n"}}},
       state(true, std::nullopt, std::nullopt)},
      {"empty port", {{{"stdout", "Enabled: Yes\n"}}, {{"stdout", "Server: a\nPort:\n"}}},
       state(true, std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fakes(mac_state(kOff));
    // The key is the tool and its first argument, so the two reads take the two outcomes in order
    // while other commands are unaffected.
    fakes.update([&](json& s) { s["script"]["networksetup -getsocksfirewallproxy"] = c.reads; });
    Lines lines;
    // Used without a manager, so nothing looks up or fills in a service; the wanted states
    // therefore have none.
    proxy_manager::macos::MacosProxy mac(fakes.macos(), process::default_runner(), lines.print());
    EXPECT_EQ(mac.get_macos_proxy_state("Wi-Fi"), c.want);
  }
}

// The script makes one step fail, and the wanted text is the entire error, including any tool
// output appended to it.
struct FailureCase {
  std::string name;
  json script;
  std::string want;
};

TEST(MacosProxy, FailuresGiveTheirTexts) {
  // The tool's error output is appended as it is, so "no\n" keeps its line break. In the last case
  // the empty object lets the first route run behave normally and the second hangs, so the read
  // succeeds and target fails.
  const FailureCase set_cases[] = {
      {"set server", {{"networksetup -setsocksfirewallproxy", {{"status", 4}, {"stderr", "no\n"}}}},
       "设置macOS SOCKS代理失败: no\n"},
      {"switch on", {{"networksetup -setsocksfirewallproxystate", {{"status", 4}, {"stderr", "x"}}}},
       "启用macOS SOCKS代理失败: x"},
      {"second lookup", {{"route", json::array({json::object(), {{"hang", true}}})}},
       "获取默认路由失败: timed out after 3 s"},
  };
  for (const auto& c : set_cases) {
    SCOPED_TRACE(c.name);
    FakeTools fakes(mac_state(kUsers));
    fakes.update([&](json& s) { s["script"] = c.script; });
    Lines lines;
    // A runner with the tests' own time limit for the hanging case, declared before the manager
    // that refers to it.
    process::PosixRunner runner(kHangBound);
    auto manager = mac_manager(fakes, lines, runner);
    auto got = manager->set_system_proxy("127.0.0.1", 5080);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want);
    EXPECT_TRUE(lines.lines.empty());
    // What the set found stays saved.
    EXPECT_EQ(manager->original_state().value_or(OriginalProxyState{}).server, "10.0.0.9:1080");
  }

  // The texts differ by step: a failed server write gives no tool output, a run that does not
  // finish adds the runner's error, and a failed switch-off appends the tool's error output.
  const FailureCase restore_cases[] = {
      {"restore server", {{"networksetup -setsocksfirewallproxy", {{"status", 4}, {"stderr", "no"}}}},
       "恢复macOS代理失败"},
      {"restore server hangs", {{"networksetup -setsocksfirewallproxy", {{"hang", true}}}},
       "恢复macOS代理失败: timed out after 3 s"},
      {"switch off", {{"networksetup -setsocksfirewallproxystate", {{"status", 4}, {"stderr", "e"}}}},
       "禁用macOS代理失败: e"},
  };
  for (const auto& c : restore_cases) {
    SCOPED_TRACE(c.name);
    // Restoring an enabled proxy never calls the switch-off, so that case starts from a disabled
    // one. Its server write succeeds first, then the switch-off fails.
    FakeTools fakes(mac_state(c.name == "switch off" ? socks(false, "10.0.0.9", 1080) : kUsers));
    Lines lines;
    process::PosixRunner runner(kHangBound);
    auto manager = mac_manager(fakes, lines, runner);
    ASSERT_TRUE(manager->set_system_proxy("127.0.0.1", 5080).ok());
    const auto saved = manager->original_state();
    // Installed only after the set, which uses the same networksetup commands and would otherwise
    // fail first.
    fakes.update([&](json& s) { s["script"] = c.script; });
    auto got = manager->cleanup();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(manager->original_state(), saved) << "a failed clean-up keeps the saved state";
  }
}

TEST(MacosProxy, RestoreToolThatCannotStartGivesTheSystemText) {
  FakeTools fakes(mac_state(kUsers));
  // The manager reaches networksetup through this link, so the test can take the tool away between
  // the set and the restore without touching the fake itself.
  const std::string link = fakes.dir() + "/networksetup";
  ASSERT_EQ(symlink(fakes.macos().networksetup.c_str(), link.c_str()), 0);
  Lines lines;
  // Built by hand because mac_manager always uses the fakes' own tool paths.
  ProxyManager manager(std::make_unique<proxy_manager::macos::MacosProxy>(
      proxy_manager::macos::Tools{link, fakes.macos().route}, process::default_runner(),
      lines.print()));
  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  // From here on starting the tool fails with "no such file", unlike a tool that runs and exits
  // with an error.
  ASSERT_EQ(unlink(link.c_str()), 0);
  auto got = manager.restore_system_proxy();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "恢复macOS代理失败: No such file or directory");
}

}  // namespace
